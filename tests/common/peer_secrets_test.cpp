// The one mask of what a request to a peer carries: each secret in every form a peer may quote
// it in, whole texts and texts that arrive in pieces alike.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/html_named_references.h"
#include "common/memory_account.h"
#include "common/memory_throw_suspended.h"
#include "common/peer_secrets.h"
#include "kq_test/capped_limit.h"
#include "kq_test/colliding_names.h"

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

// A client reading a passed-on text decodes JSON escapes, percent-encoding (also twice), HTML
// character references and "+" for a space, and reads bytes that are not UTF-8 as the U+FFFD
// the daemon writes for them: each character of a secret may be written as itself or in any of
// these forms (digits of either case), mixed freely within one occurrence; all are masked,
// whole and cut across reads, and near misses are not.
TEST(PeerSecrets, EverySpellingOfASecretIsMaskedCharacterByCharacter) {
    struct Case {
        std::string secret;
        std::string text;
        std::string shown;
    };
    const std::string key = "Zm9vYmFy+K3y/Q==";
    const std::string go = "GOKEY&<s>";
    const std::string q = "Qz7Wx9pLm";
    const std::string replaced =
        "ab\xEF\xBF\xBD"
        "cdEFGH";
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
        // HTML character references, decimal, hexadecimal and named, as an error page quotes.
        {q, "&#81;&#122;&#x37;&#X57;x9pLm", "***"},
        {q, "<b>&#0081;z7Wx9pLm</b>", "<b>***</b>"},
        {"ab\"cd&kl", "x=ab&quot;cd&amp;kl", "x=***"},
        {"<a'b>", "&lt;a&apos;b&gt;", "***"},
        // As HTML's tokenizer reads them: numeric ones without ";" and with any number of
        // leading zeros, every name of its table (in either case where it has both, the
        // longest that matches, the old ones also without ";").
        {q, "&#81&#122&#55&#87&#120&#57&#112&#76&#109", "***"},
        {q, "&#x51&#x7a&#x37&#x57&#x78&#x39&#x70&#x4c&#x6D", "***"},
        {q, "&#81z7Wx9pLm", "***"},
        {q, "&#000000081;z7Wx9pLm", "***"},
        // Zeros past the first 64 bytes of a reference are given out as they come.
        {q, "&#" + std::string(70, '0') + "81z7Wx9pLm", "&#" + std::string(62, '0') + "***"},
        {"k\xF0\x9F\x98\x80", "k&#000128512;", "***"},
        {"k\xE2\x82\xAC", "k&#128;", "***"},  // 0x80-0x9F as windows-1252 reads them
        {"k\xEF\xBF\xBD", "k&#0; k&#x110000; k&#xD800;", "*** *** ***"},
        {"ab\"cd&kl", "ab&quotcd&amp;kl", "***"},
        {"ab\"cd&kl<>", "ab&QUOT;cd&AMP;kl&LT;&GT;", "***"},
        {"ab\"cd&kl<>", "ab&QUOTcd&AMPkl&LT&GT", "***"},
        {"ab\"cd&kl<>", "ab&quotcd&ampkl&lt&gt", "***"},
        {"/%+#;\\", "&sol;&percnt;&plus;&num;&semi;&bsol;", "***"},
        {"cl\xC3\xA9-Wx9pLm", "cl&eacute;-Wx9pLm cl&eacute-Wx9pLm cl&#xE9;&#x2D;Wx9pLm",
         "*** *** ***"},
        {"\xE2\x89\x82\xCC\xB8x", "&NotEqualTilde;x", "***"},  // two code points
        {"\xC2\xAC"
         "it;",
         "&notit;", "***"},                       // "&not" is the longest name that matches
        {q, "&#x51 z7Wx9pLm", "&#x51 z7Wx9pLm"},  // a blank after the reference
        {q, "&#&#81;z7Wx9pLm", "&#***"},
        {"ab<cd", "ab&ltxcd", "ab&ltxcd"},                         // "<x" read
        {"clé-Wx9pLm", "cl&eacutx;-Wx9pLm", "cl&eacutx;-Wx9pLm"},  // "éx;" read
        {"/x", "&solx", "&solx"},    // only the old names are read without ";"
        {"&x", "&Amp;x", "&Amp;x"},  // nor in a case the table does not hold
        // "+" for a space, as a form writes it.
        {"Qz7 Wx9p Lm", "Qz7+Wx9p+Lm", "***"},
        {"Qz7 Wx9p Lm", "q=Qz7+Wx9p%20Lm&", "q=***&"},
        {"a+b", "a+b a%2Bb", "*** ***"},
        {"Qz7 Wx9p Lm", "Qz7+Wx9p-Lm", "Qz7+Wx9p-Lm"},
        // Encoded twice: "%" written "%25" or "\u0025" before the escape, or every byte of the
        // first encoding encoded again.
        {q, "%2551%257A%2537Wx9pLm", "***"},
        {q, R"('\u002551\u00257A7Wx9pLm')", "'***'"},
        {q, "%25%35%31z7Wx9pLm", "***"},
        {"%41", "%2541", "***"},  // a secret that holds a "%", encoded once
        {q, "%255z7Wx9pLm", "%255z7Wx9pLm"},
        {q, "%2551%257", "%2551%257"},
        // Two layers of any of these, in any order: "+" read as a space under another
        // layer, a reference under another layer, an escape under a reference.
        {"Qz7 Wx9p Lm", "Qz7%2BWx9p%2BLm", "***"},
        {"Qz7 Wx9p Lm", "%2551%257A%2537%2BWx9p%2BLm", "***"},
        {"Qz7 Wx9p Lm", "Qz7&plus;Wx9p&#43;Lm", "***"},
        {q, R"(\u0026#81;z7Wx9pLm)", "***"},
        {q, "%26%2381%3Bz7Wx9pLm", "***"},
        {q, "%26%2381z7Wx9pLm", "***"},
        {q, "&amp;#81;z7Wx9pLm &amp;#x51z7Wx9pLm", "*** ***"},
        {q, "&amp;#0000000081z7Wx9pLm", "***"},
        {"ab\"cd&kl", "ab&amp;quot;cd%26amp;kl", "***"},
        {q, "&#92;u0051z7Wx9pLm &#x25;51z7Wx9pLm", "*** ***"},
        {q, R"(&#92;u0051\u0025%37A7Wx9pLm)", "***"},
        {"Qz7 Wx9p Lm", "Qz7%2BWx9p%2CLm", "Qz7%2BWx9p%2CLm"},
        // JSON's grammar reads "\\" as one escape whatever the layer over it made of what
        // follows: "\\" then "\u0057" once an HTML or percent layer wrote its backslash.
        {"Qz7\\Wx9pLm", R"(x Qz7\\&bsol;u0057x9pLm y)", "x *** y"},
        {"Qz7\\Wx9pLm", R"(x Qz7\\%5Cu0057x9pLm y)", "x *** y"},
        {"Qz7\\Wx9pLm", R"(x Qz7\\%5cu0057x9pLm y)", "x *** y"},
        {"Qz7\\Wx9pLm", R"(Qz7\u005C&#92;u0057x9pLm)", "***"},
        {"Qz7\\Wx9 pLm", R"(Qz7\\%5Cu0057x9+pLm)", "***"},
        {"Qz7\\Wx9pLm", R"(Qz7\\\u0057x9pLm Qz7&#92;&#92;&#92;u0057x9pLm)", "*** ***"},
        {"Qz7/Wx9pLm", R"(Qz7\/&bsol;u0057x9pLm)", "***"},
        {"Qz7\"Wx9pLm", R"(Qz7\"&bsol;u0057x9pLm)", "***"},
        {"Qz7\\Wx9pLm", R"(Qz7\\&bsol;u0058x9pLm)", R"(Qz7\\&bsol;u0058x9pLm)"},
        {q, "&amp;#81 z7Wx9pLm", "&amp;#81 z7Wx9pLm"},
        {q, "%26%2382%3Bz7Wx9pLm", "%26%2382%3Bz7Wx9pLm"},
        // Bytes that are not UTF-8, as the daemon writes them out: U+FFFD.
        {replaced,
         "ab\xFF"
         "cdEFGH",
         "***"},
        {replaced,
         "ab\xF0\x9F\x98"
         "cdEFGH",
         "***"},  // a character cut off: one U+FFFD
        {"ab\xEF\xBF\xBD\xEF\xBF\xBD"
         "cd",
         "ab\xE0\x80"
         "cd",
         "***"},  // two
        {replaced,
         "ab\xC3\xA9"
         "cdEFGH",
         "ab\xC3\xA9"
         "cdEFGH"},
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

// Output of a command run by the shell, or "" where it fails.
std::string commandOutput(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return "";
    }
    std::string out;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) {
        out.append(buffer, got);
    }
    return pclose(pipe) == 0 ? out : "";
}

