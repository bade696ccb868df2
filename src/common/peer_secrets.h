#pragma once

// The secrets the daemon itself puts into a request to a peer (a science provider's key, the
// password and credential parameters of a configured URL, a forge's token) must never come back
// to a caller through that peer's reply: servers echo what they were asked ("Cannot GET
// /apod?api_key=K", "invalid token 'T'", a quoted Authorization header). Every transfer that
// carries one keeps them in a PeerSecrets, and every text of the reply that is passed on (the
// answer, an error, a log line) goes through its one mask, whatever the text's shape.
// Header-only, so any library of the project can use it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/percent_decoding.h"
#include "common/url_credentials.h"

namespace korvax::data {

namespace secrets_detail {

inline std::string base64(const std::string& bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (i < bytes.size()) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) {
            n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// `text` as it stands inside a JSON string, without the quotes: as this library writes it, with
// every character beyond ASCII written "\uXXXX" (as many servers write it), and with "/" written
// "\/" (as some do).
inline std::vector<std::string> jsonStringForms(const std::string& text) {
    using nlohmann::json;
    std::vector<std::string> forms;
    for (const bool ascii : {false, true}) {
        std::string quoted = json(text).dump(-1, ' ', ascii, json::error_handler_t::replace);
        forms.push_back(quoted.substr(1, quoted.size() - 2));
    }
    std::string slashed;
    for (const char c : forms.back()) {
        slashed += c == '/' ? std::string("\\/") : std::string(1, c);
    }
    forms.push_back(std::move(slashed));
    return forms;
}

// Finds every occurrence of a set of byte strings in one pass (Aho-Corasick): a step per byte
// read, amortised constant, whatever the text and the strings hold.
class SecretMatcher {
  public:
    SecretMatcher() { clear(); }

    void clear() {
        nodes_.assign(1, Node{});
        root_.fill(0);
    }

    // Builds the automaton of `patterns` (none empty).
    void build(const std::set<std::string>& patterns) {
        clear();
        for (const std::string& pattern : patterns) {
            uint32_t node = 0;
            for (const char ch : pattern) {
                const auto c = static_cast<unsigned char>(ch);
                uint32_t next = child(node, c);
                if (next == 0) {
                    next = static_cast<uint32_t>(nodes_.size());
                    nodes_.push_back(Node{});
                    nodes_.back().depth = nodes_[node].depth + 1;
                    nodes_[node].children.emplace_back(c, next);
                }
                node = next;
            }
            nodes_[node].match = nodes_[node].depth;
        }
        for (const auto& [c, node] : nodes_[0].children) {
            root_[c] = node;
        }
        // Breadth first, so every failure link points at a node already linked (the root's
        // children fail to the root).
        std::deque<uint32_t> queue;
        for (const auto& [c, node] : nodes_[0].children) {
            queue.push_back(node);
        }
        while (!queue.empty()) {
            const uint32_t node = queue.front();
            queue.pop_front();
            for (const auto& [c, next] : nodes_[node].children) {
                nodes_[next].fail = step(nodes_[node].fail, c);
                if (nodes_[next].match == 0) {
                    nodes_[next].match = nodes_[nodes_[next].fail].match;
                }
                queue.push_back(next);
            }
        }
    }

    // The state after reading `c` in `state` (0 is the start).
    uint32_t step(uint32_t state, unsigned char c) const {
        while (state != 0) {
            if (const uint32_t next = child(state, c); next != 0) {
                return next;
            }
            state = nodes_[state].fail;
        }
        return root_[c];
    }
    // Bytes of the longest pattern ending where `state` was reached; 0 when none ends there.
    uint32_t matchLength(uint32_t state) const { return nodes_[state].match; }
    // Bytes read last that may still begin a pattern: they cannot be settled yet.
    uint32_t depth(uint32_t state) const { return nodes_[state].depth; }

  private:
    struct Node {
        std::vector<std::pair<unsigned char, uint32_t>> children;
        uint32_t fail = 0;
        uint32_t depth = 0;
        uint32_t match = 0;
    };

    uint32_t child(uint32_t node, unsigned char c) const {
        for (const auto& [byte, next] : nodes_[node].children) {
            if (byte == c) {
                return next;
            }
        }
        return 0;
    }

    std::vector<Node> nodes_;
    std::array<uint32_t, 256> root_{};  // the root's transitions, read for most bytes
};

}  // namespace secrets_detail

class SecretMaskStream;

// The secrets one request to a peer carries, each in every form a peer may quote it in: as
// sent, percent-encoded (either case of hexadecimal digits), inside a JSON string, and for URL
// credentials as written, decoded and in the HTTP Basic form libcurl sends them. Built before
// the transfer, then only read: safe to share between threads once built.
class PeerSecrets {
  public:
    // Adds `secret` (a key, a token); an empty one names nothing and is left out.
    void add(const std::string& secret) {
        addForms(secret);
        rebuild();
    }

