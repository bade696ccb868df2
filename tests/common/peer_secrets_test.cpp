// The one mask of what a request to a peer carries: each secret in every form a peer may quote
// it in, whole texts and texts that arrive in pieces alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/peer_secrets.h"

namespace korvax::data {
namespace {

struct Secrets {
    std::vector<std::string> keys;
    std::vector<std::string> urls;
};

PeerSecrets secretsOf(const Secrets& given) {
    PeerSecrets secrets;
    for (const std::string& key : given.keys) {
        secrets.add(key);
    }
    for (const std::string& url : given.urls) {
        secrets.addUrl(url);
    }
    return secrets;
}

// `text` with each run of the bytes `covered` marks replaced by one "***".
std::string shownCovered(const std::string& text, const std::vector<bool>& covered) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!covered[i]) {
            out += text[i];
        } else if (i == 0 || !covered[i - 1]) {
            out += "***";
        }
    }
    return out;
}

// `text` masked by a stream that is given it in two pieces, cut at `cut`.
std::string maskedInTwoPieces(const PeerSecrets& secrets, const std::string& text, size_t cut) {
    SecretMaskStream stream;
    std::string out;
    stream.write(secrets, text.data(), cut, out);
    stream.write(secrets, text.data() + cut, text.size() - cut, out);
    stream.finish(out);
    return out;
}

// Every secret, in every form a peer may quote it in, wherever it stands in the text.
TEST(PeerSecrets, EveryFormOfEverySecretIsMaskedWhereverItStands) {
    struct Case {
        Secrets secrets;
        std::string text;
        std::string shown;
    };
    const Secrets nasa{{"NASAKEYSECRET"}, {}};
    const Secrets embedder{{}, {"http://user:SECRETPW@127.0.0.1:1/v1?token=QTOKEN&model=m"}};
    const std::vector<Case> cases = {
        {nasa, R"({"ok":true,"path":"/planetary/apod?api_key=NASAKEYSECRET"})",
         R"({"ok":true,"path":"/planetary/apod?api_key=***"})"},
        {nasa, "Cannot GET /planetary/apod?api_key=NASAKEYSECRET",
         "Cannot GET /planetary/apod?api_key=***"},
        {nasa, "key NASAKEYSECRET, again:NASAKEYSECRET.", "key ***, again:***."},
        {nasa, "NASAKEYSECRE T", "NASAKEYSECRE T"},
        {embedder, "invalid token 'QTOKEN' for user SECRETPW", "invalid token '***' for user ***"},
        {embedder, "Authorization: Basic dXNlcjpTRUNSRVRQVw==", "Authorization: Basic ***"},
        {embedder, "model m for user", "model m for user"},  // names and other values stay
        // Encoded as a URL (either case of digits), decoded, inside JSON strings.
        {{{"k y/é"}, {}}, "a=k%20y%2F%C3%A9 b=k%20y%2f%c3%a9", "a=*** b=***"},
        {{{"k y/é"}, {}}, R"(["k y/\u00e9","k y\/\u00e9","k y/é"])", R"(["***","***","***"])"},
        {{{"q\"t"}, {}}, R"({"e":"q\"t"})", R"({"e":"***"})"},
        {{{}, {"https://u:p%40ss@h/"}}, "p@ss p%40ss", "*** ***"},
        {{{}, {"https://u:p%40ss@h/"}}, "Basic dTpwQHNz", "Basic ***"},  // base64("u:p@ss")
        // A token standing as the user of a URL without a password.
        {{{}, {"https://TOK123@forge.example/r.git"}},
         "bad credentials TOK123",
         "bad credentials ***"},
        {{{}, {"http://h/x#access_token=FRAG9"}}, "seen FRAG9", "seen ***"},
        // Overlapping and touching occurrences make one masked run.
        {{{"abc", "bcd"}, {}}, "xabcdx", "x***x"},
        {{{"abc"}, {}}, "abcabc-abc", "***-***"},
        {{{"aab"}, {}}, "aaab", "a***"},
        {{{"abc"}, {}}, "", ""},
        {{}, "NASAKEYSECRET", "NASAKEYSECRET"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(secretsOf(c.secrets).mask(c.text), c.shown);
    }
}