// Spellings that Python's own decoders (json.loads, urllib.parse.unquote and unquote_plus,
// html.unescape, one or two of them in any order) read as a secret are masked, whole and cut at
// every byte; near misses that none of them reads so stay as they are
// (tests/common/secret_spellings.py writes both).
TEST(PeerSecrets, SpellingsTheStandardDecodersReadAsASecretAreMasked) {
    const std::string lines =
        commandOutput(std::string(KQ_PYTHON3) + " " + std::string(KQ_SECRET_SPELLINGS));
    ASSERT_FALSE(lines.empty());
    std::istringstream in(lines);
    size_t spellings = 0;
    size_t misses = 0;
    std::map<std::string, size_t> cut_chains;        // chains already cut at every byte
    nlohmann::json shown = nlohmann::json::array();  // every text as masked, with its secret
    for (std::string line; std::getline(in, line);) {
        const nlohmann::json row = nlohmann::json::parse(line);
        const std::string secret = row["secret"].get<std::string>();
        const std::string text = "[" + row["text"].get<std::string>() + "]";
        const bool spells = row["spells"].get<bool>();
        const std::string chain = row["chain"].get<std::string>();
        SCOPED_TRACE(chain + ": " + text);
        const bool near_miss = row["near_miss"].get<bool>();
        PeerSecrets secrets;
        secrets.add(secret);
        const std::string masked = secrets.mask(text);
        if (!spells) {
            ++misses;
            EXPECT_EQ(masked, text);
        } else if (!near_miss) {
            ++spellings;
            EXPECT_EQ(masked, "[***]");
        } else {
            EXPECT_NE(masked, text);  // a near miss that spells it all the same
        }
        shown.push_back({{"secret", secret}, {"text", masked}});
        if (cut_chains[chain + secret]++ == 0) {
            for (size_t cut = 0; cut <= text.size(); ++cut) {
                EXPECT_EQ(maskedInTwoPieces(secrets, text, cut), masked) << "cut at " << cut;
            }
        }
    }
    EXPECT_GT(spellings, 200u);
    EXPECT_GT(misses, 200u);
    // Nothing the mask gave out spells a secret to Python's decoders either.
    char path[] = "/tmp/kq_masked_spellings_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string written = shown.dump();
    ASSERT_EQ(write(fd, written.data(), written.size()), static_cast<ssize_t>(written.size()));
    close(fd);
    const std::string still = commandOutput(std::string(KQ_PYTHON3) + " " +
                                            std::string(KQ_SECRET_SPELLINGS) + " --check " + path);
    unlink(path);
    EXPECT_EQ(still, "checked\n");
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
        // A masked name another member has already is told apart, never merged with it.
        {{"Qz7Wx9pL"},
         json::parse(R"({"Qz7Wx9pL":1,"Qz7Wx9p%4C":2,"***":4,"keep":5})"),
         json::parse(R"({"***":4,"***~2":2,"***~3":1,"keep":5})")},
        {{"Qz7Wx9pL"},
         json::parse(R"({"a":{"Qz7Wx9pL":1,"***~2":2,"Qz7Wx9p\u004c!":3}})"),
         json::parse(R"({"a":{"***":1,"***~2":2,"***!":3}})")},
        // The second "Qz7Wx9pL" (escaped) is the same name: the parser keeps its last value.
        {{"Qz7Wx9pL"},
         json::parse(R"({"Qz7Wx9pL":1,"Qz7Wx9p%4C":2,"Qz7Wx9p\u004c":3,"***":4,"keep":5})"),
         json::parse(R"({"***":4,"***~2":2,"***~3":3,"keep":5})")},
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
    // A number too large quoted by the parser's message, and the names of its place.
    PeerSecrets password;
    password.addUrl("http://u:12345678@127.0.0.1:5575/");
    EXPECT_EQ(password.maskParseError("embedding[0] is a number out of range: 12345678e999"),
              "embedding[0] is a number out of range: ***e999");
    EXPECT_EQ(password.maskParseError("x.12345678[2] is a number out of range: 1e999"),
              "x.***[2] is a number out of range: 1e999");
    EXPECT_EQ(short_key.maskParseError("Number out of range: 5e999"),
              "Number out of range: ***e999");
}

