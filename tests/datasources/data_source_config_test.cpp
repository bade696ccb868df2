/*
 * Checks how a JSON document becomes a DataSourceConfig with its nested PoolConfig: the defaults
 * for absent keys, the mapping of names to enumeration values, the conversion of numbers, the
 * errors raised and the packed list of labels. Most tests hand fromJson a small document and
 * compare single fields. The largest one reads each body in three ways, as a parsed document, from
 * memory with the labels read apart, and from a file, and requires the same outcome from all of
 * them. fullDocument serves the tests that need every key, so it has to grow along with the
 * reader.
 */
#include "datasources/data_source_config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/canonical_json.h"
#include "common/json_members.h"
#include "common/json_numbers.h"
#include "common/text_list.h"

namespace korvax::data {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Non-fatal checks let one run report every field that differs. A failure is reported at a line in
// this helper, so callers set SCOPED_TRACE first to tell which input caused it.
void expectDefaultPool(const PoolConfig& pool) {
    EXPECT_EQ(pool.min_connections, 1);
    EXPECT_EQ(pool.max_connections, 10);
    EXPECT_EQ(pool.connection_timeout_ms, 5000);
    EXPECT_EQ(pool.idle_timeout_ms, 300000);
    EXPECT_EQ(pool.health_check_interval_ms, 30000);
    EXPECT_EQ(pool.max_lifetime_ms, 3600000);
    EXPECT_TRUE(pool.validate_on_acquire);
    EXPECT_EQ(pool.validation_query, "SELECT 1");
}

TEST(DataSourceConfigTest, NonObjectsAndEmptyObjectGiveTheDefaults) {
    // A document that is no object is read as if it had no keys, so 42 and null raise nothing and
    // give an empty id. fromJson returning normally is therefore no sign that a usable
    // configuration was sent.
    for (const json& input : {json::object(), json::array(), json(42), json(nullptr)}) {
        SCOPED_TRACE(input.dump());
        const DataSourceConfig config = DataSourceConfig::fromJson(input);
        EXPECT_EQ(config.id, "");
        EXPECT_EQ(config.type, ConnectorType::sqlite);
        // A source is read-only unless its document asks for writing.
        EXPECT_EQ(config.access_mode, AccessMode::read_only);
        EXPECT_EQ(config.port, 0);
        EXPECT_TRUE(config.enabled);
        EXPECT_FALSE(config.use_ssl);
        EXPECT_FALSE(config.is_zos);
        EXPECT_TRUE(config.labels.empty());
        expectDefaultPool(config.pool_config);
    }
}

TEST(DataSourceConfigTest, TypeNamesMapExactlyAndUnknownNamesMeanSqlite) {
    // Several names share a type: "postgres" and "postgresql", "mysql" and "mariadb", "db2" and
    // "db2_auto". Matching is exact, so "PostgreSQL" falls through to SQLite like any unlisted
    // text, without an error. Only a type that is not a string raises one.
    const struct {
        const char* name;
        ConnectorType expected;
    } cases[] = {
        {"sqlite", ConnectorType::sqlite},       {"postgresql", ConnectorType::postgresql},
        {"postgres", ConnectorType::postgresql}, {"mysql", ConnectorType::mysql},
        {"mariadb", ConnectorType::mysql},       {"db2_odbc", ConnectorType::db2_odbc},
        {"db2_cli", ConnectorType::db2_cli},     {"db2", ConnectorType::db2},
        {"db2_auto", ConnectorType::db2},        {"PostgreSQL", ConnectorType::sqlite},
        {"oracle", ConnectorType::sqlite},       {"", ConnectorType::sqlite},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DataSourceConfig::fromJson({{"type", c.name}}).type, c.expected);
        // The reader and the free function are held to the same table, so the two cannot drift
        // apart.
        EXPECT_EQ(connectorTypeFromName(c.name), c.expected);
    }
}

