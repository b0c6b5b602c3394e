// A record's fields in wire order, named once by the record's wire() as a tuple of references:
// its writer, its reader and the least size of its body all follow from that one list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "protocol/ptl_get.h"
#include "protocol/ptl_put.h"
#include "protocol/ptl_utf8.h"

namespace ptl_fields {

template <class T>
constexpr bool is_text = std::is_array_v<T>&& std::is_same_v<std::remove_extent_t<T>, char>;

// The least bytes a field takes on the wire: an integer its width, a switch one byte, a text
// its NUL.
template <class T>
constexpr std::size_t least_size() {
    if constexpr (is_text<T>) {
        return 1;
    } else {
        static_assert(std::is_same_v<T, bool> || std::is_same_v<T, uint8_t> || std::is_same_v<T, uint16_t> ||
                          std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t>,
                      "a wire field is a u8, u16, u32, u64, a switch or a text");
        return sizeof(T);
    }
}

template <class Tuple>
struct least_of;
template <class... F>
struct least_of<std::tuple<F&...>> {
    static constexpr std::size_t value = (std::size_t{0} + ... + least_size<std::remove_cv_t<F>>());
};

}  // namespace ptl_fields

// The least body of a record: its fixed fields and one NUL for each text.
template <class Record>
constexpr std::size_t ptl_least_body = ptl_fields::least_of<decltype(std::declval<Record&>().wire())>::value;

// Appends the fields in wire order, each text cut so that the fields after it and tail bytes
// still fit. When the least body and tail do not fit, nothing is written. False when a field was
// cut or left out.
template <class... F>
bool ptl_put_fields(Tptl_put& put, std::tuple<F&...> fields, std::size_t tail) {
    using ptl_fields::least_size;
    constexpr std::size_t least = ptl_fields::least_of<std::tuple<F&...>>::value;
    if (!put.BeginBody(least + tail)) return false;
    bool full = true;
    // The least bytes of the fields not yet written, this one included.
    std::size_t later = least;
    auto one = [&](auto& field) {
        using T = std::remove_cvref_t<decltype(field)>;
        later -= least_size<T>();
        if constexpr (ptl_fields::is_text<T>) {
            full = put.PutStringFit(ptl_field_text(field), later + tail) && full;
        } else if constexpr (std::is_same_v<T, bool>) {
            put.PutSwitch(field);
        } else if constexpr (sizeof(T) == 1) {
            put.PutUint08(field);
        } else if constexpr (sizeof(T) == 2) {
            put.PutUint16(field);
        } else if constexpr (sizeof(T) == 4) {
            put.PutUint32(field);
        } else {
            put.PutUint64(field);
        }
    };
    std::apply([&](auto&... each) { (one(each), ...); }, fields);
    return full;
}

// Reads the fields in wire order; false when the frame was too short for one of them.
template <class... F>
bool ptl_get_fields(Tptl_get& get, std::tuple<F&...> fields) {
    auto one = [&](auto& field) {
        using T = std::remove_cvref_t<decltype(field)>;
        if constexpr (ptl_fields::is_text<T>) {
            get.GetString(field);
        } else if constexpr (std::is_same_v<T, bool>) {
            field = get.GetSwitch();
        } else if constexpr (sizeof(T) == 1) {
            field = get.GetUint08();
        } else if constexpr (sizeof(T) == 2) {
            field = get.GetUint16();
        } else if constexpr (sizeof(T) == 4) {
            field = get.GetUint32();
        } else {
            field = get.GetUint64();
        }
    };
    std::apply([&](auto&... each) { (one(each), ...); }, fields);
    return !get.Missed();
}
