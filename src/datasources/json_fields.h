#pragma once

#include <nlohmann/json.hpp>

#include "common/json_numbers.h"

#include <string>
#include <type_traits>
#include <utility>

namespace korvax::data::detail {

// Reads `key` of the object `j` into `out` when it is present. A value of
// the wrong JSON kind raises the library's type_error (302), which callers
// let through: their callers report its message. An integer field is read by
// the rule of `source`: from a request only an integer of the field's range
// (integerField); from what was stored, also booleans and fractions (true is
// 1, a fraction is cut) as earlier builds took them. Either way a value it
// refuses raises JsonNumberOutOfRange naming the key, the range and the value.
template <typename T>
void readField(const nlohmann::json& j, const char* key, T& out,
               IntegerSource source = IntegerSource::kRequest) {
    const auto it = j.find(key);
    if (it == j.end()) {
        return;
    }
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        out = readInteger<T>(*it, key, source);
    } else {
        it->get_to(out);
    }
}

// As readField of a text, the text taken out of `j` (left empty there) instead of copied: a
// reader done with `j` holds a long text once. A value of the wrong kind raises what readField
// raises.
inline void takeTextField(nlohmann::json& j, const char* key, std::string& out) {
    const auto it = j.find(key);
    if (it != j.end() && it->is_string()) {
        out = std::move(it->get_ref<std::string&>());
        return;
    }
    readField(j, key, out);
}

}  // namespace korvax::data::detail