// CPU time this thread has used, in seconds.
double threadCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Masked member names that collide are told apart in linear time: tens of thousands of
// spellings of one key become "***", "***~2", ... in the order of their names, each keeping its
// value, and four times the members cost about four times the CPU (the first free name was
// looked for from "~2" on for every name: sixteen times).
TEST(PeerSecrets, CollidingMaskedNamesAreRenamedInLinearTime) {
    PeerSecrets secrets;
    secrets.add("Qz7Wx9pL");
    double seconds[2] = {0, 0};
    const size_t counts[2] = {16000, 64000};
    for (size_t run = 0; run < 2; ++run) {
        SCOPED_TRACE(counts[run]);
        const nlohmann::json reply = kq_test::collidingNames("Qz7Wx9pL", counts[run]);
        nlohmann::json document = reply;
        const double start = threadCpuSeconds();
        ASSERT_TRUE(secrets.maskTextsInPlace(document));
        seconds[run] = threadCpuSeconds() - start;
        ASSERT_EQ(document.size(), reply.size());
        size_t n = 0;
        for (const auto& [name, value] : reply.items()) {
            ++n;
            const std::string shown = n == 1 ? "***" : "***~" + std::to_string(n);
            ASSERT_TRUE(document.contains(shown)) << shown;
            ASSERT_EQ(document[shown], value) << name;
        }
    }
    EXPECT_LT(seconds[1], 8 * seconds[0] + 0.05) << seconds[0] << " s, then " << seconds[1];
}

