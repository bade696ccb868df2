#pragma once

// JSON texts of a given shape that the tests send or parse.

#include <cstdio>
#include <string>

namespace kq_test {

// "{"k0000000":<member>,"k0000001":<member>,...}" with `count` members: one object of many
// members side by side, keys in ascending order (as stored documents are written).
inline std::string siblingMembers(int count, const std::string& member) {
    std::string text = "{";
    text.reserve(static_cast<size_t>(count) * (member.size() + 12) + 2);
    char key[32];
    for (int i = 0; i < count; ++i) {
        std::snprintf(key, sizeof key, "%s\"k%07d\":", i == 0 ? "" : ",", i);
        text += key;
        text += member;
    }
    return text + "}";
}

}  // namespace kq_test
