// The rows of one statement, fetched once and held in one buffer; rows and fields share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace web::orm {

namespace detail {

struct Cell {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool null = true;
};

struct ResultData {
    std::vector<std::string> columns;
    std::string bytes;        // every field's value, one after another
    std::vector<Cell> cells;  // rows * columns.size(), row by row
    std::size_t rows = 0;
    unsigned long long affectedRows = 0;
    unsigned long long insertId = 0;
};

using ResultDataPtr = std::shared_ptr<const ResultData>;

// Text-to-value conversions of fields (NULL and empty text give 0).
long long textToInt64(std::string_view text) noexcept;
unsigned long long textToUInt64(std::string_view text) noexcept;
double textToDouble(std::string_view text) noexcept;
bool textToBool(std::string_view text) noexcept;

}  // namespace detail

// One value of a row. NULL reads as 0, false or empty text; isNull() tells it apart.
class Field {
  public:
    Field(detail::ResultDataPtr data, std::size_t row, std::size_t column) noexcept
        : data_(std::move(data)), row_(row), column_(column) {}

    bool isNull() const noexcept { return cell().null; }
    const std::string& name() const noexcept { return data_->columns[column_]; }
    std::string_view view() const noexcept {
        const detail::Cell& c = cell();
        return std::string_view(data_->bytes).substr(c.offset, c.length);
    }
    std::size_t length() const noexcept { return cell().length; }

    // Integers keep their low bits when the target is narrower (as C conversions do).
    template <typename T>
    T as() const {
        using U = std::remove_cv_t<T>;
        if constexpr (std::is_same_v<U, std::string>) {
            return std::string(view());
        } else if constexpr (std::is_same_v<U, std::string_view>) {
            return view();
        } else if constexpr (std::is_same_v<U, bool>) {
            return !isNull() && detail::textToBool(view());
        } else if constexpr (std::is_integral_v<U>) {
            if (isNull()) return U{};
            if constexpr (std::is_unsigned_v<U>)
                return static_cast<U>(detail::textToUInt64(view()));
            else
                return static_cast<U>(detail::textToInt64(view()));
        } else if constexpr (std::is_floating_point_v<U>) {
            return isNull() ? U{} : static_cast<U>(detail::textToDouble(view()));
        } else {
            static_assert(sizeof(U) == 0, "Field::as<T>: unsupported type");
        }
    }

  private:
    const detail::Cell& cell() const noexcept { return data_->cells[row_ * data_->columns.size() + column_]; }

    detail::ResultDataPtr data_;
    std::size_t row_;
    std::size_t column_;
};

// One row of a result. Fields by column name (case-insensitive) or by index;
// an unknown name or an index past the end throws std::out_of_range.
class Row {
  public:
    Row(detail::ResultDataPtr data, std::size_t row) noexcept : data_(std::move(data)), row_(row) {}

    Field operator[](const std::string& column) const { return (*this)[std::string_view(column)]; }
    Field operator[](const char* column) const { return (*this)[std::string_view(column)]; }
    Field operator[](std::string_view column) const;
    Field operator[](std::size_t index) const;
    Field operator[](int index) const { return (*this)[static_cast<std::size_t>(index)]; }
    Field at(std::size_t index) const { return (*this)[index]; }

    std::size_t size() const noexcept { return data_->columns.size(); }

  private:
    detail::ResultDataPtr data_;
    std::size_t row_;
};

// The outcome of one statement: its rows (none for a write), the affected rows as the
// server counts them (rows changed, not rows matched) and the last insert id.
class Result {
  public:
    class ConstIterator {
      public:
        using value_type = Row;
        using difference_type = std::ptrdiff_t;

        ConstIterator() = default;
        ConstIterator(const detail::ResultDataPtr* data, std::size_t row) noexcept : data_(data), row_(row) {}
        Row operator*() const noexcept { return Row(*data_, row_); }
        ConstIterator& operator++() noexcept {
            ++row_;
            return *this;
        }
        ConstIterator operator++(int) noexcept {
            ConstIterator before = *this;
            ++row_;
            return before;
        }
        bool operator==(const ConstIterator& other) const noexcept { return row_ == other.row_; }

      private:
        const detail::ResultDataPtr* data_ = nullptr;
        std::size_t row_ = 0;
    };

    Result();
    explicit Result(detail::ResultDataPtr data) noexcept : data_(std::move(data)) {}

    std::size_t size() const noexcept { return data_->rows; }
    bool empty() const noexcept { return data_->rows == 0; }
    Row operator[](std::size_t row) const;
    Row operator[](int row) const { return (*this)[static_cast<std::size_t>(row)]; }
    Row at(std::size_t row) const { return (*this)[row]; }
    ConstIterator begin() const noexcept { return ConstIterator(&data_, 0); }
    ConstIterator end() const noexcept { return ConstIterator(&data_, data_->rows); }

    std::size_t columns() const noexcept { return data_->columns.size(); }
    const std::string& columnName(std::size_t column) const { return data_->columns.at(column); }
    unsigned long long affectedRows() const noexcept { return data_->affectedRows; }
    unsigned long long insertId() const noexcept { return data_->insertId; }

  private:
    detail::ResultDataPtr data_;
};

}  // namespace web::orm
