// The one mask of what a request to a peer carries: each secret in every form a peer may quote
// it in, whole texts and texts that arrive in pieces alike.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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
            SecretMaskStream stream;
            std::string out;
            stream.write(secrets, text.data(), cut, out);
            stream.write(secrets, text.data() + cut, text.size() - cut, out);
            stream.finish(out);
            EXPECT_EQ(out, whole) << "cut at " << cut;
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
