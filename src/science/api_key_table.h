#pragma once

// The science API keys by provider id, kept compact: a table of many short keys held as a
// std::map costs several times its JSON text (a node, two strings and their heap blocks per
// key); here each id and key pair is packed, lengths first, in pieces of a fixed size, with a
// sorted index of where each pair begins. A long key handed over as a string of its own (the
// parser's text of it) is kept as that string rather than copied: held once, not twice. Ordered
// by id; a set replaces the key an id had; an empty key is a key like any other.
//
// Not thread-safe: its holder locks around it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/canonical_json.h"

namespace korvax::data {

class ApiKeyTable {
  public:
    ApiKeyTable() = default;
    explicit ApiKeyTable(const std::map<std::string, std::string>& keys);

    size_t size() const { return index_.size(); }
    bool empty() const { return index_.empty(); }
    bool contains(std::string_view id) const { return find(id).has_value(); }
    // The key stored for `id`; the view lasts until the table next changes.
    std::optional<std::string_view> find(std::string_view id) const;
    // Stores `key` under `id`, replacing the key it had.
    void set(std::string_view id, std::string_view key);

    // Appends a pair out of order, for a table read from a text: sealed (sorted, the last of a
    // repeated id kept) by seal() before anything else reads or changes it.
    void append(std::string_view id, std::string_view key);
    // As append, `key` taken whole rather than copied when it is long.
    void appendTaking(std::string_view id, std::string&& key);
    void seal();
    // Drops every pair for which `drop(id, key)` holds.
    template <typename Drop>
    void dropIf(Drop drop) {
        // In place: the index is never held twice.
        size_t kept = 0;
        for (const Slot slot : index_) {
            if (!drop(idAt(slot), keyAt(slot))) {
                index_[kept++] = slot;
            } else {
                release(slot);
            }
        }
        index_.resize(kept);
    }

    // Takes every pair of `later`, which replaces the key of an id both hold. The larger
    // table's storage is kept and the smaller one's pairs copied into it (their long keys
    // taken, not copied).
    void merge(ApiKeyTable&& later);

    // Calls `take(id, key)` in ascending id order; stops at false.
    template <typename Take>
    bool forEach(Take take) const {
        for (const Slot slot : index_) {
            if (!take(idAt(slot), keyAt(slot))) {
                return false;
            }
        }
        return true;
    }
    // As forEach over the pairs of `base` with those of `over` in place of the ones of the same id.
    template <typename Take>
    static bool forEachMerged(const ApiKeyTable& base, const ApiKeyTable& over, Take take) {
        size_t b = 0;
        size_t o = 0;
        while (b < base.index_.size() || o < over.index_.size()) {
            const bool from_over =
                b == base.index_.size() ||
                (o < over.index_.size() && over.idAt(over.index_[o]) <= base.idAt(base.index_[b]));
            if (from_over) {
                if (b < base.index_.size() &&
                    over.idAt(over.index_[o]) == base.idAt(base.index_[b])) {
                    ++b;
                }
                const Slot slot = over.index_[o++];
                if (!take(over.idAt(slot), over.keyAt(slot))) {
                    return false;
                }
            } else {
                const Slot slot = base.index_[b++];
                if (!take(base.idAt(slot), base.keyAt(slot))) {
                    return false;
                }
            }
        }
        return true;
    }

    std::map<std::string, std::string> toMap() const;

    friend bool operator==(const ApiKeyTable& a, const ApiKeyTable& b) {
        return a.toMap() == b.toMap();
    }

  private:
    // A pair's place: its piece in the high 32 bits, its offset in the piece in the low ones.
    using Slot = uint64_t;
    // Bytes of one piece: pieces never move once filled, so the table grows without copying
    // what it holds (a pair longer than this gets a piece of its own).
    static constexpr size_t kPieceBytes = size_t{256} * 1024;
    // Keys longer than this handed over as strings are kept as they are (see taken_); shorter
    // ones are packed, so the string handed over keeps its room for the next.
    static constexpr size_t kTakenKeyBytes = 4096;
    // A merge puts up to this many pairs in one by one (each a search and a move of the index
    // after it); more are appended and merged in one pass.
    static constexpr size_t kFewPairs = 64;

    // A pair stored: its lengths, the id, then the key's bytes, or for a key in taken_ its
    // place there. The key's field is its length times 2, or its place in taken_ times 2 plus 1.
    Slot store(std::string_view id, std::string_view key);
    Slot storeTaken(std::string_view id, std::string&& key);
    Slot place(std::string_view id, size_t key_field, std::string_view key_bytes);
    std::string_view idAt(Slot slot) const;
    std::string_view keyAt(Slot slot) const;
    // The place in taken_ of the slot's key, or nothing when it is packed.
    std::optional<size_t> takenAt(Slot slot) const;
    // Of each run of pairs of one id (the index sorted), only the last stays.
    void keepLastOfEachId();
    // The slot's pair leaves the table: a key of its own is let go now.
    void release(Slot slot);
    // Stores a pair of `from`, a long key of its own taken from it.
    Slot storeFrom(ApiKeyTable& from, Slot slot);
    // The index position of `id`'s pair, or of where it would go.
    size_t lowerBound(std::string_view id) const;

    std::vector<std::string> pieces_;
    std::vector<std::string> taken_;  // long keys handed over whole (empty once let go)
    std::vector<Slot> index_;         // ascending by id (once sealed)
};

// Reads the parser's events of a JSON object of strings (the key file), or of the object member
// `member` of the outermost object (a request's "keys"), the last of a repeated member,
// into a table. A value that is no string is noted by its kind, for a caller to read as the
// library would; a text that is no object leaves the table empty with `object` false.
class ApiKeyObjectReader : public JsonScalarKinds<ApiKeyObjectReader> {
  public:
    // Empty `member`: the outermost object is the table. `string_room`: when not 0, the most
    // bytes a string of the text can have (JsonInput::stringRoom), set aside in the parser's
    // text before each key is read, so a long key is read without copying itself as it grows
    // and is then taken into the table whole.
    explicit ApiKeyObjectReader(std::string member = "", size_t string_room = 0)
        : member_(std::move(member)), string_room_(string_room) {}

    bool string(string_t& value);
    bool start_object(std::size_t /*size*/) { return open(nlohmann::json::value_t::object); }
    bool start_array(std::size_t /*size*/) { return open(nlohmann::json::value_t::array); }
    bool key(string_t& name);
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const Exception& error) {
        throw error;
    }

    // What was read: the table sealed, whether the object was there, and the kind of each
    // id's value that is no string (an id whose last value is a string is not listed).
    struct Result {
        bool object = false;
        ApiKeyTable keys;
        std::map<std::string, nlohmann::json::value_t> not_strings;
    };
    Result take();

  private:
    bool tableDepth() const { return depth_ == (member_.empty() ? 1 : 2); }
    bool inTable() const { return member_.empty() || in_member_; }
    friend class JsonScalarKinds<ApiKeyObjectReader>;
    bool scalar(nlohmann::json::value_t kind);
    bool open(nlohmann::json::value_t kind);
    bool close();

    const std::string member_;
    const size_t string_room_;
    int depth_ = 0;            // containers open
    bool top_object_ = false;  // the text is an object
    bool in_member_ = false;   // the outermost object's current member is `member_`
    std::string current_;      // the id of the table's current member
    Result result_;
};

}  // namespace korvax::data
