#pragma once

// Whole numbers read from JSON documents that come from outside (request bodies, configuration):
// a number whose whole part the field cannot hold is refused with a message that names the field
// and its range, never converted with undefined behaviour or wrapped to another value, and never
// answered with the JSON library's own text. Header-only, so any library of the project can use
// it.

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace korvax::data {

// A number that its field cannot hold; what() names the field and the range, for a 400 answer.
class JsonNumberOutOfRange : public std::out_of_range {
  public:
    using std::out_of_range::out_of_range;
};

// "<field> must be a number from <lowest> to <highest>".
inline std::string numberRangeText(const std::string& field, const std::string& lowest,
                                   const std::string& highest) {
    return field + " must be a number from " + lowest + " to " + highest;
}

// `value` as the integer type T. A number with a fraction is cut toward zero; a number whose
// whole part T cannot hold throws JsonNumberOutOfRange naming `field`. Any other JSON value goes
// to the library's conversion (its type error; true and false as 1 and 0).
template <typename T>
T wholeNumber(const nlohmann::json& value, const std::string& field) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    constexpr T kLowest = std::numeric_limits<T>::min();
    constexpr T kHighest = std::numeric_limits<T>::max();
    bool fits = true;
    if (value.is_number_float()) {
        const double whole = std::trunc(value.get<double>());
        // Both bounds are powers of two, so exact as doubles; NaN fails both comparisons.
        const double above = std::ldexp(1.0, std::numeric_limits<T>::digits);
        const double lowest = std::is_signed_v<T> ? -above : 0.0;
        if (whole >= lowest && whole < above) {
            return static_cast<T>(whole);
        }
        fits = false;
    } else if (value.is_number_unsigned()) {
        fits = value.get<uint64_t>() <= static_cast<uint64_t>(kHighest);
    } else if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        fits = number < 0 ? std::is_signed_v<T> && number >= static_cast<int64_t>(kLowest)
                          : static_cast<uint64_t>(number) <= static_cast<uint64_t>(kHighest);
    }
    if (!fits) {
        throw JsonNumberOutOfRange(
            numberRangeText(field, std::to_string(kLowest), std::to_string(kHighest)));
    }
    return value.get<T>();
}

}  // namespace korvax::data
