#pragma once

// Whole numbers read from JSON documents that come from outside (request bodies, stored files,
// configuration): a value the field cannot take is refused with a message that names the field,
// its range and the value, never converted with undefined behaviour or wrapped to another value,
// and never answered with the JSON library's own text. integerField (and integerFromText for a
// path segment) is the one reading of what a route takes: only integers of the field's own
// range. wholeNumber is the tolerant reading of what earlier builds stored (fractions cut,
// booleans as 1 and 0); readInteger picks one by the IntegerSource. Header-only, so any library
// of the project can use it.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace korvax::data {

// A value that its integer field cannot take; what() names the field, the range and the value as
// sent, for a 400 answer.
class JsonNumberOutOfRange : public std::out_of_range {
  public:
    using std::out_of_range::out_of_range;
};

// Bytes of a refused value that a message quotes: a long text or array is cut there.
inline constexpr size_t kRefusedValueShownBytes = 64;

// A refused value as its message quotes it: its JSON text, cut after kRefusedValueShownBytes.
inline std::string refusedValueText(const nlohmann::json& sent) {
    std::string shown = sent.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (shown.size() > kRefusedValueShownBytes) {
        shown = shown.substr(0, kRefusedValueShownBytes) + "...";
    }
    return shown;
}

// "<field> must be an integer from <lowest> to <highest>, not <value as sent>".
inline std::string integerRangeText(const std::string& field, const std::string& lowest,
                                    const std::string& highest, const nlohmann::json& sent) {
    return field + " must be an integer from " + lowest + " to " + highest + ", not " +
           refusedValueText(sent);
}

// The tolerant reading of what was stored (a file an earlier build wrote, a configuration file):
// `value` as the integer type T as earlier builds read it. A number with a fraction is cut toward
// zero; a number whose whole part T cannot hold throws JsonNumberOutOfRange naming `field`, the
// range and the value. Any other JSON value goes to the library's conversion (its type error;
// true and false as 1 and 0). What a route takes is read by integerField instead.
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
            integerRangeText(field, std::to_string(kLowest), std::to_string(kHighest), value));
    }
    return value.get<T>();
}

// The one reading of an integer a request (or a record) gives: `value` as T when it is a JSON
// number with no fraction from `lowest` to `highest`. Anything else (a fraction, a boolean, a
// text, null, a number out of the range) throws JsonNumberOutOfRange naming `field`, the range
// and the value: never cut, wrapped, held at an end or read as 1 and 0.
template <typename T>
T integerField(const nlohmann::json& value, const std::string& field,
               T lowest = std::numeric_limits<T>::min(),
               T highest = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    constexpr T kTypeLowest = std::numeric_limits<T>::min();
    constexpr T kTypeHighest = std::numeric_limits<T>::max();
    std::optional<T> whole;  // the value, when it is an integer that T holds
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        if (number <= static_cast<uint64_t>(kTypeHighest)) {
            whole = static_cast<T>(number);
        }
    } else if (value.is_number_integer()) {
        const int64_t number = value.get<int64_t>();
        if (number < 0 ? std::is_signed_v<T> && number >= static_cast<int64_t>(kTypeLowest)
                       : static_cast<uint64_t>(number) <= static_cast<uint64_t>(kTypeHighest)) {
            whole = static_cast<T>(number);
        }
    } else if (value.is_number_float()) {
        const double number = value.get<double>();
        // Both bounds of T are powers of two, so exact as doubles; NaN fails every comparison.
        const double above = std::ldexp(1.0, std::numeric_limits<T>::digits);
        const double below = std::is_signed_v<T> ? -above : 0.0;
        if (std::trunc(number) == number && number >= below && number < above) {
            whole = static_cast<T>(number);
        }
    }
    if (!whole || *whole < lowest || *whole > highest) {
        throw JsonNumberOutOfRange(
            integerRangeText(field, std::to_string(lowest), std::to_string(highest), value));
    }
    return *whole;
}

// An integer a request gives as text (a path segment): only ASCII digits, with a leading '-'
// where `lowest` is negative, whose value lies from `lowest` to `highest`. Anything else (blanks,
// a sign where none may be, trailing characters, no digit, a number beyond the range) throws
// JsonNumberOutOfRange naming `field`, the range and the text as sent, as integerField does.
template <typename T>
T integerFromText(const std::string& text, const std::string& field,
                  T lowest = std::numeric_limits<T>::min(),
                  T highest = std::numeric_limits<T>::max()) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const bool negative = lowest < 0 && begin != end && *begin == '-';
    const char* digits = negative ? begin + 1 : begin;
    T value{};
    const bool all_digits =
        digits != end && std::all_of(digits, end, [](char c) { return c >= '0' && c <= '9'; });
    if (!all_digits || std::from_chars(begin, end, value).ec != std::errc() || value < lowest ||
        value > highest) {
        throw JsonNumberOutOfRange(integerRangeText(field, std::to_string(lowest),
                                                    std::to_string(highest), nlohmann::json(text)));
    }
    return value;
}

// Where a reader's integers come from, and so which reading they get.
enum class IntegerSource {
    kRequest,  // a route's body: integerField, the one checked reading
    kStored,   // a stored file or a configuration file: wholeNumber, as earlier builds read it,
               // so that a value they stored never stops a service at start
};

// `value` read by the rule of `source` (the type's whole range).
template <typename T>
T readInteger(const nlohmann::json& value, const std::string& field, IntegerSource source) {
    return source == IntegerSource::kRequest ? integerField<T>(value, field)
                                             : wholeNumber<T>(value, field);
}

}  // namespace korvax::data