TEST(DataSourceConfigTest, TypeNamesRoundTripAndOutOfRangeIsUnknown) {
    // Each type has one text on the way out, so an alias is not preserved: "postgres" is read as
    // postgresql and written back as "postgresql", "db2_auto" as "db2".
    const struct {
        ConnectorType type;
        const char* text;
    } cases[] = {
        {ConnectorType::sqlite, "sqlite"},
        {ConnectorType::postgresql, "postgresql"},
        {ConnectorType::mysql, "mysql"},
        {ConnectorType::db2_odbc, "db2_odbc"},
        {ConnectorType::db2_cli, "db2_cli"},
        {ConnectorType::db2, "db2"},
        {static_cast<ConnectorType>(6), "unknown"},
        {static_cast<ConnectorType>(-1), "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(connectorTypeName(c.type), c.text);
    }
}

TEST(DataSourceConfigTest, OnlyTheThreeWriteNamesGiveReadWrite) {
    // Text that is not matched grants less, not more. Even "read_write", the spelling of the
    // enumerator itself, and "READWRITE" leave the source read-only.
    const struct {
        const char* text;
        AccessMode expected;
    } cases[] = {
        {"readwrite", AccessMode::read_write}, {"rw", AccessMode::read_write},
        {"write", AccessMode::read_write},     {"READWRITE", AccessMode::read_only},
        {"read_write", AccessMode::read_only}, {"read_only", AccessMode::read_only},
        {"", AccessMode::read_only},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DataSourceConfig::fromJson({{"access_mode", c.text}}).access_mode, c.expected);
    }
}