    // Adds the credentials `url` carries: the password of its user information (the user name
    // where it has no password: then it is the token), the Basic form of both, and the value of
    // every credential parameter of its query and fragment (credentialParameters), as written
    // and percent-decoded.
    void addUrl(const std::string& url) {
        size_t begin = 0;
        size_t at = 0;
        if (findMaskedUserInfo(url, &begin, &at)) {
            const std::string info = url.substr(begin, at - begin);
            const size_t colon = info.find(':');
            const std::string user = info.substr(0, colon);
            const std::string password =
                colon == std::string::npos ? std::string() : info.substr(colon + 1);
            const std::string& secret = password.empty() ? user : password;
            addForms(secret);
            addForms(percentDecodeOnce(secret));
            addBasicForms(user, password);
            addBasicForms(percentDecodeOnce(user), percentDecodeOnce(password));
        }
        for (const UrlParameter& parameter : credentialParameters(url)) {
            const std::string value = url.substr(parameter.value, parameter.end - parameter.value);
            addForms(value);
            addForms(percentDecodeOnce(value));
        }
        rebuild();
    }

    // Adds a user's password (or a token standing as one) sent as HTTP Basic credentials.
    void addBasicCredentials(const std::string& user, const std::string& password) {
        addForms(password);
        addBasicForms(user, password);
        rebuild();
    }

    bool empty() const { return forms_.empty(); }

    // `text` with every run of bytes that belongs to an occurrence of a secret, in any of its
    // forms, replaced by one kMaskedCredentials; every other byte kept. Linear in the text.
    inline std::string mask(std::string_view text) const;

    // `document` with every text in it (member names and string values, however deep) masked
    // as mask masks a text; numbers and structure as they were. For a reply the daemon parsed
    // as sent, for its own use, and then shows: a secret that happens to stand inside a number
    // ("1234" in 0.0123456) or a name ("admin" in "admin-node") spoils nothing the daemon reads.
    // Recurses as deep as the document nests: for documents read through the bounded parser.
    // Without secrets the document is handed back as it came, not copied.
    inline nlohmann::json maskTexts(nlohmann::json document) const;

  private:
    friend class SecretMaskStream;

    void addForms(const std::string& secret) {
        if (secret.empty()) {
            return;
        }
        forms_.insert(secret);
        forms_.insert(percentEncodeUrlBytes(secret));
        forms_.insert(percentEncodeUrlBytes(secret, false, kLowerHexDigits));
        for (std::string& form : secrets_detail::jsonStringForms(secret)) {
            forms_.insert(std::move(form));
        }
    }

    void addBasicForms(const std::string& user, const std::string& password) {
        if (!user.empty() || !password.empty()) {
            forms_.insert(secrets_detail::base64(user + ":" + password));
        }
    }

    void rebuild() {
        forms_.erase("");
        matcher_.build(forms_);
    }

    std::set<std::string> forms_;
    secrets_detail::SecretMatcher matcher_;
};

// Masks a text that arrives in pieces (a reply as libcurl hands it over) as PeerSecrets::mask
// masks it whole: a secret split between pieces is found all the same. Bytes that may still
// begin a secret are held back (at most as many as the longest form of a secret, plus a
// kFlushBytes run) until the next piece or finish() settles them, so the memory held stays
// bounded however long the text. One stream per text; not shared between threads.
class SecretMaskStream {
  public:
    // Settled bytes gathered before they are written out, so a long text costs few moves.
    static constexpr size_t kFlushBytes = 4096;

