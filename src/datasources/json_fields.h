#pragma once

#include <nlohmann/json.hpp>

namespace korvax::data::detail {

// Reads `key` of the object `j` into `out` when it is present. A value of
// the wrong JSON kind raises the library's type_error (302), which callers
// let through: their callers report its message. Booleans and numbers with
// a fraction are accepted for integer fields (true is 1, a fraction is cut).
template <typename T>
void readField(const nlohmann::json& j, const char* key, T& out) {
    const auto it = j.find(key);
    if (it != j.end()) {
        it->get_to(out);
    }
}

}  // namespace korvax::data::detail