// The message the parser refuses `reply` with.
std::string parseErrorOf(const std::string& reply) {
    try {
        parseBoundedJson(reply);
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

// A parser's message quotes a long member name or number cut short after its first bytes
// ("..."): the first bytes of a secret standing before the cut, in any spelling, are masked as
// the whole would be; a cut that ends in no secret's first bytes keeps every byte.
TEST(PeerSecrets, ACutMessageLeavesNoFirstBytesOfASecretStanding) {
    const std::string password = "C3J27XDCG2LmlZGEONYlgCtjfIZ4SOcMz9CPVNPkNa1Hedcm4pMbXDuCL1mHqW7x";
    PeerSecrets secrets;
    secrets.addUrl("http://u:" + password + "@127.0.0.1:1/");
    struct Case {
        std::string reply;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {R"({"pre-)" + password + R"(":1e999})", "pre-***... is a number out of range: 1e999"},
        {R"({"a":{"pre-)" + password.substr(0, 30) + R"(\u0025)" + password.substr(30) +
             R"(":[1,1e999]}})",
         "a.pre-" + password.substr(0, 30) + "%" + password.substr(30, 29) +
             "...[1] is a number out of range: 1e999"},
        {R"({"pre-%43%33)" + password.substr(2) + R"(":1e999})",
         "pre-***... is a number out of range: 1e999"},
        {R"({"x":[)" + std::string(70, '1') + "e999]}",
         "x[0] is a number out of range: " + std::string(64, '1') + "..."},
        {R"({"pre-)" + std::string(70, 'x') + R"(":1e999})",
         "pre-" + std::string(60, 'x') + "... is a number out of range: 1e999"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const std::string what = parseErrorOf(c.reply);
        EXPECT_EQ(secrets.maskParseError(what), c.shown) << what;
    }
}