// A client reading a passed-on text decodes JSON escapes and percent-encoding: each character
// of a secret may be written as itself, "%XX" or "\uXXXX" (digits of either case), or a short
// JSON escape, mixed freely within one occurrence; all are masked, and near misses are not.
TEST(PeerSecrets, EverySpellingOfASecretIsMaskedCharacterByCharacter) {
    struct Case {
        std::string secret;
        std::string text;
        std::string shown;
    };
    const std::string key = "Zm9vYmFy+K3y/Q==";
    const std::string go = "GOKEY&<s>";
    const std::vector<Case> cases = {
        {key, R"("Bearer Zm9vYmFy\u002BK3y\/Q==")", R"("Bearer ***")"},
        {key, R"("Zm9vYmFy\u002bK3y/Q\u003D\u003d")", R"("***")"},
        {key, "api_key=Zm9vYmFy%2BK3y%2FQ%3D%3D", "api_key=***"},
        {go, R"({"k":"GOKEY\u0026\u003cs\u003e"})", R"({"k":"***"})"},
        {go, R"(\u0047\u004F\u004b\u0045\u0059\u0026\u003C\u0073\u003E)", "***"},
        {go, "%47%4F%4b%45%59%26%3C%73%3e!", "***!"},
        {go, R"(G%4F\u004bEY%26<s\u003e)", "***"},
        {go, R"(GOKEY\u0026<t>)", R"(GOKEY\u0026<t>)"},  // a different last characters
        {go, R"(GOKEY\u0026%3)", R"(GOKEY\u0026%3)"},    // cut short
        {go, R"(GOKEY\u002<s>)", R"(GOKEY\u002<s>)"},    // a broken escape
        {go, R"(GOKEY\U0026<s>)", R"(GOKEY\U0026<s>)"},  // JSON knows no "\U"
        {"PW&<x>", R"({"detail":"bad password PW\u0026\u003cx\u003e"})",
         R"({"detail":"bad password ***"})"},
        // Characters beyond ASCII: escaped whole, percent-encoded byte by byte, a pair of
        // escapes beyond U+FFFF.
        {"k\xC3\xA9\xF0\x9F\x98\x80", R"(k\u00E9\ud83d\uDE00)", "***"},
        {"k\xC3\xA9\xF0\x9F\x98\x80", "k%C3%a9%F0%9F%98%80", "***"},
        {"k\xC3\xA9\xF0\x9F\x98\x80", R"(k\u00E9\ud83d)", R"(k\u00E9\ud83d)"},
        {"a\\b\"c\n", R"(a\\b\"c\n)", "***"},
        {"100%", "100%25 100%", "*** ***"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        PeerSecrets secrets;
        secrets.add(c.secret);
        EXPECT_EQ(secrets.mask(c.text), c.shown);
        for (size_t cut = 0; cut <= c.text.size(); ++cut) {
            EXPECT_EQ(maskedInTwoPieces(secrets, c.text, cut), c.shown) << "cut at " << cut;
        }
    }
}

// Masking a parsed reply never changes a number or the structure the client reads it by, and a
// short secret spoils only the texts that hold it; a URL or a parser's message of the daemon's
// own keeps its host, port and wording.
TEST(PeerSecrets, MaskingKeepsNumbersStructureAndTheDaemonsOwnText) {
    using nlohmann::json;
    struct Case {
        std::vector<std::string> keys;
        json reply;
        json shown;
    };
    const json embedding = json::parse(R"({"embedding":[0.1,0.2,0.3,0.4,0.5],"id":5})");
    const std::vector<Case> cases = {
        {{"5"}, embedding, embedding},
        {{"e"}, embedding, embedding},
        {{"e", "5"},
         json::parse(R"({"detail":"e5 here","n":[1e5,"5"]})"),
         json::parse(R"({"detail":"*** h***r***","n":[1e5,"***"]})")},
        // Names hold a long secret only when the peer put it there.
        {{"Zm9vYmFy+K3y/Q==", "e"},
         json::parse(R"({"Zm9vYmFy+K3y/Q==":{"echo":"Bearer Zm9vYmFy+K3y/Q=="}})"),
         json::parse(R"({"***":{"echo":"B***ar***r ***"}})")},
        {{"K3y"},
         json::parse(R"([true,null,{"K3y":"K3y"}])"),
         json::parse(R"([true,null,{"K3y":"***"}])")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        PeerSecrets secrets;
        for (const std::string& key : c.keys) {
            secrets.add(key);
        }
        json document = c.reply;
        EXPECT_EQ(secrets.maskTextsInPlace(document), c.reply != c.shown);
        EXPECT_EQ(document, c.shown);
        EXPECT_EQ(secrets.maskTexts(c.reply), c.shown);
    }
    PeerSecrets short_key;
    short_key.add("5");
    short_key.addUrl("http://u:1@127.0.0.1:5575/api/embeddings?appid=x");
    EXPECT_EQ(short_key.shownUrl("http://u:1@127.0.0.1:5575/a?api_key=5&limit=15&k=5#t=1"),
              "http://***@127.0.0.1:5575/a?api_key=***&limit=15&k=***#t=***");
    EXPECT_EQ(short_key.maskParseError("[json.exception.parse_error.101] parse error at line 1, "
                                       "column 5: syntax error; last read: '5x'"),
              "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error; "
              "last read: '***x'");
}

// What PeerSecrets::mask gives, worked out the slow way: every byte inside an occurrence of a
// secret belongs to a masked run, and each run becomes one "***".
std::string maskedByHand(const std::vector<std::string>& secrets, const std::string& text) {
    std::vector<bool> covered(text.size(), false);
    for (const std::string& secret : secrets) {
        for (size_t at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + 1)) {
            for (size_t i = at; i < at + secret.size(); ++i) {
                covered[i] = true;
            }
        }
    }
    return shownCovered(text, covered);
}

// A reply that arrives in pieces is masked as the whole would be, wherever the pieces split a
// secret, and as the slow reckoning says.
TEST(PeerSecrets, ASecretSplitBetweenPiecesIsMaskedAllTheSame) {
    const std::vector<std::string> keys = {"SECRETKEY", "KEYS", "zzz"};
    PeerSecrets secrets;
    for (const std::string& key : keys) {
        secrets.add(key);
    }
    const std::vector<std::string> texts = {
        "xxSECRETKEYyy",    "SECRETKEYSECRETKEY", "SECRETSECRETKEYS", "SECRETKE",
        "zzzz SECRETKEYS!", "no secret here",     "KEYSECRETKEYzz"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        const std::string whole = secrets.mask(text);
        EXPECT_EQ(whole, maskedByHand(keys, text));
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            EXPECT_EQ(maskedInTwoPieces(secrets, text, cut), whole) << "cut at " << cut;
        }
        SecretMaskStream bytewise;
        std::string out;
        for (const char c : text) {
            bytewise.write(secrets, &c, 1, out);
        }
        bytewise.finish(out);
        EXPECT_EQ(out, whole);
    }
}

