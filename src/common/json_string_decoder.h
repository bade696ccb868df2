#pragma once

// The contents of a JSON string read a byte at a time as the JSON library reads them, for
// readers that take a string's bytes from a file themselves instead of through the parser.

#include <cstdint>
#include <string>

#include "common/utf8_check.h"

namespace korvax::data {

// Decodes the contents of one JSON string (between its quotes) a byte at a time, accepting
// exactly what the JSON library accepts: no control byte, only the defined escapes, "\u"
// surrogates only in pairs, and well-formed UTF-8.
class JsonStringDecoder {
  public:
    // Takes the next byte of the string's contents, appending what it decodes to `out`; false
    // when the string cannot be valid.
    bool feed(unsigned char c, std::string& out) {
        if (utf8_left_ > 0) {
            if (c < utf8_low_ || c > utf8_high_) {
                return false;
            }
            utf8_low_ = 0x80;
            utf8_high_ = 0xBF;
            --utf8_left_;
            out.push_back(static_cast<char>(c));
            return true;
        }
        switch (state_) {
            case State::kPlain:
                return plain(c, out);
            case State::kEscape:
                return escape(c, out);
            case State::kHex:
                return hex(c, out);
            case State::kNeedBackslash:
                state_ = State::kNeedU;
                return c == '\\';
            case State::kNeedU:
                state_ = State::kHex;
                hex_digits_ = 0;
                code_ = 0;
                return c == 'u';
        }
        return false;
    }
    // Whether a quote now is the string's closing quote (not part of an escape); the string
    // is then whole and valid only when complete().
    bool quoteCloses() const { return state_ == State::kPlain || utf8_left_ > 0; }
    bool complete() const { return state_ == State::kPlain && utf8_left_ == 0; }

  private:
    enum class State { kPlain, kEscape, kHex, kNeedBackslash, kNeedU };

    bool plain(unsigned char c, std::string& out) {
        if (c < 0x20) {
            return false;
        }
        if (c == '\\') {
            state_ = State::kEscape;
            return true;
        }
        if (c >= 0x80) {
            // The lead byte and the range its first continuation byte must fall in.
            utf8_low_ = 0x80;
            utf8_high_ = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) {
                utf8_left_ = 1;
            } else if (c >= 0xE0 && c <= 0xEF) {
                utf8_left_ = 2;
                utf8_low_ = c == 0xE0 ? 0xA0 : 0x80;
                utf8_high_ = c == 0xED ? 0x9F : 0xBF;
            } else if (c >= 0xF0 && c <= 0xF4) {
                utf8_left_ = 3;
                utf8_low_ = c == 0xF0 ? 0x90 : 0x80;
                utf8_high_ = c == 0xF4 ? 0x8F : 0xBF;
            } else {
                return false;
            }
        }
        out.push_back(static_cast<char>(c));
        return true;
    }
    bool escape(unsigned char c, std::string& out) {
        state_ = State::kPlain;
        switch (c) {
            case '"':
            case '\\':
            case '/':
                out.push_back(static_cast<char>(c));
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                state_ = State::kHex;
                hex_digits_ = 0;
                code_ = 0;
                high_surrogate_ = 0;
                return true;
            default:
                return false;
        }
    }
    bool hex(unsigned char c, std::string& out) {
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return false;
        }
        code_ = code_ * 16 + digit;
        if (++hex_digits_ < 4) {
            return true;
        }
        state_ = State::kPlain;
        const bool low = code_ >= 0xDC00 && code_ <= 0xDFFF;
        if (high_surrogate_ != 0) {
            if (!low) {
                return false;
            }
            appendUtf8(0x10000 + ((high_surrogate_ - 0xD800) << 10) + (code_ - 0xDC00), out);
            high_surrogate_ = 0;
            return true;
        }
        if (low) {
            return false;
        }
        if (code_ >= 0xD800 && code_ <= 0xDBFF) {
            high_surrogate_ = code_;
            state_ = State::kNeedBackslash;
            return true;
        }
        appendUtf8(code_, out);
        return true;
    }

    State state_ = State::kPlain;
    int utf8_left_ = 0;  // continuation bytes still due
    unsigned char utf8_low_ = 0x80;
    unsigned char utf8_high_ = 0xBF;
    int hex_digits_ = 0;
    uint32_t code_ = 0;
    uint32_t high_surrogate_ = 0;  // of a pair whose low half is due
};

}  // namespace korvax::data