// A parser's message escapes again what it quotes of a reply (a backslash of a member name as
// "\\\\", a control character of the bytes last read as "<U+0009>"): each is masked as the reply
// gave it, as the name of a parsed reply is, and as it is shown; the message's tail (`quoted`)
// is shown as `shown`, the rest of it as the parser wrote it.
TEST(PeerSecrets, AParserMessageIsMaskedAsTheReplyGaveWhatItQuotes) {
    struct Case {
        Secrets secrets;
        std::string reply;
        std::string quoted;
        std::string shown;
    };
    const Secrets password{{}, {"http://u:Pw9Xq7LkZm@127.0.0.1:1/"}};
    const std::string number = " is a number out of range: 1e999";
    const std::string cut_name =
        std::string(57, 'y') + R"(\\\\u0050w9Xq7LkZm)";  // cut after "0050"
    const std::vector<Case> cases = {
        // The name read twice as JSON, as the reply gave it, spells the password.
        {password, R"({"embedding":[1,2,3,4],"\\\\u0050w9Xq7LkZm":1e999})",
         R"(\\\\u0050w9Xq7LkZm)" + number, "***" + number},
        {password, R"({"a":[{"x\\\\u0050w9Xq7LkZm":[1e999]}]})",
         R"(a[0].x\\\\u0050w9Xq7LkZm[0])" + number, "a[0].x***[0]" + number},
        // Cut short after the first bytes of the password in that spelling.
        {password, R"({")" + cut_name + R"(":1e999})",
         std::string(57, 'y') + R"(\\\\u0050...)" + number,
         std::string(57, 'y') + "***..." + number},
        // A name that holds the password as it stands, escaped once by the message.
        {{{"Qz7\\Wx9pLm"}, {}},
         R"({"Qz7\\\\Wx9pLm":1e999})",
         R"(Qz7\\\\Wx9pLm)" + number,
         "***" + number},
        // A control character the message shows as "<U+0009>" ends the secret.
        {{{"Pw9Xq7LkZ\t"}, {}}, "{\"a\":\"Pw9Xq7LkZ\t\"}", "'\"Pw9Xq7LkZ<U+0009>'", "'\"***'"},
        // Near misses keep every byte.
        {password, R"({"\\\\u0050w9Xq7LkZn":1e999})", R"(\\\\u0050w9Xq7LkZn)" + number,
         R"(\\\\u0050w9Xq7LkZn)" + number},
        {{{"Pw9Xq7LkZ\t"}, {}},
         "{\"a\":\"Pw9Xq7LkY\t\"}",
         "'\"Pw9Xq7LkY<U+0009>'",
         "'\"Pw9Xq7LkY<U+0009>'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        const std::string what = parseErrorOf(c.reply);
        ASSERT_GE(what.size(), c.quoted.size());
        ASSERT_EQ(what.substr(what.size() - c.quoted.size()), c.quoted) << what;
        EXPECT_EQ(secretsOf(c.secrets).maskParseError(what),
                  what.substr(0, what.size() - c.quoted.size()) + c.shown);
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

// A text as one way of reading it gives it, worked out the slow way from the whole text: each
// byte read, with the bytes of the text [first, second) that spelt it.
struct ReadText {
    std::string bytes;
    std::vector<std::pair<size_t, size_t>> spans;
    void add(const std::string& read, size_t begin, size_t end) {
        for (const char c : read) {
            bytes += c;
            spans.emplace_back(begin, end);
        }
    }
};

std::string utf8Of(unsigned long code_point) {
    if (code_point < 0x10000) {
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, "\"\\u%04lx\"", code_point);
        return nlohmann::json::parse(escaped).get<std::string>();
    }
    char pair[32];
    std::snprintf(pair, sizeof pair, "\"\\u%04lx\\u%04lx\"",
                  0xD800 + ((code_point - 0x10000) >> 10),
                  0xDC00 + ((code_point - 0x10000) & 0x3FF));
    return nlohmann::json::parse(pair).get<std::string>();
}

// The text as the daemon writes it out: each character that is not UTF-8 as U+FFFD, found by
// the JSON library's own replacement, one text byte more at a time.
ReadText asWrittenOut(const std::string& text) {
    ReadText out;
    const auto written = [](const std::string& part) {
        return nlohmann::json(part).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    size_t at = 0;
    while (at < text.size()) {
        // The character its first byte begins, where the library writes it as it is.
        const auto lead = static_cast<unsigned char>(text[at]);
        const size_t k = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        size_t length = 1;
        if (k > 1 && at + k <= text.size()) {
            const std::string shown = written(text.substr(at, k));
            if (shown.size() == k + 2 && shown.compare(1, k, text, at, k) == 0) {
                length = k;
            }
        }
        if (length == 1 && static_cast<unsigned char>(text[at]) >= 0x80) {
            // Not a character: the library writes U+FFFD for the bytes that begin one, cut off.
            size_t cut = 1;
            while (at + cut < text.size() && cut < 4 &&
                   written(text.substr(at, cut + 1)) == "\"\xEF\xBF\xBD\"") {
                ++cut;
            }
            out.add("\xEF\xBF\xBD", at, at + cut);
            at += cut;
            continue;
        }
        out.add(text.substr(at, length), at, at + length);
        at += length;
    }
    return out;
}

// The code point a numeric character reference to `value` stands for in HTML: U+FFFD for 0,
// surrogates and values past U+10FFFF, windows-1252's characters for 0x80-0x9F where it has
// them, any other as itself.
unsigned long referencedCodePoint(unsigned long value) {
    static const std::map<unsigned long, unsigned long> windows1252 = {
        {0x80, 0x20AC}, {0x82, 0x201A}, {0x83, 0x0192}, {0x84, 0x201E}, {0x85, 0x2026},
        {0x86, 0x2020}, {0x87, 0x2021}, {0x88, 0x02C6}, {0x89, 0x2030}, {0x8A, 0x0160},
        {0x8B, 0x2039}, {0x8C, 0x0152}, {0x8E, 0x017D}, {0x91, 0x2018}, {0x92, 0x2019},
        {0x93, 0x201C}, {0x94, 0x201D}, {0x95, 0x2022}, {0x96, 0x2013}, {0x97, 0x2014},
        {0x98, 0x02DC}, {0x99, 0x2122}, {0x9A, 0x0161}, {0x9B, 0x203A}, {0x9C, 0x0153},
        {0x9E, 0x017E}, {0x9F, 0x0178}};
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        return 0xFFFD;
    }
    const auto mapped = windows1252.find(value);
    return mapped == windows1252.end() ? value : mapped->second;
}

// The text `in` with its escapes decoded once, each from its first byte: "%XX", with `json` JSON
// escapes, with `references` HTML character references as HTML's tokenizer reads them (the
// longest name of the table that the text goes on with) and, with `plus`, "+" as a space.
ReadText decodedOnce(const ReadText& in, bool plus, bool references = true, bool json = true) {
    ReadText out;
    const std::string& text = in.bytes;
    const auto add = [&](const std::string& read, size_t from, size_t to) {
        out.add(read, in.spans[from].first, in.spans[to - 1].second);
    };
    const auto hexRun = [&](size_t at, size_t count, unsigned long* value) {
        if (at + count > text.size()) {
            return false;
        }
        for (size_t i = at; i < at + count; ++i) {
            if (!std::isxdigit(static_cast<unsigned char>(text[i]))) {
                return false;
            }
        }
        *value = std::stoul(text.substr(at, count), nullptr, 16);
        return true;
    };
    const std::map<char, char> short_escapes = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},
                                                {'b', '\b'}, {'f', '\f'},  {'n', '\n'},
                                                {'r', '\r'}, {'t', '\t'}};
    size_t at = 0;
    while (at < text.size()) {
        unsigned long value = 0;
        unsigned long low = 0;
        if (text[at] == '%' && hexRun(at + 1, 2, &value)) {
            add(std::string(1, static_cast<char>(value)), at, at + 3);
            at += 3;
            continue;
        }
        if (json && text[at] == '\\' && at + 1 < text.size() &&
            short_escapes.count(text[at + 1]) != 0) {
            add(std::string(1, short_escapes.at(text[at + 1])), at, at + 2);
            at += 2;
            continue;
        }
        if (json && text.compare(at, 2, "\\u") == 0 && hexRun(at + 2, 4, &value) &&
            (value < 0xD800 || value > 0xDFFF)) {
            add(utf8Of(value), at, at + 6);
            at += 6;
            continue;
        }
        if (json && text.compare(at, 2, "\\u") == 0 && hexRun(at + 2, 4, &value) &&
            value >= 0xD800 && value < 0xDC00 && text.compare(at + 6, 2, "\\u") == 0 &&
            hexRun(at + 8, 4, &low) && low >= 0xDC00 && low <= 0xDFFF) {
            add(utf8Of(0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00)), at, at + 12);
            at += 12;
            continue;
        }
        if (references && text.compare(at, 2, "&#") == 0) {
            const bool hex = at + 2 < text.size() && (text[at + 2] == 'x' || text[at + 2] == 'X');
            const char* digits = hex ? "0123456789abcdefABCDEF" : "0123456789";
            const size_t first = at + (hex ? 3 : 2);
            size_t end = text.find_first_not_of(digits, first);
            end = end == std::string::npos ? text.size() : end;
            if (end > first) {
                value = 0;
                for (size_t i = first; i < end; ++i) {
                    value = std::min(
                        value * (hex ? 16 : 10) + std::stoul(text.substr(i, 1), nullptr, 16),
                        0x110000ul);
                }
                const size_t past = end < text.size() && text[end] == ';' ? end + 1 : end;
                add(utf8Of(referencedCodePoint(value)), at, past);
                at = past;
                continue;
            }
        }
        if (references && text[at] == '&') {
            const HtmlNamedReference* longest = nullptr;
            for (const HtmlNamedReference& reference : kHtmlNamedReferences) {
                if (text.compare(at + 1, reference.name.size(), reference.name) == 0 &&
                    (longest == nullptr || reference.name.size() > longest->name.size())) {
                    longest = &reference;
                }
            }
            if (longest != nullptr) {
                const size_t past = at + 1 + longest->name.size();
                add(utf8Of(longest->first) + (longest->second != 0 ? utf8Of(longest->second) : ""),
                    at, past);
                at = past;
                continue;
            }
        }
        add(std::string(1, plus && text[at] == '+' ? ' ' : text[at]), at, at + 1);
        ++at;
    }
    return out;
}