// The ends of every spelling of `secret` from `at` of `text`, worked out the slow way: each
// byte as itself, "%XX", or a JSON escape ("\n", "\/", "\uXXXX" for the whole character, a
// pair beyond U+FFFF).
void spellingEnds(const std::string& secret, size_t i, const std::string& text, size_t at,
                  std::vector<size_t>& ends) {
    if (i == secret.size()) {
        ends.push_back(at);
        return;
    }
    const auto b = static_cast<unsigned char>(secret[i]);
    const auto hexAt = [&](size_t p, unsigned value) {
        return p < text.size() && hexDigitValue(text[p]) == static_cast<int>(value);
    };
    if (at < text.size() && static_cast<unsigned char>(text[at]) == b) {
        spellingEnds(secret, i + 1, text, at + 1, ends);
    }
    if (at < text.size() && text[at] == '%' && hexAt(at + 1, b >> 4) && hexAt(at + 2, b & 15)) {
        spellingEnds(secret, i + 1, text, at + 3, ends);
    }
    const std::map<char, char> short_escapes = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},
                                                {'b', '\b'}, {'f', '\f'},  {'n', '\n'},
                                                {'r', '\r'}, {'t', '\t'}};
    if (at + 1 < text.size() && text[at] == '\\') {
        const auto found = short_escapes.find(text[at + 1]);
        if (found != short_escapes.end() && found->second == secret[i]) {
            spellingEnds(secret, i + 1, text, at + 2, ends);
        }
    }
    // "\uXXXX" of the character that begins at i: its code units as the JSON writer escapes
    // them (all secrets here are well-formed UTF-8).
    const size_t length = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
    if (length == 0) {
        return;
    }
    std::vector<unsigned> units;
    if (length == 1) {
        units.push_back(b);
    } else {
        const std::string escaped = nlohmann::json(secret.substr(i, length)).dump(-1, ' ', true);
        for (size_t e = 1; e + 6 < escaped.size(); e += 6) {
            units.push_back(
                static_cast<unsigned>(std::stoul(escaped.substr(e + 2, 4), nullptr, 16)));
        }
    }
    size_t p = at;
    for (const unsigned unit : units) {
        if (p + 6 > text.size() || text.compare(p, 2, "\\u") != 0) {
            return;
        }
        for (size_t d = 0; d < 4; ++d) {
            if (!hexAt(p + 2 + d, (unit >> (12 - 4 * d)) & 15)) {
                return;
            }
        }
        p += 6;
    }
    spellingEnds(secret, i + length, text, p, ends);
}