TEST(DataSourceConfigTest, PortTakesNumbersAndBooleansCuttingFractions) {
    // Numbers here are read more loosely than in a query request: true counts as 1, and 5432.9
    // loses its fraction and becomes 5432, where a request's max_rows refuses both true and 1.5. A
    // negative port is kept.
    const struct {
        json value;
        int32_t expected;
    } cases[] = {
        {json(5432), 5432}, {json(5432.9), 5432}, {json(true), 1}, {json(false), 0}, {json(-7), -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        EXPECT_EQ(DataSourceConfig::fromJson({{"port", c.value}}).port, c.expected);
    }
}

// A document giving every key the reader reads, and one it does not.
json fullDocument() {
    // The values are chosen to differ from the defaults, such as port 6543 against 0 and enabled
    // false against true, so a key the reader passes over shows up as a wrong field. pool_config
    // names just two of its keys, which lets a test see the rest keep their defaults.
    return {
        {"id", "s1"},
        {"name", "Sales"},
        {"type", "postgres"},
        {"access_mode", "rw"},
        {"host", "db.local"},
        {"port", 6543},
        {"database", "sales"},
        {"username", "u"},
        {"password", "p"},
        {"schema", "public"},
        {"path", "/tmp/x.db"},
        {"dsn", "DSN1"},
        {"db2_instance", "inst"},
        {"use_ssl", true},
        {"ssl_cert_path", "/c.pem"},
        {"is_zos", true},
        {"location", "LOC"},
        {"pool_config", {{"min_connections", 2}, {"validate_on_acquire", false}}},
        {"labels", {"a", "b"}},
        {"enabled", false},
        {"unknown_key", "ignored"},
    };
}

TEST(DataSourceConfigTest, ReadsEveryFieldOfAFullDocument) {
    const json input = fullDocument();
    const DataSourceConfig config = DataSourceConfig::fromJson(input);
    EXPECT_EQ(config.id, "s1");
    EXPECT_EQ(config.name, "Sales");
    EXPECT_EQ(config.type, ConnectorType::postgresql);
    EXPECT_EQ(config.access_mode, AccessMode::read_write);
    EXPECT_EQ(config.host, "db.local");
    EXPECT_EQ(config.port, 6543);
    EXPECT_EQ(config.database, "sales");
    EXPECT_EQ(config.username, "u");
    EXPECT_EQ(config.password, "p");
    EXPECT_EQ(config.schema, "public");
    EXPECT_EQ(config.path, "/tmp/x.db");
    EXPECT_EQ(config.dsn, "DSN1");
    EXPECT_EQ(config.db2_instance, "inst");
    EXPECT_TRUE(config.use_ssl);
    EXPECT_EQ(config.ssl_cert_path, "/c.pem");
    EXPECT_TRUE(config.is_zos);
    EXPECT_EQ(config.location, "LOC");
    EXPECT_EQ(config.pool_config.min_connections, 2);
    // max_connections is not in the document: a partial pool_config changes the given keys and
    // leaves the others at their defaults.
    EXPECT_EQ(config.pool_config.max_connections, 10);
    EXPECT_FALSE(config.pool_config.validate_on_acquire);
    EXPECT_EQ(config.labels, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(config.enabled);
}

// The add route reads only DataSourceConfig::kMembers of a body (the others pass unbuilt): they
// are every key the reader reads, so a body read that way gives the same configuration.
TEST(DataSourceConfigTest, TheMembersTheRouteReadsAreEveryKeyRead) {
    json document = fullDocument();
    // With the one key the reader does not know removed, the keys left must be exactly kMembers.
    // One lacking there would be dropped from a body before fromJson saw it, and its field would
    // quietly keep the default.
    document.erase("unknown_key");
    std::set<std::string> keys;
    for (auto it = document.begin(); it != document.end(); ++it) {
        keys.insert(it.key());
    }
    EXPECT_EQ(DataSourceConfig::kMembers, keys);
    // fullDocument is called again because the local copy has lost unknown_key, and dropping that
    // key is part of what is tested.
    const DataSourceConfig read = DataSourceConfig::fromJson(
        jsonMembersOf(fullDocument(), DataSourceConfig::kMembers, UnreadMembers::kDropped).read);
    const DataSourceConfig whole = DataSourceConfig::fromJson(fullDocument());
    EXPECT_EQ(read.id, whole.id);
    EXPECT_EQ(read.type, whole.type);
    EXPECT_EQ(read.access_mode, whole.access_mode);
    EXPECT_EQ(read.port, whole.port);
    EXPECT_EQ(read.password, whole.password);
    EXPECT_EQ(read.pool_config.min_connections, whole.pool_config.min_connections);
    EXPECT_EQ(read.labels, whole.labels);
    EXPECT_EQ(read.enabled, whole.enabled);
}

TEST(DataSourceConfigTest, PoolConfigOfTheWrongKindKeepsEveryDefault) {
    // A pool_config that is no object is ignored, unlike a wrong kind one level deeper:
    // {"max_connections": "3"} inside it raises a type error.
    for (const json& pool : {json(3), json(nullptr), json("x"), json::array()}) {
        SCOPED_TRACE(pool.dump());
        expectDefaultPool(DataSourceConfig::fromJson({{"pool_config", pool}}).pool_config);
    }
}

TEST(DataSourceConfigTest, PoolConfigChangesOnlyTheKeysGiven) {
    const PoolConfig pool = PoolConfig::fromJson({{"max_connections", 3}});
    EXPECT_EQ(pool.max_connections, 3);
    EXPECT_EQ(pool.min_connections, 1);
    EXPECT_EQ(pool.connection_timeout_ms, 5000);
    EXPECT_EQ(pool.validation_query, "SELECT 1");

    // The pool's numbers follow the same rule as port: true is read as 1 and 40.5 as 40.
    const PoolConfig full = PoolConfig::fromJson({{"min_connections", 0},
                                                  {"max_connections", 2},
                                                  {"connection_timeout_ms", 10},
                                                  {"idle_timeout_ms", 20},
                                                  {"health_check_interval_ms", true},
                                                  {"max_lifetime_ms", 40.5},
                                                  {"validate_on_acquire", false},
                                                  {"validation_query", "SELECT 2"}});
    EXPECT_EQ(full.min_connections, 0);
    EXPECT_EQ(full.max_connections, 2);
    EXPECT_EQ(full.connection_timeout_ms, 10);
    EXPECT_EQ(full.idle_timeout_ms, 20);
    EXPECT_EQ(full.health_check_interval_ms, 1);
    EXPECT_EQ(full.max_lifetime_ms, 40);
    EXPECT_FALSE(full.validate_on_acquire);
    EXPECT_EQ(full.validation_query, "SELECT 2");
}

TEST(DataSourceConfigTest, InconsistentValuesAreKeptUnchanged) {
    // Reading does not compare fields with each other, so a minimum of 5 beside a maximum of 2
    // comes through. Code that uses a configuration cannot take min_connections <= max_connections
    // for granted.
    const DataSourceConfig config = DataSourceConfig::fromJson(
        {{"port", -1}, {"pool_config", {{"min_connections", 5}, {"max_connections", 2}}}});
    EXPECT_EQ(config.port, -1);
    EXPECT_EQ(config.pool_config.min_connections, 5);
    EXPECT_EQ(config.pool_config.max_connections, 2);
}

TEST(DataSourceConfigTest, FractionsBeyondTheFieldsRangeAreRefusedNamingTheField) {
    // Converting a floating-point value that does not fit the integer type is undefined in C++, so
    // the range has to be tested before the cast. Two rows sit right at the edges: 2147483648.5 is
    // cut to one above the largest value, and -2147483649.0 is one below the smallest.
    const json cases[] = {
        {{"port", 4.7e52}},
        {{"port", -2147483649.0}},
        {{"port", 2147483648.5}},
        {{"pool_config", {{"max_connections", 1e300}}}},
        {{"pool_config", {{"connection_timeout_ms", -1e20}}}},
    };
    for (const auto& input : cases) {
        SCOPED_TRACE(input.dump());
        try {
            DataSourceConfig::fromJson(input);
            ADD_FAILURE() << "no error raised";
        } catch (const JsonNumberOutOfRange& e) {
            // The field, its range and the value, not the JSON library's text.
            EXPECT_THAT(e.what(),
                        HasSubstr(" must be an integer from -2147483648 to 2147483647, not "));
            EXPECT_THAT(e.what(), Not(HasSubstr("json.exception")));
        }
    }
    // The fraction is cut before the range is applied: -2147483648.9 becomes -2147483648, which
    // still fits, although the number as sent lies below the limit.
    EXPECT_EQ(DataSourceConfig::fromJson({{"port", -2147483648.9}}).port, -2147483648LL);
    EXPECT_EQ(DataSourceConfig::fromJson({{"port", 2147483647.9}}).port, 2147483647);
}

TEST(DataSourceConfigTest, WrongKindsRaiseTheLibraryTypeError) {
    // The row with both a wrong name and a wrong port expects the message about the name, which
    // fixes that name is read before port. The row with enabled set to 1 shows that conversion
    // goes one way: a boolean is taken as a number, but a number is not taken as a boolean.
    const struct {
        json input;
        const char* message;
    } cases[] = {
        {{{"port", "5432"}}, "type must be number, but is string"},
        {{{"labels", "a"}}, "type must be array, but is string"},
        {{{"labels", {"a", 1}}}, "type must be string, but is number"},
        {{{"enabled", 1}}, "type must be boolean, but is number"},
        {{{"id", nullptr}}, "type must be string, but is null"},
        {{{"type", 1}}, "type must be string, but is number"},
        {{{"access_mode", false}}, "type must be string, but is boolean"},
        {{{"name", 1}, {"port", "x"}}, "type must be string, but is number"},
        {{{"pool_config", {{"max_connections", "3"}}}}, "type must be number, but is string"},
        {{{"pool_config", {{"validate_on_acquire", 1}}}}, "type must be boolean, but is number"},
        {{{"host", json::object()}}, "type must be string, but is object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        try {
            DataSourceConfig::fromJson(c.input);
            ADD_FAILURE() << "no error raised";
        } catch (const json::type_error& e) {
            // 302 is the library's number for a value of the wrong kind, which sets this error
            // apart from its other type errors.
            EXPECT_EQ(e.id, 302);
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
}

// What reading a body gives: its labels and texts, or the message of the error it raises.
struct ReadOutcome {
    // Stays without a value when reading raised an error, which keeps a failure distinct from an
    // empty list of labels.
    std::optional<std::vector<std::string>> labels;
    std::vector<std::string> texts;
    std::string error;
};

// Runs one way of reading and turns its result into plain values that can be compared. The fields
// are filled only after read() has returned, so an error leaves labels unset and texts empty.
// Labels are unpacked into a vector, so two outcomes are equal when their texts are, however each
// list was packed.
template <typename Read>
ReadOutcome outcomeOf(Read read) {
    ReadOutcome outcome;
    try {
        const DataSourceConfig config = read();
        outcome.labels = config.labels.toVector();
        outcome.texts = {config.id,
                         config.name,
                         config.host,
                         config.database,
                         config.username,
                         config.password,
                         config.schema,
                         config.path,
                         config.dsn,
                         config.db2_instance,
                         config.ssl_cert_path,
                         config.location,
                         config.pool_config.validation_query};
    } catch (const std::exception& e) {
        outcome.error = e.what();
    }
    return outcome;
}

// A body as a route reads it from the file it waits in: `text` in an unnamed file.
class BodyFile {
  public:
    // The text is written through stdio but read through the descriptor, so without the flush a
    // reader could find the last bytes still in the buffer. Writing leaves the file position at
    // the end of the text, and nothing here moves it back, so whoever reads fd() has to set its
    // own position.
    explicit BodyFile(const std::string& text) : file_(std::tmpfile()) {
        EXPECT_NE(file_, nullptr);
        EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), file_), text.size());
        EXPECT_EQ(std::fflush(file_), 0);
    }
    // The object owns the stream; a copy would close the same one a second time.
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;
    // Closing also removes the temporary file and ends the descriptor that fd() handed out, so the
    // object has to outlive every input reading from it.
    ~BodyFile() { std::fclose(file_); }
    int fd() const { return fileno(file_); }

  private:
    std::FILE* file_;
};

// The add route reads a body's labels apart from its other members (readTextListMember), packed
// as they are kept: every body gives the labels, or the error, that the parsed document gives,
// whatever the labels hold, however many and long they are, and wherever a key of the wrong kind
// stands among the others. A body read from its file, its long strings read beside the parser
// (a label packed in pieces, another member's text taken into the configuration, a text passed
// over never read), gives the same labels, texts or error.
TEST(DataSourceConfigTest, LabelsReadApartFromTheBodyAreThoseOfTheParsedDocument) {
    const std::string long_label(300, 'x');
    const std::string huge_label(3 * 1024 * 1024 + 5, 'y');  // past one piece of packed text
    // Past the length from which a body file's strings are read aside.
    const std::string aside_text = std::string(kLongJsonStringBytes, 'z') + R"(\"\\\n\u00e9)";
    // Builds label0 to label99999, a body that is long through the number of its labels, where the
    // other large ones are long through a single string.
    std::string many = R"({"id":"s","labels":[)";
    for (int i = 0; i < 100000; ++i) {
        many += (i == 0 ? "\"" : ",\"") + std::string("label") + std::to_string(i) + "\"";
    }
    many += "]}";
    // Some bodies aim at one rule each. With a key given twice the parsed document keeps the last
    // value, so [1] followed by ["x"] gives x without an error, while ["x"] followed by 5 fails. A
    // "labels" nested inside x or y is not the member. Bodies with two wrong members check that
    // both paths report the same one of the errors.
    const std::string bodies[] = {
        R"({"id":"s"})",
        R"({"labels":[]})",
        R"({"labels":["a","b"],"name":"n"})",
        R"({"labels":["","a\u0000b","\u00e9\ud83d\ude00","\"q\"\\\n"]})",
        R"({"labels":[1],"labels":["x"]})",
        R"({"labels":["x"],"labels":5})",
        R"({"x":{"labels":5},"labels":["ok"],"y":[["labels"]]})",
        R"({"labels":"a"})",
        R"({"labels":null})",
        R"({"labels":{"a":"b"}})",
        R"({"labels":true})",
        R"({"labels":2.5})",
        R"({"labels":[1]})",
        R"({"labels":["a",{}]})",
        R"({"labels":["a",["b"]]})",
        R"({"labels":["a",null,3]})",
        R"({"port":"x","labels":5})",
        R"({"labels":5,"enabled":1})",
        R"({"labels":["a",-1],"pool_config":{"max_connections":"3"}})",
        R"(["labels"])",
        R"("labels")",
        R"({"labels":[")" + long_label + R"(","b",")" + huge_label + R"(","c"]})",
        many,
        R"({"name":")" + aside_text + R"(","labels":[")" + aside_text + R"(","s"],"dsn":"d"})",
        R"({"id":"s","location":")" + huge_label + R"(","ssl_cert_path":")" + aside_text +
            R"(","pool_config":{"validation_query":")" + aside_text + R"("}})",
        R"({"x":[")" + aside_text + R"("],")" + aside_text + R"(":"y","labels":["a"]})",
        R"({"labels":")" + aside_text + R"("})",
        R"({"labels":["a",")" + aside_text + R"(",5]})",
        R"({"name":")" + aside_text + R"(","port":"x","labels":[")" + aside_text + R"("]})",
        R"({"pool_config":{"validation_query":")" + aside_text + R"(","max_connections":"3"}})",
        R"({"labels":[")" + aside_text + R"("],"labels":[")" + huge_label + R"("]})",
        R"(")" + aside_text + R"(")",
    };
    for (const std::string& body : bodies) {
        // Cut to 120 characters, because some bodies run to megabytes and the trace is printed
        // with each failure.
        SCOPED_TRACE(body.substr(0, 120));
        const ReadOutcome parsed = outcomeOf(
            [&] { return DataSourceConfig::fromJson(json::parse(body), IntegerSource::kRequest); });
        // The body is gone through twice, each pass with an input of its own: first for all
        // members but the labels, then for the labels alone. fromJson gets both results and has to
        // merge them as if they came from one document.
        const ReadOutcome apart = outcomeOf([&] {
            JsonInput members_input(body.data(), body.size());
            const json members = readJsonMembers(members_input, DataSourceConfig::kMembersButLabels,
                                                 UnreadMembers::kDropped)
                                     .read;
            JsonInput labels_input(body.data(), body.size());
            return DataSourceConfig::fromJson(
                members, IntegerSource::kRequest,
                readTextListMember(labels_input, DataSourceConfig::kLabelsMember));
        });
        // The file is closed when this lambda returns, and outcomeOf looks at the configuration
        // only afterwards. The configuration must therefore hold its texts and labels itself and
        // not refer back to the file.
        const ReadOutcome from_file = outcomeOf([&] {
            const BodyFile file(body);
            JsonInput members_input(file.fd());
            // Set before reading starts, and on both inputs, so that long strings take the
            // separate path for the labels as well as for the other members.
            members_input.readLongStringsAside(kLongJsonStringBytes);
            JsonMembers members = readJsonMembers(
                members_input, DataSourceConfig::kMembersButLabels, UnreadMembers::kDropped);
            JsonInput labels_input(file.fd());
            labels_input.readLongStringsAside(kLongJsonStringBytes);
            const TextListMember labels =
                readTextListMember(labels_input, DataSourceConfig::kLabelsMember);
            return DataSourceConfig::fromJson(std::move(members.read), IntegerSource::kRequest,
                                              labels);
        });
        EXPECT_EQ(apart.error, parsed.error);
        // EXPECT_EQ would print both sides on a mismatch, which here can be several megabytes of
        // labels, so the comparison is wrapped in EXPECT_TRUE.
        EXPECT_TRUE(apart.labels == parsed.labels);
        EXPECT_TRUE(apart.texts == parsed.texts);
        EXPECT_EQ(from_file.error, parsed.error);
        EXPECT_TRUE(from_file.labels == parsed.labels);
        EXPECT_TRUE(from_file.texts == parsed.texts);
    }
}