// `text` as a reading of its own bytes, each spelt by itself.
ReadText asItStands(const std::string& text) {
    ReadText out;
    for (size_t i = 0; i < text.size(); ++i) {
        out.add(text.substr(i, 1), i, i + 1);
    }
    return out;
}

// What the mask gives `text`, worked out the slow way: every occurrence of a secret in one of
// the readings of the whole text (as written out; decoded once with and without "+" as a
// space; decoded twice, "+" as a space in the second layer or neither, and, where the first
// layer leaves references to the second, also in the first; and where the first layer leaves
// JSON escapes to the second, with "+" as a space in the first or neither) covers the text
// bytes that spelt it.
std::string maskedAsReadings(const std::vector<std::string>& secrets, const std::string& text) {
    const ReadText once = decodedOnce(asItStands(text), false);
    const ReadText plus = decodedOnce(asItStands(text), true);
    const ReadText bare = decodedOnce(asItStands(text), false, false);
    const ReadText bare_plus = decodedOnce(asItStands(text), true, false);
    const ReadText unescaped = decodedOnce(asItStands(text), false, true, false);
    const ReadText unescaped_plus = decodedOnce(asItStands(text), true, true, false);
    const std::vector<ReadText> readings = {asWrittenOut(text),
                                            once,
                                            plus,
                                            decodedOnce(once, false),
                                            decodedOnce(once, true),
                                            decodedOnce(bare, false),
                                            decodedOnce(bare, true),
                                            decodedOnce(bare_plus, false),
                                            decodedOnce(unescaped, false),
                                            decodedOnce(unescaped_plus, false)};
    std::vector<bool> covered(text.size(), false);
    for (const ReadText& reading : readings) {
        for (const std::string& secret : secrets) {
            for (size_t at = reading.bytes.find(secret); at != std::string::npos;
                 at = reading.bytes.find(secret, at + 1)) {
                std::fill(covered.begin() + static_cast<long>(reading.spans[at].first),
                          covered.begin() +
                              static_cast<long>(reading.spans[at + secret.size() - 1].second),
                          true);
            }
        }
    }
    return shownCovered(text, covered);
}

