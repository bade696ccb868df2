#pragma once

// The metadata of a stored chunk, held as the one text that the SQLite backend stores and that
// answers show: the compact JSON text of an object of strings, members in ascending order of
// their names, each once ("{}" for none), invalid UTF-8 written as U+FFFD. It travels as that
// text from the request that brings it to the backends, so metadata of megabytes is held once,
// never as a tree or a map of its entries. Copies share the one immutable text (the chunks of an
// ingest, the memory backend's documents, search hits); it may be read from any thread.

#include <initializer_list>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace korvax::data {

using TextMap = std::map<std::string, std::string>;

class VectorMetadata {
  public:
    // No entries.
    VectorMetadata() = default;
    // The stored text of `entries`. Implicit: a map of entries is metadata as it stands.
    VectorMetadata(const TextMap& entries);  // NOLINT(google-explicit-constructor)
    VectorMetadata(std::initializer_list<TextMap::value_type> entries);

    // Takes `text` as the stored text it already is (as written by the batch reader); nothing
    // is checked.
    static VectorMetadata fromStoredText(std::string text);

    // The stored text.
    const std::string& text() const;
    bool empty() const;
    // Whether an entry of exactly `key` has exactly `value`, read from the text.
    bool holds(const std::string& key, const std::string& value) const;
    // The entries, each value as a string.
    TextMap entries() const;
    // The JSON object that answers show.
    nlohmann::json toJson() const;

    bool operator==(const VectorMetadata& other) const { return text() == other.text(); }
    bool operator!=(const VectorMetadata& other) const { return !(*this == other); }

  private:
    std::shared_ptr<const std::string> text_;  // null: no entries
};

}  // namespace korvax::data