// Texts made of secrets in random spellings, near misses and stray escapes are masked as the
// slow reckoning says, whole and in pieces.
TEST(PeerSecrets, RandomSpellingsAreMaskedAsTheSlowReckoningSays) {
    const std::vector<std::string> secrets = {"GO&<k>", "a/\"\\\n", "x\xC3\xA9\xF0\x9F\x98\x80",
                                              "%41"};
    PeerSecrets all;
    for (const std::string& secret : secrets) {
        all.add(secret);
    }
    std::mt19937 random(85);
    const auto spell = [&](const std::string& secret) {
        std::string out;
        for (size_t i = 0; i < secret.size(); ++i) {
            const auto b = static_cast<unsigned char>(secret[i]);
            char hex[16];
            switch (random() % 3) {
                case 0:
                    out += secret[i];
                    break;
                case 1:
                    std::snprintf(hex, sizeof hex, random() % 2 ? "%%%02X" : "%%%02x", b);
                    out += hex;
                    break;
                default:
                    if (b < 0x80) {
                        std::snprintf(hex, sizeof hex, random() % 2 ? "\\u%04X" : "\\u%04x", b);
                        out += hex;
                    } else {
                        out += secret[i];
                    }
            }
        }
        return out;
    };
    const std::vector<std::string> noise = {"%",  "\\", "\\u",  "\\u00",   "%4", "a",   "G",
                                            "O&", "x",  "\xC3", "\\uD83D", " ",  "%25", "\\u0025"};
    for (int round = 0; round < 400; ++round) {
        std::string text;
        for (int part = 0; part < 8; ++part) {
            const std::string& secret = secrets[random() % secrets.size()];
            if (random() % 3 == 0) {
                const std::string spelled = spell(secret);
                text += spelled.substr(0, random() % 2 ? spelled.size() : spelled.size() / 2);
            } else {
                text += noise[random() % noise.size()];
            }
        }
        std::vector<bool> covered(text.size(), false);
        for (const std::string& secret : secrets) {
            for (size_t at = 0; at < text.size(); ++at) {
                std::vector<size_t> ends;
                spellingEnds(secret, 0, text, at, ends);
                for (const size_t end : ends) {
                    std::fill(covered.begin() + static_cast<long>(at),
                              covered.begin() + static_cast<long>(end), true);
                }
            }
        }
        const std::string expected = shownCovered(text, covered);
        SCOPED_TRACE(text);
        ASSERT_EQ(all.mask(text), expected);
        const size_t cut = random() % (text.size() + 1);
        ASSERT_EQ(maskedInTwoPieces(all, text, cut), expected) << "cut at " << cut;
    }
}

// A long reply is masked in one pass and holds back no more than the longest form of a secret
// and one flush run, whatever it holds: a text that keeps nearly matching a long secret, and one
// made of secrets end to end.
TEST(PeerSecrets, ALongReplyIsHeldBackOnlyAsFarAsASecretReaches) {
    const std::string long_secret = std::string(1000, 'a') + "b";
    PeerSecrets secrets;
    secrets.add(long_secret);
    secrets.add("TOKEN");
    const size_t bound = long_secret.size() * 3 + SecretMaskStream::kFlushBytes;
    const std::string near_misses(64 * 1024, 'a');
    const std::string chunk_of_tokens = [] {
        std::string text;
        for (int i = 0; i < 4096; ++i) {
            text += "TOKEN";
        }
        return text;
    }();
    const size_t pieces = 128;  // 8 MiB of near misses
    for (const std::string& piece : {near_misses, chunk_of_tokens}) {
        SecretMaskStream stream;
        std::string out;
        size_t most_held = 0;
        for (size_t i = 0; i < pieces; ++i) {
            stream.write(secrets, piece.data(), piece.size(), out);
            most_held = std::max(most_held, stream.heldBytes());
        }
        stream.finish(out);
        EXPECT_LE(most_held, bound);
        if (piece == near_misses) {
            EXPECT_EQ(out.size(), piece.size() * pieces);
            EXPECT_EQ(out.find_first_not_of('a'), std::string::npos);
        } else {
            EXPECT_EQ(out, "***");  // one run of secrets end to end
        }
    }
}

}  // namespace
}  // namespace korvax::data