// Texts made of secrets in random spellings, near misses and stray escapes are masked as the
// slow reckoning of the readings says, whole and in pieces.
TEST(PeerSecrets, RandomSpellingsAreMaskedAsTheSlowReckoningSays) {
    const std::vector<std::string> secrets = {"GO&<k>",
                                              "a/\"\\\n",
                                              "x\xC3\xA9\xF0\x9F\x98\x80",
                                              "%41",
                                              "s p+q",
                                              "ab\xEF\xBF\xBD"
                                              "cd"};
    PeerSecrets all;
    for (const std::string& secret : secrets) {
        all.add(secret);
    }
    std::mt19937 random(85);
    // The names of the HTML table that stand for each ASCII character alone.
    std::map<unsigned char, std::vector<std::string>> names;
    for (const HtmlNamedReference& reference : kHtmlNamedReferences) {
        if (reference.first < 0x80 && reference.second == 0) {
            names[static_cast<unsigned char>(reference.first)].emplace_back(reference.name);
        }
    }
    // Each byte as itself, "%XX", "\uXXXX", an HTML reference (numeric with or without ";" and
    // leading zeros, named) or, encoded twice, "%25XX", "\u0025XX", a reference whose "&" or
    // whole is encoded again; a space also as "+", "%2B" or "&plus;"; U+FFFD also as a byte that
    // is no UTF-8.
    const auto spell = [&](const std::string& secret) {
        std::string out;
        for (size_t i = 0; i < secret.size(); ++i) {
            const auto b = static_cast<unsigned char>(secret[i]);
            char hex[64];
            if (secret.compare(i, 3, "\xEF\xBF\xBD") == 0 && random() % 2 == 0) {
                out += "\xFF";
                i += 2;
                continue;
            }
            const auto& named = names[b];
            if (b == ' ' && random() % 3 == 0) {
                out += random() % 2 ? "%2B" : "&plus;";
                continue;
            }
            if (b < 0x80 && random() % 3 == 0) {
                switch (random() % 6) {
                    case 0:
                        std::snprintf(hex, sizeof hex, random() % 2 ? "&#%u" : "&#x%x", b);
                        break;
                    case 1:
                        std::snprintf(hex, sizeof hex, "&#%s%u;",
                                      std::string(random() % 12, '0').c_str(), b);
                        break;
                    case 2:
                        std::snprintf(hex, sizeof hex, "%%26%%23%u%s", b,
                                      random() % 2 ? "%3B" : "");
                        break;
                    case 3:
                        std::snprintf(hex, sizeof hex, random() % 2 ? "&amp;#%u;" : "\\u0026#%u;",
                                      b);
                        break;
                    default:
                        if (named.empty()) {
                            std::snprintf(hex, sizeof hex, "&#x%X;", b);
                        } else {
                            std::snprintf(hex, sizeof hex, "&%s",
                                          named[random() % named.size()].c_str());
                        }
                }
                out += hex;
                continue;
            }
            switch (random() % 6) {
                case 0:
                    out += secret[i];
                    break;
                case 1:
                    std::snprintf(hex, sizeof hex, random() % 2 ? "%%%02X" : "%%%02x", b);
                    out += hex;
                    break;
                case 2:
                    std::snprintf(hex, sizeof hex, random() % 2 ? "%%25%02X" : "\\u0025%02x", b);
                    out += hex;
                    break;
                case 3:
                    out += b == ' ' ? "+" : std::string(1, secret[i]);
                    break;
                case 4:
                    if (b < 0x80) {
                        std::snprintf(hex, sizeof hex, random() % 2 ? "&#%u;" : "&#x%X;", b);
                        out += hex;
                        break;
                    }
                    [[fallthrough]];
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
    const std::vector<std::string> noise = {
        "%",      "\\",     "\\u", "\\u00",   "%4",      "a",          "G",           "O&",
        "x",      "\xC3",   "&#",  "&",       "\\uD83D", " ",          "%25",         "\\u0025",
        "&#3",    "&am",    "+",   "\xFF",    "&amp",    "&#000",      "&no",         "%26",
        "%26%23", "&#x",    "%2B", "&AMP;",   "&#1",     "&sol",       "3",           ";",
        "\\\\",   "&bsol;", "%5C", "\\u005c", "&#92;",   "\\\\&bsol;", "\\\\%5Cu0047"};
    for (int round = 0; round < 600; ++round) {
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
        const std::string expected = maskedAsReadings(secrets, text);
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

// Masking for a request that is to stop (its client has gone, its time is up, its memory was
// refused) ends: a whole text or a parsed reply with the request's refusal, a text as it
// arrives with a false write and nothing more of it written out (many short texts, and the
// names of a large object to rename, as one long text); where nothing may be thrown, the text
// is withheld whole rather than passed on unmasked. A client that hangs up stops its
// request's masking by itself (the mask looks at the client's connection), and its libraries.
TEST(PeerSecrets, MaskingEndsWhenItsRequestIsToStop) {
    const struct {
        const char* how;
        bool client_hangs_up;  // else the request's libraries are stopped
    } cases[] = {{"libraries stopped", false}, {"client gone", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        PeerSecrets secrets;
        secrets.add("SECRETKEY");
        std::string text(256 * 1024, 'x');
        text += "SECRETKEY";
        auto account = std::make_shared<MemoryAccount>(
            std::make_unique<CappedLimit>(std::numeric_limits<uint64_t>::max() / 4));
        const MemoryAccountScope scope(account);
        int ends[2] = {-1, -1};
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        const RequestClientScope client(ends[0]);
        ASSERT_EQ(secrets.mask(text), text.substr(0, 256 * 1024) + "***");
        if (c.client_hangs_up) {
            close(ends[1]);
            ends[1] = -1;
        } else {
            account->stopLibraries();
        }
        EXPECT_THROW(secrets.mask(text), MemoryLimitExceeded);
        EXPECT_TRUE(account->librariesStopped());
        nlohmann::json document = {{"echo", text}};
        EXPECT_THROW(secrets.maskTextsInPlace(document), MemoryLimitExceeded);
        // Many short texts and names add up as one long text does, and so do names to rename.
        nlohmann::json short_texts = nlohmann::json::array();
        for (int i = 0; i < 100000; ++i) {
            short_texts.push_back("x");
        }
        EXPECT_THROW(secrets.maskTextsInPlace(short_texts), MemoryLimitExceeded);
        nlohmann::json colliding = kq_test::collidingNames("SECRETKEY", 16000);
        EXPECT_THROW(secrets.maskTextsInPlace(colliding), MemoryLimitExceeded);
        SecretMaskStream stream;
        std::string out;
        EXPECT_FALSE(stream.write(secrets, text.data(), text.size(), out));
        EXPECT_FALSE(stream.write(secrets, "more", 4, out));
        EXPECT_LT(out.size(), 256 * 1024u);
        EXPECT_EQ(out.find("SECRET"), std::string::npos);
        {
            const MemoryThrowSuspended suspended;
            EXPECT_EQ(secrets.mask(text), "***");
        }
        for (const int end : ends) {
            if (end >= 0) {
                close(end);
            }
        }
    }
}

}  // namespace
}  // namespace korvax::data
