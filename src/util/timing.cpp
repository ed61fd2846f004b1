#include "nb/timing.hpp"

namespace nb {

template <>
std::string toString<std::string>(const std::string& value) {
    return value;
}

template <>
std::string fromString<std::string>(const std::string& text) {
    return text;
}

}  // namespace nb
