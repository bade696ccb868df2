#pragma once

#include <nlohmann/json.hpp>

#include "common/json_numbers.h"

#include <string>
#include <type_traits>

namespace korvax::data::detail {

// Reads `key` of the object `j` into `out` when it is present. A value of
// the wrong JSON kind raises the library's type_error (302), which callers
// let through: their callers report its message. Booleans and numbers with
// a fraction are accepted for integer fields (true is 1, a fraction is cut);
// a number (with a fraction or not) whose whole part the field cannot hold
// raises JsonNumberOutOfRange naming the key and the field's range:
// converting it would be undefined or would wrap to another value.
template <typename T>
void readField(const nlohmann::json& j, const char* key, T& out) {
    const auto it = j.find(key);
    if (it == j.end()) {
        return;
    }
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        out = wholeNumber<T>(*it, key);
    } else {
        it->get_to(out);
    }
}

}  // namespace korvax::data::detail
