#pragma once

// JSON text written again without building a document: a request body that is stored, not
// worked on, is checked and laid out by one pass of the parser's events, so what it costs is
// about its own text (a document of small numbers takes about 20 times its text in memory).
// Header-only, so any library of the project can use it.

#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"

namespace korvax::data {

// Writes the events of one JSON text as the library's dump() writes a document: compact, or
// with containers below `indent_levels` levels (the outermost is level 0) on lines of their own,
// indented by `indent` spaces per level, and compact below. Members stay in the order and the
// number the text gives them (a document would sort them by name and keep the last of a name).
class JsonTextWriter {
  public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    JsonTextWriter(int indent, int indent_levels)
        : indent_(indent), indent_levels_(indent_levels) {}

    bool null() { return scalar("null"); }
    bool boolean(bool value) { return scalar(value ? "true" : "false"); }
    bool number_integer(number_integer_t value) { return scalar(std::to_string(value)); }
    bool number_unsigned(number_unsigned_t value) { return scalar(std::to_string(value)); }
    bool number_float(number_float_t value, const string_t& /*text*/) {
        return scalar(nlohmann::json(value).dump());
    }
    bool string(string_t& value) { return scalar(nlohmann::json(value).dump()); }
    bool binary(binary_t& /*value*/) { return false; }  // never in JSON text
    bool start_object(std::size_t /*size*/) { return open('{'); }
    bool key(string_t& value) {
        beginMember();
        out_ += nlohmann::json(value).dump();
        out_ += indented(levels_.size() - 1) ? ": " : ":";
        return true;
    }
    bool end_object() { return close('}'); }
    bool start_array(std::size_t /*size*/) { return open('['); }
    bool end_array() { return close(']'); }
    // Throws what the library's document parser throws for the same text.
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }

    std::string take() { return std::move(out_); }

  private:
    struct Level {
        bool is_object = false;
        bool empty = true;
    };

    bool indented(std::size_t level) const {
        return indent_ > 0 && level < static_cast<std::size_t>(indent_levels_);
    }
    // A new member of the innermost container: its separator and, where indented, its line.
    void beginMember() {
        Level& level = levels_.back();
        if (!level.empty) {
            out_ += ',';
        }
        level.empty = false;
        if (indented(levels_.size() - 1)) {
            out_ += '\n';
            out_.append(levels_.size() * static_cast<std::size_t>(indent_), ' ');
        }
    }
    // Before a value: an element of an array begins a member; a member's value follows its key.
    void beforeValue() {
        if (!levels_.empty() && !levels_.back().is_object) {
            beginMember();
        }
    }
    bool scalar(const std::string& text) {
        beforeValue();
        out_ += text;
        return true;
    }
    bool open(char bracket) {
        beforeValue();
        out_ += bracket;
        levels_.push_back(Level{bracket == '{', true});
        return true;
    }
    bool close(char bracket) {
        const Level level = levels_.back();
        levels_.pop_back();
        if (!level.empty && indented(levels_.size())) {
            out_ += '\n';
            out_.append(levels_.size() * static_cast<std::size_t>(indent_), ' ');
        }
        out_ += bracket;
        return true;
    }

    const int indent_;
    const int indent_levels_;
    std::vector<Level> levels_;
    std::string out_;
};

// The JSON text `text` written again by JsonTextWriter, with the nesting limit of
// parseBoundedJson: throws the library's parse error for text that is not JSON and
// JsonNestingTooDeep for one nested too deep. The memory it takes is its result plus the
// longest single string of the text.
inline std::string rewriteBoundedJson(const std::string& text, int indent, int indent_levels) {
    JsonTextWriter writer(indent, indent_levels);
    parseBoundedJsonSax(text, writer);
    return writer.take();
}

// The compact form of a JSON text (no white space), members as the text gives them.
inline std::string compactBoundedJson(const std::string& text) {
    return rewriteBoundedJson(text, 0, 0);
}

}  // namespace korvax::data
