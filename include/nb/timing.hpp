#pragma once

#include <charconv>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#include "nb/export.hpp"

namespace nb {

namespace detail {
template <typename T>
[[noreturn]] void throwConversion(const std::string& text) {
    throw std::invalid_argument("cannot convert \"" + text + "\" to " +
                                (std::is_same_v<T, bool>       ? "bool"
                                 : std::is_floating_point_v<T> ? "a floating-point number"
                                 : std::is_unsigned_v<T>       ? "an unsigned integer"
                                                               : "an integer"));
}
}  // namespace detail

/// The text of a value. Defined here for `bool` ("true"/"false"), integers and floating
/// point (shortest text that reads back to the same value); the library exports the
/// `std::string` specialisation, the identity.
template <typename T>
std::string toString(const T& value) {
    static_assert(std::is_arithmetic_v<T>, "nb::toString: specialise it for this type");
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "true" : "false";
    } else {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, value);
        return std::string(buf, res.ptr);
    }
}

/// The value of a text; the counterpart of `toString`. Throws `std::invalid_argument`
/// ("cannot convert "TEXT" to ...") for text that is not a whole value of the type,
/// including out-of-range numbers. `bool` accepts true/false and 1/0.
template <typename T>
T fromString(const std::string& text) {
    static_assert(std::is_arithmetic_v<T>, "nb::fromString: specialise it for this type");
    if constexpr (std::is_same_v<T, bool>) {
        if (text == "true" || text == "1")
            return true;
        if (text == "false" || text == "0")
            return false;
        detail::throwConversion<T>(text);
    } else {
        T value{};
        const char* first = text.data();
        const char* last = first + text.size();
        // from_chars refuses a leading '+', which people type on command lines.
        if (last - first > 1 && first[0] == '+' && first[1] != '-')
            ++first;
        auto res = std::from_chars(first, last, value);
        if (res.ec != std::errc() || res.ptr != last || first == last) {
            detail::throwConversion<T>(text);
        }
        return value;
    }
}

/// Identity.
template <>
NB_API std::string toString<std::string>(const std::string& value);
/// Identity.
template <>
NB_API std::string fromString<std::string>(const std::string& text);

}  // namespace nb
