// The local hashing embedder's exact vectors and the remote embedder against a stand-in server.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "kq_test/daemon_process.h"
#include "kq_test/silent_peer.h"
#include "kq_test/stub_embedder.h"
#include "vector/embedding_provider.h"

namespace korvax::data {
namespace {

// The slots expected below are word hashes modulo this number: 440920331 % 768 is 11, the slot of
// "abc". Another dimension moves them.
constexpr int kDimension = 768;

// The non-zero slots of a vector.
std::map<size_t, float> slots(const Embedding& vector) {
    std::map<size_t, float> found;
    for (size_t i = 0; i < vector.size(); ++i) {
        // A NaN differs from zero, so it is kept and then fails the comparison with the expected
        // map.
        if (vector[i] != 0.0f) {
            found[i] = vector[i];
        }
    }
    return found;
}

TEST(LocalEmbeddingTest, HashesWordsIntoKnownSlots) {
    auto provider = LocalEmbeddingProvider::create(kDimension);
    ASSERT_TRUE(provider);
    // The hash starts from 2166136261, the 32-bit FNV-1a basis, and returns it for no bytes. Bytes
    // from 0x80 up are widened as signed values before the XOR: the two bytes of the last line
    // give 1023043777, where unsigned ones would give 513665217. Changing that moves the slots of
    // non-ASCII words.
    EXPECT_EQ(provider->hashString(""), 2166136261u);
    EXPECT_EQ(provider->hashString("abc"), 440920331u);
    EXPECT_EQ(provider->hashString("\xC3\xA9"), 1023043777u);

    struct Row {
        std::string text;
        std::map<size_t, float> expected;
    };
    // Words are split at white space and lower-cased, but punctuation stays: "hello" lands in slot
    // 171 and "hello," in 133. The vector is scaled to length 1, so three equal words give 1.0 and
    // two different ones 1/sqrt(2) each. Text without words gives a zero vector of full size, not
    // an empty one.
    const std::vector<Row> rows = {
        {"HELLO Hello hello", {{171, 1.0f}}},
        {"cat dog", {{263, 0.70710677f}, {265, 0.70710677f}}},
        {"  hello,\t", {{133, 1.0f}}},
        {"abc", {{11, 1.0f}}},
        {"\xC3\xA9", {{193, 1.0f}}},
        {"", {}},
        {" \t\n\r\v\f ", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const Embedding vector = provider->embed(row.text);
        ASSERT_EQ(vector.size(), static_cast<size_t>(kDimension));
        EXPECT_EQ(slots(vector), row.expected);
    }
    EXPECT_EQ(provider->getName(), "local");
    EXPECT_TRUE(provider->isAvailable());
    EXPECT_EQ(provider->embedBatch({"abc", "cat dog"}),
              (std::vector<Embedding>{provider->embed("abc"), provider->embed("cat dog")}));
}

TEST(EmbeddingProviderTest, NoProviderForADimensionOutsideItsBounds) {
    // Both sides of the range: zero and a negative number below it, one past the maximum above it.
    // Callers get an empty pointer, so they must test it before use.
    for (int dimension : {0, -1, kMaxEmbeddingDimension + 1}) {
        EXPECT_FALSE(LocalEmbeddingProvider::create(dimension));
        EXPECT_FALSE(OllamaEmbeddingProvider::create("http://127.0.0.1:1", "m", dimension));
        EmbeddingConfig config;
        config.dimension = dimension;
        EXPECT_FALSE(createEmbeddingProvider(config));
    }
    EmbeddingConfig config;
    EXPECT_EQ(createEmbeddingProvider(config)->getName(), "ollama");
    config.type = 2;
    config.dimension = 384;
    EXPECT_EQ(createEmbeddingProvider(config)->getDimension(), 384);
}

// Gives each test its own stub server, which answers with 4 values unless a reply is scripted. The
// default provider expects 3, so a test that embeds either scripts the reply or asks for
// provider(4).
class RemoteEmbeddingTest : public ::testing::Test {
  protected:
    // A fatal failure here makes gtest skip the test body, so no test runs against a server that
    // did not start.
    void SetUp() override { ASSERT_TRUE(server_.start(4)) << server_.error(); }
    std::unique_ptr<OllamaEmbeddingProvider> provider(int dimension = 3) {
        return OllamaEmbeddingProvider::create(server_.url(), "test-model", dimension);
    }
    // One text embedded by `remote` while the server answers `reply`: the vector, the cause of a
    // failure and what was logged.
    struct Embedded {
        Embedding vector;
        std::string cause;
        std::string log;
    };
    // Only the embed call runs under the capture, so the log holds what that call wrote. gtest
    // allows one stderr capture at a time, so a caller must not hold its own. The script check is
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    Embedded embedAnswered(OllamaEmbeddingProvider& remote, const kq_test::StubReply& reply) {
        Embedded outcome;
        EXPECT_TRUE(server_.script("/api/embeddings", {reply}));
        testing::internal::CaptureStderr();
        outcome.vector = remote.embed("text", &outcome.cause);
        outcome.log = testing::internal::GetCapturedStderr();
        return outcome;
    }
    kq_test::StubEmbedder server_;
};

TEST_F(RemoteEmbeddingTest, SendsOneRequestPerTextAndTakesTheVectorsAsTheyCome) {
    auto remote = provider(4);
    const std::vector<Embedding> vectors = remote->embedBatch({"alpha beta", "caf\xC3\xA9", ""});
    ASSERT_EQ(vectors.size(), 3u);
    for (const Embedding& vector : vectors) {
        EXPECT_EQ(vector.size(), 4u);
    }
    // The empty text is sent like the others, as the count of three requests below shows, and its
    // vector of zeros is taken as a result, not as a failure.
    EXPECT_EQ(vectors[2], Embedding(4, 0.0f));
    const auto requests = server_.waitForRequests("/api/embeddings", 3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, R"({"model":"test-model","prompt":"alpha beta"})");
    // Non-ASCII text goes out as plain UTF-8 bytes. A raw string literal would not turn the hex
    // escapes into those bytes.
    EXPECT_EQ(requests[1].body, "{\"model\":\"test-model\",\"prompt\":\"caf\xC3\xA9\"}");
    EXPECT_EQ(requests[0].headers.value("Content-Type", ""), "application/json");
    EXPECT_FALSE(requests[0].headers.contains("Authorization"));
    EXPECT_EQ(remote->embed("alpha beta"), vectors[0]);
}

TEST_F(RemoteEmbeddingTest, WrongAnswersFailWithTheirCauseAndOneLogLineEach) {
    const std::string long_reply = "{\"error\":\"" + std::string(300, 'x') + "\"}";
    // Well-formed JSON, 100,000 arrays deep: it has to be refused for its depth, with an ordinary
    // error and no exhausted stack.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    const std::string endpoint = server_.url() + "/api/embeddings";
    struct Row {
        kq_test::StubReply reply;
        std::string cause;  // its start; empty for a reply that is taken
        Embedding expected;
    };
    // The status is judged before the body: a 500 fails although it carries three good values. The
    // number of values is compared with the dimension, and a boolean counts as one, true being
    // 1.0. 1e39 fits a double but exceeds the largest float, about 3.4e38, so it is refused
    // instead of becoming infinity. The long reply has 312 characters, of which the cause must
    // quote at least the first 200.
    const std::vector<Row> rows = {
        {{404, R"({"error":"model not found"})"},
         "Unexpected response from " + endpoint + " (HTTP 404): {\"error\":\"model not found\"}",
         {}},
        {{500, R"({"embedding":[1,2,3]})"},
         "Unexpected response from " + endpoint + " (HTTP 500)",
         {}},
        {{200, "not json"}, "Parse error from ", {}},
        {{200, R"({"embedding":)" + deep + "}"},
         "Parse error from " + endpoint + ": JSON nesting too deep",
         {}},
        {{200, long_reply},
         "Unexpected response from " + endpoint + ": " + long_reply.substr(0, 200),
         {}},
        {{200, R"({"embedding":[1,"x",3]})"}, "Parse error from ", {}},
        {{200, R"({"embedding":[]})"},
         "Embedding server " + endpoint + " replied with 0 values; the configured dimension is 3",
         {}},
        {{200, R"({"embedding":[1,true,2.5,4,5]})"},
         "Embedding server " + endpoint + " replied with 5 values; the configured dimension is 3",
         {}},
        {{200, R"({"embedding":[1,1e39,2]})"},
         "Embedding server " + endpoint + " replied with a value that is not a finite 32-bit float",
         {}},
        {{200, R"({"embedding":[1,true,2.5]})"}, "", Embedding{1.0f, 1.0f, 2.5f}},
    };
    // One provider serves all rows: after nine failed replies it must still take the tenth.
    auto remote = provider();
    for (const Row& row : rows) {
        // Cut to 60 characters so that a failure does not print the 200,000 brackets of the deep
        // reply.
        SCOPED_TRACE(row.reply.body.substr(0, 60));
        const Embedded got = embedAnswered(*remote, row.reply);
        EXPECT_EQ(got.vector, row.expected);
        // rfind at position 0 tests for a prefix. An empty prefix fits any cause, so for the reply
        // that is taken the vector and the empty log decide.
        EXPECT_EQ(got.cause.rfind(row.cause, 0), 0u) << got.cause;
        if (row.cause.empty()) {
            EXPECT_EQ(got.log, "");
        } else {
            EXPECT_EQ(got.log.rfind("[Embedding] " + row.cause, 0), 0u) << got.log;
        }
    }
}

// The vector is read as the server sent it, whatever the URL's password shares with its digits;
// only the texts that quote a reply (the cause, the log line) hide the password.
TEST_F(RemoteEmbeddingTest, TheUrlsPasswordMasksTheCausesButNeverTheVector) {
    const std::string address = server_.url().substr(std::string("http://").size());
    auto remote = OllamaEmbeddingProvider::create("http://u:1234@" + address, "test-model", 3);
    struct Row {
        kq_test::StubReply reply;
        Embedding expected;
        std::string cause;  // "" for a reply that is taken
    };
    const std::string endpoint = "http://***@" + address + "/api/embeddings";
    const std::vector<Row> rows = {
        {{200, R"({"embedding":[0.0123456,0.51234,1234]})"},
         Embedding{0.0123456f, 0.51234f, 1234.0f},
         ""},
        {{500, R"({"error":"password 1234 refused"})"},
         {},
         "Unexpected response from " + endpoint +
             R"( (HTTP 500): {"error":"password *** refused"})"},
        // As the client reads it: percent-encoded twice, HTML references, the parser's number.
        {{401, R"({"error":"invalid password '\u002531\u002532\u002533\u002534'"})"},
         {},
         "Unexpected response from " + endpoint +
             R"( (HTTP 401): {"error":"invalid password '***'"})"},
        {{403, "<p>&#49;&#x32;&#51;&#52;</p>"},
         {},
         "Unexpected response from " + endpoint + " (HTTP 403): <p>***</p>"},
        {{200, R"({"embedding":[1234e999,1,1]})"},
         {},
         "Parse error from " + endpoint + ": embedding[0] is a number out of range: ***e999"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply.body);
        const Embedded got = embedAnswered(*remote, row.reply);
        EXPECT_EQ(got.vector, row.expected);
        // Compared whole, not by its start, so an unmasked copy further along would show.
        EXPECT_EQ(got.cause, row.cause);
        EXPECT_EQ(got.log, row.cause.empty() ? "" : "[Embedding] " + row.cause + "\n");
    }
}

// A parser's message quotes a long member name or number cut short: the password is masked
// before the cut ever leaves its first characters standing, whatever way it is spelt.
TEST_F(RemoteEmbeddingTest, AMessageThatCutsTheReplyShowsNoPartOfThePassword) {
    const std::string password = "C3J80FGUR0ZmkGTIMDUrpIgbmSZ3NInFf8SNHSKoMh0Gmkrn9tGpXWlBN7oJlZ7u";
    const std::string digits = "8106451921476803256017824393016652910438802271639504817362514907";
    const std::string address = server_.url().substr(std::string("http://").size());
    const std::string endpoint = "http://***@" + address + "/api/embeddings";
    struct Row {
        std::string password;
        std::string reply;
        std::string cause;
    };
    // %43%33 decodes to the first two characters of the password, and substr(2) supplies the rest.
    // In the last row the password sits inside one long number: the leading 12 stays, the digits
    // are masked, and e999 falls behind the cut.
    const std::vector<Row> rows = {
        {password, R"({"pre-)" + password + R"(":1e999})",
         "Parse error from " + endpoint + ": pre-***... is a number out of range: 1e999"},
        // Spelt as a client reads it: percent-encoded in part.
        {password, R"({"pre-%43%33)" + password.substr(2) + R"(":1e999})",
         "Parse error from " + endpoint + ": pre-***... is a number out of range: 1e999"},
        {digits, R"({"embedding":[12)" + digits + "e999]}",
         "Parse error from " + endpoint + ": embedding[0] is a number out of range: 12***..."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        // The password to mask comes from the provider's own URL, so each row needs a new
        // provider.
        auto remote =
            OllamaEmbeddingProvider::create("http://u:" + row.password + "@" + address, "m", 3);
        const Embedded got = embedAnswered(*remote, {200, row.reply});
        EXPECT_EQ(got.cause, row.cause);
        EXPECT_EQ(got.log, "[Embedding] " + row.cause + "\n");
    }
}

// The server's reply is quoted in the log as one line: control bytes in it (a new line or
// carriage return that would start a forged line, a terminal escape, a C1 control) are written
// as escapes; the cause handed to the caller keeps the reply as it came.
TEST_F(RemoteEmbeddingTest, AReplyQuotedInTheLogCannotForgeALine) {
    // The literal is split after \x9b because a hex escape takes every hex digit that follows, and
    // the 2 of "2K" would join it. The bytes c2 9b are the UTF-8 form of the control U+009B.
    const std::string reply =
        "{\"error\":\"bad\n[VectorStorage] FORGED\x1b[2J\r\xc2\x9b"
        "2K\"}";
    ASSERT_TRUE(server_.script("/api/embeddings", {{404, reply}}));
    auto remote = provider();
    testing::internal::CaptureStderr();
    std::string cause;
    EXPECT_TRUE(remote->embed("text", &cause).empty());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(cause.find("bad\n[VectorStorage] FORGED\x1b[2J\r\xc2\x9b"), std::string::npos)
        << cause;
    EXPECT_NE(log.find("bad\\x0a[VectorStorage] FORGED\\x1b[2J\\x0d\\xc2\\x9b2K"),
              std::string::npos)
        << log;
    for (const char raw : {'\x1b', '\r', '\x9b'}) {
        EXPECT_EQ(log.find(raw), std::string::npos) << log;
    }
    // The first newline is also the last byte, so the log is exactly one line. An empty log would
    // pass this check as well, since npos equals 0 - 1, but the search for the escaped text above
    // rules that out.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
}

TEST_F(RemoteEmbeddingTest, ProbeCountsAnyCompletedAnswer) {
    auto remote = provider();
    EXPECT_TRUE(remote->isAvailable());
    // An HTTP 500 still proves that a server is there, so the status does not matter to the probe.
    // The two requests counted below show that the second call asked again and did not reuse the
    // first result.
    ASSERT_TRUE(server_.script("/api/tags", {{500, "oops"}}));
    EXPECT_TRUE(remote->isAvailable());
    EXPECT_EQ(server_.waitForRequests("/api/tags", 2).size(), 2u);
}

// An embedding server that sends its answer's headers and then nothing more: the probe ends at
// its own time-out (5 s) and finds the server unavailable.
TEST(SilentEmbeddingTest, AServerSilentInTheMiddleOfItsAnswerFailsTheProbeInTime) {
    kq_test::SilentPeer silent;
    ASSERT_NE(silent.port(), 0);
    auto remote = OllamaEmbeddingProvider::create(silent.url(), "m", 5);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(remote->isAvailable());
    const auto took = std::chrono::steady_clock::now() - started;
    // The peer did answer, so the probe failed on the silence that followed and not on a refused
    // connection.
    EXPECT_EQ(silent.answered(), 1);
    // Room for a sanitized build on a loaded machine; a probe the peer holds never ends.
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(UnreachableEmbeddingTest, TheBatchFailsAtItsFirstTextAndTheProbeFails) {
    const int port = kq_test::freeLoopbackPort();
    auto remote =
        OllamaEmbeddingProvider::create("http://127.0.0.1:" + std::to_string(port), "m", 5);
    testing::internal::CaptureStderr();
    std::string cause;
    // The batch stops at the first text that fails and returns no partial result, so three texts
    // leave one log line. An empty batch also returns an empty vector, so emptiness alone does not
    // mean failure.
    const std::vector<Embedding> vectors = remote->embedBatch({"a", "b", "c"}, &cause);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(vectors.empty());
    EXPECT_EQ(cause.rfind("CURL error connecting to http://127.0.0.1:", 0), 0u) << cause;
    size_t lines = 0;
    // Searching on from at + 1 steps past the match just counted, so the loop ends and counts no
    // line twice.
    for (size_t at = log.find("[Embedding] CURL error connecting to http://127.0.0.1:");
         at != std::string::npos; at = log.find("[Embedding] CURL error connecting to", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_FALSE(remote->isAvailable());
    EXPECT_TRUE(remote->embedBatch({}).empty());
}

}  // namespace
}  // namespace korvax::data