// Labels are packed once and shared by every copy of a configuration: a copy reads the same
// texts, in order, and compares equal to them.
TEST(DataSourceConfigTest, CopiesShareTheLabelsAndReadThemInOrder) {
    // The empty text and the one holding a single zero byte would be lost or merged if the packing
    // marked ends with a zero byte. The 2 MiB text comes before "end", so the list must also read
    // on correctly after a very long entry.
    const std::vector<std::string> texts = {
        "a",  "", std::string(200, 'z'), std::string(1, '\0'), std::string(2 * 1024 * 1024, 'w'),
        "end"};
    DataSourceConfig config;
    config.labels = texts;
    const DataSourceConfig copy = config;  // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.labels.size(), texts.size());
    EXPECT_TRUE(copy.labels == texts);
    EXPECT_TRUE(copy.labels == config.labels);
    EXPECT_EQ(copy.labels.toVector(), texts);
    EXPECT_EQ(copy.labels.toJson(), json(texts));
    // The shorter list is a prefix of the labels, so equality has to compare the number of texts
    // and not stop where one side ends.
    EXPECT_FALSE(copy.labels == std::vector<std::string>(texts.begin(), texts.end() - 1));
    EXPECT_TRUE(DataSourceConfig().labels.empty());
}

}  // namespace
}  // namespace korvax::data
