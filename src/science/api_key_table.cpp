#include "science/api_key_table.h"

#include <algorithm>
#include <cstring>

#include "common/json_members.h"

namespace korvax::data {
namespace {

// A length before its text: 7-bit groups, lowest first, the high bit set on all but the last.
void appendLength(std::string& piece, size_t length) {
    do {
        const auto low = static_cast<unsigned char>(length & 0x7F);
        length >>= 7;
        piece.push_back(static_cast<char>(length != 0 ? (low | 0x80) : low));
    } while (length != 0);
}

size_t readLength(const std::string& piece, size_t& at) {
    size_t length = 0;
    for (int shift = 0;; shift += 7) {
        const auto byte = static_cast<unsigned char>(piece[at++]);
        length |= static_cast<size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) {
            return length;
        }
    }
}

constexpr size_t kMaxLengthBytes = 10;

}  // namespace

ApiKeyTable::ApiKeyTable(const std::map<std::string, std::string>& keys) {
    index_.reserve(keys.size());
    for (const auto& [id, key] : keys) {
        index_.push_back(store(id, key));
    }
}

ApiKeyTable::Slot ApiKeyTable::store(std::string_view id, std::string_view key) {
    return place(id, key.size() << 1, key);
}

ApiKeyTable::Slot ApiKeyTable::storeTaken(std::string_view id, std::string&& key) {
    // The parser's text may hold far more room than the key: that room is not kept.
    if (key.capacity() / 2 > key.size()) {
        key.shrink_to_fit();
    }
    taken_.push_back(std::move(key));
    return place(id, ((taken_.size() - 1) << 1) | 1, std::string_view());
}

ApiKeyTable::Slot ApiKeyTable::place(std::string_view id, size_t key_field,
                                     std::string_view key_bytes) {
    const size_t need = id.size() + key_bytes.size() + 2 * kMaxLengthBytes;
    if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < need) {
        pieces_.emplace_back();
        pieces_.back().reserve(std::max(need, kPieceBytes));
    }
    std::string& piece = pieces_.back();
    const Slot slot = (static_cast<Slot>(pieces_.size() - 1) << 32) | piece.size();
    appendLength(piece, id.size());
    appendLength(piece, key_field);
    piece.append(id.data(), id.size());
    piece.append(key_bytes.data(), key_bytes.size());
    return slot;
}

ApiKeyTable::Slot ApiKeyTable::storeFrom(ApiKeyTable& from, Slot slot) {
    if (const std::optional<size_t> taken = from.takenAt(slot)) {
        return storeTaken(from.idAt(slot), std::move(from.taken_[*taken]));
    }
    return store(from.idAt(slot), from.keyAt(slot));
}

std::string_view ApiKeyTable::idAt(Slot slot) const {
    const std::string& piece = pieces_[slot >> 32];
    size_t at = slot & 0xFFFFFFFFu;
    const size_t id_length = readLength(piece, at);
    readLength(piece, at);
    return std::string_view(piece.data() + at, id_length);
}

std::string_view ApiKeyTable::keyAt(Slot slot) const {
    const std::string& piece = pieces_[slot >> 32];
    size_t at = slot & 0xFFFFFFFFu;
    const size_t id_length = readLength(piece, at);
    const size_t key_field = readLength(piece, at);
    if ((key_field & 1) != 0) {
        return taken_[key_field >> 1];
    }
    return std::string_view(piece.data() + at + id_length, key_field >> 1);
}

std::optional<size_t> ApiKeyTable::takenAt(Slot slot) const {
    const std::string& piece = pieces_[slot >> 32];
    size_t at = slot & 0xFFFFFFFFu;
    readLength(piece, at);
    const size_t key_field = readLength(piece, at);
    if ((key_field & 1) == 0) {
        return std::nullopt;
    }
    return key_field >> 1;
}

void ApiKeyTable::release(Slot slot) {
    if (const std::optional<size_t> taken = takenAt(slot)) {
        std::string().swap(taken_[*taken]);
    }
}

size_t ApiKeyTable::lowerBound(std::string_view id) const {
    const auto found = std::lower_bound(
        index_.begin(), index_.end(), id,
        [this](Slot slot, std::string_view wanted) { return idAt(slot) < wanted; });
    return static_cast<size_t>(found - index_.begin());
}

std::optional<std::string_view> ApiKeyTable::find(std::string_view id) const {
    const size_t at = lowerBound(id);
    if (at == index_.size() || idAt(index_[at]) != id) {
        return std::nullopt;
    }
    return keyAt(index_[at]);
}

void ApiKeyTable::set(std::string_view id, std::string_view key) {
    const size_t at = lowerBound(id);
    const Slot slot = store(id, key);
    if (at < index_.size() && idAt(index_[at]) == id) {
        release(index_[at]);
        index_[at] = slot;  // the old pair's bytes stay unused in their piece
    } else {
        index_.insert(index_.begin() + static_cast<std::ptrdiff_t>(at), slot);
    }
}

void ApiKeyTable::append(std::string_view id, std::string_view key) {
    index_.push_back(store(id, key));
}

void ApiKeyTable::appendTaking(std::string_view id, std::string&& key) {
    if (key.size() <= kTakenKeyBytes) {
        append(id, std::string_view(key));
        return;
    }
    index_.push_back(storeTaken(id, std::move(key)));
}

