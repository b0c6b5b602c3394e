// A value bound to one '?' of a statement, owned until the statement has run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace web::orm::detail {

// Holds one parameter as a tag and a value: kind selects which union member, or text, holds the
// value; Null uses neither.
struct SqlParam {
    enum class Kind : std::uint8_t { Null, Int, UInt, Double, Text };

    Kind kind = Kind::Null;
    union {
        long long i;
        unsigned long long u;
        double d;
    };
    std::string text;

    // Zeroes the union so that a Null parameter has defined bits.
    SqlParam() noexcept : i(0) {}
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
SqlParam makeParam(T&& value) {
    using U = std::remove_cvref_t<T>;
    SqlParam p;
    if constexpr (std::is_same_v<U, std::nullptr_t>) {
        p.kind = SqlParam::Kind::Null;
    } else if constexpr (std::is_same_v<U, bool>) {
        p.kind = SqlParam::Kind::Int;
        p.i = value ? 1 : 0;
    } else if constexpr (std::is_enum_v<U>) {
        // An enum binds through its underlying type, so an enum based on uint8_t becomes UInt.
        return makeParam(static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U>) {
        p.kind = SqlParam::Kind::UInt;
        p.u = value;
    } else if constexpr (std::is_integral_v<U>) {
        p.kind = SqlParam::Kind::Int;
        p.i = value;
    } else if constexpr (std::is_floating_point_v<U>) {
        p.kind = SqlParam::Kind::Double;
        p.d = value;
    } else if constexpr (std::is_same_v<U, std::string>) {
        p.kind = SqlParam::Kind::Text;
        // An rvalue string is moved in; an lvalue string is copied.
        p.text = std::forward<T>(value);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
        p.kind = SqlParam::Kind::Text;
        const std::string_view view = value;
        if (view.data() == nullptr) {
            p.kind = SqlParam::Kind::Null;  // a null const char* binds NULL, never garbage
        } else {
            p.text.assign(view);
        }
    } else if constexpr (IsOptional<U>::value) {
        // An engaged optional binds as its value under the same rules; an empty one binds NULL.
        if (value) return makeParam(*std::forward<T>(value));
        p.kind = SqlParam::Kind::Null;
    } else {
        static_assert(sizeof(U) == 0, "this type cannot be bound to a statement parameter");
    }
    return p;
}

}  // namespace web::orm::detail

namespace web::orm {

// Values for the '?' of a statement whose number is known only at run time, in placeholder order.
class SqlParams {
  public:
    // Each << appends one parameter, so the calls must come in placeholder order.
    template <typename T>
    SqlParams& operator<<(T&& value) {
        list_.push_back(detail::makeParam(std::forward<T>(value)));
        return *this;
    }
    std::vector<detail::SqlParam> take() && { return std::move(list_); }

  private:
    std::vector<detail::SqlParam> list_;
};

}  // namespace web::orm
