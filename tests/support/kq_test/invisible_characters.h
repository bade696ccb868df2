#pragma once

// Characters that show nothing, or change how the text around them shows, which a URL of a peer
// must never hold: each setting that takes such a URL is tested with every one of them.

#include <cstdint>
#include <string>
#include <vector>

namespace kq_test {

// `cp` written as UTF-8.
inline std::string utf8Of(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

struct InvisibleCharacter {
    std::string name;  // as a refusal names it: "U+200C"
    std::string utf8;
};

// Default-ignorable and format characters a URL check once let through, a control character
// and the right-to-left override.
inline std::vector<InvisibleCharacter> invisibleCharacters() {
    const uint32_t code_points[] = {
        0x0001, 0x00AD, 0x034F, 0x061C,  0x115F,  0x1160,  0x17B4,  0x17B5,  0x180E, 0x200B,
        0x200C, 0x200D, 0x202E, 0x2060,  0x2066,  0x3164,  0xFE00,  0xFE0F,  0xFEFF, 0xFFA0,
        0xFFF9, 0xFFFA, 0xFFFB, 0x1BCA0, 0x1D173, 0xE0001, 0xE0020, 0xE007F,
    };
    static const char kHex[] = "0123456789ABCDEF";
    std::vector<InvisibleCharacter> characters;
    for (uint32_t cp : code_points) {
        std::string digits;
        for (uint32_t rest = cp; rest != 0 || digits.size() < 4; rest >>= 4) {
            digits.insert(digits.begin(), kHex[rest & 0xF]);
        }
        characters.push_back({"U+" + digits, utf8Of(cp)});
    }
    return characters;
}

}  // namespace kq_test
