/*
 * Turns the text of result fields into numbers and booleans, and looks up rows and fields in the
 * shared result data. The conversions never throw: text that does not parse gives 0 or false. Row
 * and Result lookups throw std::out_of_range rather than read past the cells.
 */
#include "web/orm/result.h"

#include <strings.h>

#include <charconv>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "common/no_destructor.h"

namespace web::orm {

namespace detail {

// Text after the leading number is ignored, so "12abc" reads as 12, while a leading '+' or space
// gives 0. A value above the signed range is read as unsigned and cast, so "9223372036854775808"
// becomes the lowest long long.
long long textToInt64(std::string_view text) noexcept {
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec == std::errc::result_out_of_range) return static_cast<long long>(textToUInt64(text));
    (void)end;
    return ec == std::errc() ? value : 0;
}

unsigned long long textToUInt64(std::string_view text) noexcept {
    // from_chars rejects a minus sign for an unsigned type, which is why a signed read is done
    // first.
    if (!text.empty() && text.front() == '-') {
        // A negative value wraps as the C conversions do, so -1 reads as the all-ones pattern.
        long long value = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        (void)end;
        return ec == std::errc() ? static_cast<unsigned long long>(value) : 0;
    }
    unsigned long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    return ec == std::errc() ? value : 0;
}

double textToDouble(std::string_view text) noexcept {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    (void)end;
    return ec == std::errc() ? value : 0;
}

bool textToBool(std::string_view text) noexcept {
    if (text.empty()) return false;
    const char first = text.front();
    // Text with a numeric start is read as a number: "0.0" and a lone "-" give false, and "2"
    // gives true.
    if (first == '-' || first == '.' || (first >= '0' && first <= '9')) return textToDouble(text) != 0;
    if (text.size() == 1 && (first == '\0' || first == '\1')) return first == '\1';  // a BIT(1) column
    const auto is = [text](std::string_view word) {
        return text.size() == word.size() && strncasecmp(text.data(), word.data(), word.size()) == 0;
    };
    // The words match without regard to case, so "TRUE" and "Y" are true; any other word, such as
    // "on", is false.
    return is("true") || is("t") || is("yes") || is("y");
}

namespace {
// Never destroyed: database threads still make results while the process exits.
const ResultDataPtr& emptyData() {
    static const zt::NoDestructor<ResultDataPtr> empty(std::make_shared<const ResultData>());
    return *empty;
}
}  // namespace

}  // namespace detail

Field Row::operator[](std::string_view column) const {
    const auto& columns = data_->columns;
    // The scan is linear and ignores case. When two columns share a name, as after a join, the
    // first one wins.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].size() == column.size() &&
            strncasecmp(columns[i].data(), column.data(), column.size()) == 0)
            return Field(data_, row_, i);
    }
    throw std::out_of_range("no column named " + std::string(column));
}

Field Row::operator[](std::size_t index) const {
    if (index >= data_->columns.size()) throw std::out_of_range("column index past the end of the row");
    return Field(data_, row_, index);
}

// Every default result shares one empty data, so it has no rows or columns and needs no allocation
// of its own.
Result::Result() : data_(detail::emptyData()) {}

Row Result::operator[](std::size_t row) const {
    if (row >= data_->rows) throw std::out_of_range("row index past the end of the result");
    return Row(data_, row);
}

}  // namespace web::orm