    // Appends the masked form of `size` more bytes of the text to `out`, as far as it is
    // settled.
    void write(const PeerSecrets& secrets, const char* data, size_t size, std::string& out) {
        const secrets_detail::SecretMatcher& matcher = secrets.matcher_;
        for (size_t i = 0; i < size; ++i) {
            pending_ += data[i];
            state_ = matcher.step(state_, static_cast<unsigned char>(data[i]));
            ++position_;
            if (const uint32_t length = matcher.matchLength(state_); length != 0) {
                uint64_t begin = position_ - length;
                uint64_t end = position_;
                while (!masked_.empty() && masked_.back().second >= begin) {
                    begin = std::min(begin, masked_.back().first);
                    end = std::max(end, masked_.back().second);
                    masked_.pop_back();
                }
                masked_.emplace_back(begin, end);
            }
            const uint64_t settled = position_ - matcher.depth(state_);
            if (settled - pending_start_ >= kFlushBytes) {
                emit(settled, out);
            }
        }
        emit(position_ - matcher.depth(state_), out);
    }

    // Appends the rest of the text to `out`, masked; the stream then starts a new text.
    void finish(std::string& out) {
        emit(position_, out);
        reset();
    }

    // Forgets what was written: the stream starts a new text.
    void reset() { *this = SecretMaskStream{}; }

    // Bytes written and held back, not yet settled.
    size_t heldBytes() const { return pending_.size(); }

  private:
    // Writes out the held bytes before `upto` (a position of the whole text).
    void emit(uint64_t upto, std::string& out) {
        if (upto <= pending_start_) {
            return;
        }
        uint64_t at = pending_start_;
        while (at < upto) {
            if (!masked_.empty() && masked_.front().first <= at) {
                if (!in_mask_) {
                    out += kMaskedCredentials;
                    in_mask_ = true;
                }
                if (masked_.front().second <= upto) {
                    at = masked_.front().second;
                    masked_.pop_front();
                } else {
                    at = upto;
                    masked_.front().first = upto;
                }
            } else {
                const uint64_t end = masked_.empty() ? upto : std::min(upto, masked_.front().first);
                out.append(pending_, static_cast<size_t>(at - pending_start_),
                           static_cast<size_t>(end - at));
                in_mask_ = false;
                at = end;
            }
        }
        pending_.erase(0, static_cast<size_t>(upto - pending_start_));
        pending_start_ = upto;
    }

    uint32_t state_ = 0;          // of the matcher, after the last byte written
    uint64_t position_ = 0;       // bytes of the text written so far
    uint64_t pending_start_ = 0;  // position of pending_'s first byte
    std::string pending_;         // bytes written but not yet settled
    // Runs of the text that belong to a secret, [first, second), in order, none touching.
    std::deque<std::pair<uint64_t, uint64_t>> masked_;
    bool in_mask_ = false;  // the last byte given out was masked: a masked run goes on
};

inline std::string PeerSecrets::mask(std::string_view text) const {
    if (empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    SecretMaskStream stream;
    stream.write(*this, text.data(), text.size(), out);
    stream.finish(out);
    return out;
}

inline nlohmann::json PeerSecrets::maskTexts(nlohmann::json document) const {
    if (empty()) {
        return document;
    }
    if (document.is_string()) {
        std::string& text = document.get_ref<std::string&>();
        text = mask(text);
    } else if (document.is_array()) {
        for (nlohmann::json& element : document) {
            element = maskTexts(std::move(element));
        }
    } else if (document.is_object()) {
        nlohmann::json masked = nlohmann::json::object();
        for (auto& [name, value] : document.items()) {
            masked[mask(name)] = maskTexts(std::move(value));
        }
        return masked;
    }
    return document;
}

}  // namespace korvax::data