void ApiKeyTable::seal() {
    // Slots grow in the order pairs were stored, so among equal ids the last stored is the
    // greatest slot: a stable sort keeps them in that order and the last of each run is kept.
    // Pairs read in order (as a file is written) need no sort, nor the sort's buffer.
    const auto before = [this](Slot a, Slot b) { return idAt(a) < idAt(b); };
    if (!std::is_sorted(index_.begin(), index_.end(), before)) {
        std::stable_sort(index_.begin(), index_.end(), before);
    }
    keepLastOfEachId();
}

void ApiKeyTable::keepLastOfEachId() {
    // In place: the index is never held twice.
    size_t kept = 0;
    for (size_t i = 0; i < index_.size(); ++i) {
        if (i + 1 < index_.size() && idAt(index_[i]) == idAt(index_[i + 1])) {
            release(index_[i]);
            continue;
        }
        index_[kept++] = index_[i];
    }
    index_.resize(kept);
}

void ApiKeyTable::merge(ApiKeyTable&& later) {
    if (later.empty()) {
        return;
    }
    if (empty()) {
        *this = std::move(later);
        return;
    }
    // Copy the smaller table's pairs into the larger one's pieces (long keys taken, not
    // copied); the larger one's index is changed in place, never held twice.
    const bool keep_this = size() >= later.size();
    ApiKeyTable& base = keep_this ? *this : later;
    ApiKeyTable& copied = keep_this ? later : *this;
    if (copied.size() <= kFewPairs) {
        // Each put where it belongs: no buffer of a merge.
        for (const Slot slot : copied.index_) {
            const size_t at = base.lowerBound(copied.idAt(slot));
            const bool held =
                at < base.index_.size() && base.idAt(base.index_[at]) == copied.idAt(slot);
            if (held && !keep_this) {
                continue;  // the kept table is the later one: its key stays
            }
            const Slot stored = base.storeFrom(copied, slot);
            if (held) {
                base.release(base.index_[at]);
                base.index_[at] = stored;
            } else {
                base.index_.insert(base.index_.begin() + static_cast<std::ptrdiff_t>(at), stored);
            }
        }
    } else {
        // The copied pairs rank after the kept ones when `later` is the one copied, before
        // them otherwise.
        const size_t middle = base.index_.size();
        base.index_.reserve(middle + copied.index_.size());
        for (const Slot slot : copied.index_) {
            base.index_.push_back(base.storeFrom(copied, slot));
        }
        // Each half is sorted: merged stably, equal ids then stand earlier half first.
        std::inplace_merge(
            base.index_.begin(), base.index_.begin() + static_cast<std::ptrdiff_t>(middle),
            base.index_.end(), [&base](Slot a, Slot b) { return base.idAt(a) < base.idAt(b); });
        size_t kept = 0;
        for (size_t i = 0; i < base.index_.size(); ++i) {
            const bool repeated = i + 1 < base.index_.size() &&
                                  base.idAt(base.index_[i]) == base.idAt(base.index_[i + 1]);
            if (!repeated) {
                base.index_[kept++] = base.index_[i];
                continue;
            }
            // A run of two: the first of the kept half, the second of the copied one.
            base.release(keep_this ? base.index_[i] : base.index_[i + 1]);
            base.index_[kept++] = keep_this ? base.index_[i + 1] : base.index_[i];
            ++i;
        }
        base.index_.resize(kept);
    }
    if (!keep_this) {
        *this = std::move(later);
    }
}

std::map<std::string, std::string> ApiKeyTable::toMap() const {
    std::map<std::string, std::string> keys;
    forEach([&keys](std::string_view id, std::string_view key) {
        keys.emplace_hint(keys.end(), id, key);
        return true;
    });
    return keys;
}

bool ApiKeyObjectReader::string(string_t& value) {
    if (depth_ == (member_.empty() ? 1 : 2) && inTable() && result_.object) {
        result_.keys.appendTaking(current_, std::move(value));
        result_.not_strings.erase(current_);
        return true;
    }
    return scalar(nlohmann::json::value_t::string);
}

bool ApiKeyObjectReader::key(string_t& name) {
    if (!member_.empty() && depth_ == 1 && top_object_) {
        in_member_ = name == member_;
        if (in_member_) {
            result_ = Result{};  // a repeated member starts again
        }
    } else if (tableDepth() && inTable() && result_.object) {
        current_ = name;
        // The key is read next into this text: with the room set aside now, a long one never
        // grows by copying itself (twice its length at once). Room never written costs nothing.
        JsonValueBuilder::giveRoom(name, string_room_);
    }
    return true;
}

bool ApiKeyObjectReader::scalar(nlohmann::json::value_t kind) {
    if (tableDepth() && inTable() && result_.object) {
        result_.not_strings[current_] = kind;
    }
    return true;
}

bool ApiKeyObjectReader::open(nlohmann::json::value_t kind) {
    const bool is_object = kind == nlohmann::json::value_t::object;
    if (depth_ == 0) {
        top_object_ = is_object;
        if (member_.empty()) {
            result_.object = is_object;
        }
    } else if (!member_.empty() && depth_ == 1 && in_member_) {
        result_.object = is_object;
    } else {
        scalar(kind);
    }
    ++depth_;
    return true;
}

bool ApiKeyObjectReader::close() {
    --depth_;
    return true;
}

ApiKeyObjectReader::Result ApiKeyObjectReader::take() {
    result_.keys.seal();
    if (!result_.not_strings.empty()) {
        result_.keys.dropIf([this](std::string_view id, std::string_view /*key*/) {
            return result_.not_strings.count(std::string(id)) > 0;
        });
    }
    return std::move(result_);
}

}  // namespace korvax::data
