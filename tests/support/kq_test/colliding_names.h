#pragma once

// A peer's reply whose member names all spell one secret differently, for the tests of how
// masked names that collide are told apart. Header-only.

#include <cstddef>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace kq_test {

// An object of `count` members whose names are different spellings of `key` (each character as
// itself, "%XX", a decimal or hexadecimal reference, with a leading zero or not), each holding
// its own number.
inline nlohmann::json collidingNames(const std::string& key, std::size_t count) {
    nlohmann::json document = nlohmann::json::object();
    for (std::size_t i = 0; i < count; ++i) {
        std::string name;
        std::size_t choice = i;
        for (const char c : key) {
            char spelt[16];
            const auto b = static_cast<unsigned>(static_cast<unsigned char>(c));
            const char* forms[] = {"%c", "%%%02X", "&#%u;", "&#0%u;", "&#x%X;", "&#X0%X;"};
            std::snprintf(spelt, sizeof spelt, forms[choice % 6], b);
            name += spelt;
            choice /= 6;
        }
        document[name] = i;
    }
    return document;
}

}  // namespace kq_test
