#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

namespace korvax::data::detail {

// Reads `key` of the object `j` into `out` when it is present. A value of
// the wrong JSON kind raises the library's type_error (302), which callers
// let through: their callers report its message. Booleans and numbers with
// a fraction are accepted for integer fields (true is 1, a fraction is cut);
// a number (with a fraction or not) whose whole part the field cannot hold
// raises the library's out_of_range (406): converting it would be undefined
// or would wrap to another value.
template <typename T>
void readField(const nlohmann::json& j, const char* key, T& out) {
    const auto it = j.find(key);
    if (it == j.end()) {
        return;
    }
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (it->is_number_float()) {
            const double whole = std::trunc(it->get<double>());
            // Both bounds are powers of two, so exact as doubles.
            const double above = std::ldexp(1.0, std::numeric_limits<T>::digits);
            const double lowest = std::is_signed_v<T> ? -above : 0.0;
            if (!(whole >= lowest && whole < above)) {
                throw nlohmann::json::out_of_range::create(
                    406, std::string("number out of range for \"") + key + "\"", &*it);
            }
            out = static_cast<T>(whole);
            return;
        }
        const bool fits =
            it->is_number_unsigned()
                ? it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<T>::max())
            : it->is_number_integer()
                ? it->get<int64_t>() >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
                      (it->get<int64_t>() < 0 ||
                       static_cast<uint64_t>(it->get<int64_t>()) <=
                           static_cast<uint64_t>(std::numeric_limits<T>::max()))
                : true;
        if (!fits) {
            throw nlohmann::json::out_of_range::create(
                406, std::string("number out of range for \"") + key + "\"", &*it);
        }
    }
    it->get_to(out);
}

}  // namespace korvax::data::detail
