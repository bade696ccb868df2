/*
 * Exercises the connector factory, the JSON forms of query results, schemas and source status, the
 * readers of query and execute requests, and the scanning of SQL text for keywords. Many tests are
 * tables of inputs and expected values walked by one loop, where SCOPED_TRACE names the row that
 * failed. Output is compared as dumped text where the complete set of keys and their exact form
 * matter, and field by field elsewhere. No test opens a connection or leaves state for another, so
 * they can run in any order.
 */
#include "datasources/data_connector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/json_members.h"
#include "common/json_numbers.h"
#include "datasources/data_connector_factory.h"
#include "datasources/sql_text.h"
#include "datasources/sqlite_connector.h"

namespace korvax::data {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

TEST(DataConnectorFactoryTest, SqliteIsMadeByTypeAndForEveryUnlistedName) {
    // The owner that create returns is a temporary here, so the raw pointer is good only until the
    // end of this expression. It is compared with null and never kept.
    EXPECT_NE(
        dynamic_cast<SQLiteConnector*>(DataConnectorFactory::create(ConnectorType::sqlite).get()),
        nullptr);
    // A name falls back to SQLite instead of giving null, so a mistyped type goes unnoticed at
    // this point. "PostgreSQL" is in the list because names are matched with their case: it is not
    // "postgresql".
    for (const char* name : {"sqlite", "", "PostgreSQL", "oracle"}) {
        SCOPED_TRACE(name);
        const auto connector = DataConnectorFactory::create(std::string(name));
        // The fatal form ends the test here on null, because the next lines dereference the
        // pointer.
        ASSERT_NE(connector, nullptr);
        EXPECT_EQ(connector->getType(), ConnectorType::sqlite);
        EXPECT_EQ(connector->getName(), "SQLite");
        EXPECT_FALSE(connector->isConnected());
    }
}

// A number outside the enumeration gives null, while an unlisted name gives SQLite. Code that
// casts an integer to ConnectorType therefore has to check the pointer before using it.
TEST(DataConnectorFactoryTest, ValuesOutsideTheEnumerationGiveNoConnector) {
    EXPECT_EQ(DataConnectorFactory::create(static_cast<ConnectorType>(6)), nullptr);
    EXPECT_EQ(DataConnectorFactory::create(static_cast<ConnectorType>(-1)), nullptr);
    EXPECT_FALSE(DataConnectorFactory::isAvailable(static_cast<ConnectorType>(6)));
}

// The length of the list is left open. What is fixed is that SQLite comes first, that types and
// names run in parallel by index, and that isAvailable agrees with the list.
TEST(DataConnectorFactoryTest, SqliteIsListedFirstAndAlwaysAvailable) {
    EXPECT_TRUE(DataConnectorFactory::isAvailable(ConnectorType::sqlite));
    EXPECT_FALSE(DataConnectorFactory::isAvailable(ConnectorType::mysql));
    const auto types = DataConnectorFactory::getAvailableTypes();
    const auto names = DataConnectorFactory::getAvailableTypeNames();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), ConnectorType::sqlite);
    // Equal sizes are required before the loop, which indexes names by a position in types.
    ASSERT_EQ(names.size(), types.size());
    for (size_t i = 0; i < types.size(); ++i) {
        EXPECT_EQ(names[i], connectorTypeName(types[i]));
        EXPECT_TRUE(DataConnectorFactory::isAvailable(types[i]));
        // mysql and db2 are values a configuration can name, yet they must not be offered as
        // available. The check on every element catches them at any position.
        EXPECT_NE(types[i], ConnectorType::mysql);
        EXPECT_NE(types[i], ConnectorType::db2);
    }
}

TEST(DataConnectorTest, StatsOfAFreshConnectorShowItsNameAndZeroCounters) {
    const auto connector = DataConnectorFactory::create(ConnectorType::sqlite);
    // Comparing the whole object makes an added key fail the test as well as a lost or changed
    // one.
    EXPECT_EQ(connector->getStats(), json({{"type", "SQLite"},
                                           {"connected", false},
                                           {"queries_executed", 0},
                                           {"queries_failed", 0}}));
}

TEST(QueryResultTest, EmptyResultHasEveryKeyWithEmptyError) {
    QueryResult result;
    result.success = true;
    // The JSON library keeps object keys sorted, so the dumped text is stable and can be compared
    // literally. It shows what an equality of single fields could miss: empty lists are written as
    // [] and not null, and "error" is present even on success.
    EXPECT_EQ(result.toJson().dump(),
              R"({"affected_rows":0,"columns":[],"error":"","execution_time_ms":0,)"
              R"("last_insert_id":0,"row_count":0,"rows":[],"success":true})");
}

TEST(QueryResultTest, RowsBecomeObjectsOfStringsAndAreCounted) {
    QueryResult result;
    result.columns = {"a", "b"};
    // Each row maps a column name to text, so a number leaves as "1" and not 1. row_count is taken
    // from this list (2 rows) and is independent of affected_rows, which is set to 3 below so that
    // the two cannot be confused.
    result.rows = {{{"a", "1"}, {"b", ""}}, {{"a", "2"}, {"b", "x"}}};
    result.affected_rows = 3;
    result.last_insert_id = 9;
    result.execution_time_ms = 4;
    const json j = result.toJson();
    EXPECT_EQ(j["row_count"], 2u);
    // The braces decide the JSON kind: a list made up of pairs that each start with a string
    // becomes an object, as here, while the plain strings {"a", "b"} in the columns check below
    // become an array.
    EXPECT_EQ(j["rows"][0], json({{"a", "1"}, {"b", ""}}));
    EXPECT_EQ(j["rows"][1]["b"], "x");
    EXPECT_EQ(j["columns"], json({"a", "b"}));
    EXPECT_EQ(j["affected_rows"], 3);
    EXPECT_EQ(j["last_insert_id"], 9);
    EXPECT_EQ(j["execution_time_ms"], 4);
    // success was never assigned above, so this is its default: a result counts as failed until
    // something marks it successful.
    EXPECT_EQ(j["success"], false);
}

TEST(SchemaInfoTest, NestsTablesAndColumnsInListOrder) {
    SchemaInfo schema;
    schema.source_id = "s1";
    TableInfo table;
    table.name = "t";
    table.type = "TABLE";
    // The two columns leave different fields unset, so the expected text also fixes the defaults:
    // an unset ordinal_position is 0, nullable is true, primary_key is false, and an unset type or
    // default value is an empty string rather than a left out key.
    ColumnInfo id;
    id.name = "id";
    id.type = "INTEGER";
    id.nullable = false;
    id.primary_key = true;
    ColumnInfo note;
    note.name = "note";
    note.default_value = "'x'";
    note.ordinal_position = 1;
    table.columns = {id, note};
    schema.tables = {table};
    EXPECT_EQ(
        schema.toJson().dump(),
        R"({"catalog":"","schema":"","source_id":"s1","tables":[{"columns":[)"
        R"({"default_value":"","name":"id","nullable":false,"ordinal_position":0,"primary_key":true,"type":"INTEGER"},)"
        R"({"default_value":"'x'","name":"note","nullable":true,"ordinal_position":1,"primary_key":false,"type":""}],)"
        R"("name":"t","schema":"","type":"TABLE"}]})");
}

// The first keyword of a statement is found behind blanks and comments (nested block comments
// too), in any case, and only as a whole word.
TEST(SqlTextTest, AStatementStartsWithAKeywordBehindBlanksAndComments) {
    const struct {
        const char* sql;
        bool copy;
    } rows[] = {
        {"COPY t TO STDOUT", true},
        {"  \n\tcopy t", true},
        {"CoPy(SELECT 1) TO STDOUT", true},
        {"-- note\ncopy t", true},
        {"/* a /* nested */ still comment */ copy t", true},
        {"/**/copy", true},
        {"copy", true},
        {"copyright", false},
        {"copy_t", false},
        {"copy$1", false},
        {"SELECT 'copy'", false},
        {"(copy t)", false},
        {"-- copy t", false},
        {"/* unterminated copy", false},
        {"/* a /* nested */ copy", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sql);
        // The keyword is given in lower case, and the rows "CoPy(" and "COPY t" show that the case
        // of the statement does not matter.
        EXPECT_EQ(startsWithKeyword(row.sql, "copy"), row.copy);
    }
}

// The words of two-phase commit are found in code, wherever comments and blanks put them, and
// passed over inside literals, quoted names, dollar quotes and comments. A plain literal is read
// both ways a session may read it (a backslash escaping or not): a quote that either reading
// leaves open hides nothing.
TEST(SqlTextTest, TwoPhaseCommandsAreFoundOutsideLiteralsAndComments) {
    // A row is true when two words of a command stand next to each other in code. A comma
    // ("prepare, transaction") or a semicolon ("COMMIT; PREPARED") parts them, and TRANSACTIONS is
    // another word. Only the same tag closes a dollar quote, so the $$ inside $tag$ is data. In
    // "a$b$" the signs belong to the name a$b$, so no quote opens and the words after it count.
    const struct {
        const char* sql;
        bool found;
    } rows[] = {
        {"PREPARE TRANSACTION 'x'", true},
        {"begin; update t set x = 1; prepare transaction 'x'", true},
        // A literal continues after blanks and line comments holding a line end, by the rules of
        // the literal it continues: here the E literal's \' is a quote, and the plain literal
        // after it takes the text up to the block comment's start under either reading.
        {"BEGIN; INSERT INTO tx VALUES ('bypass'); LOCK TABLE t IN ACCESS EXCLUSIVE MODE; "
         "SELECT E'a'\n'\\' $y$ '; SELECT 'b\\' /* ' $x$ */; PREPARE TRANSACTION 'g_bypass'; "
         "/* $y$ $x$ */",
         true},
        {"SELECT E'a'\n'\\' $y$ '; PREPARE TRANSACTION 'x'; -- $y$", true},
        {"SELECT E'a' -- note '\n\t\r\n'\\' $y$ '; PREPARE TRANSACTION 'x'; -- $y$", true},
        {"SELECT E'a'\r--\n  \f'\\' $y$ '; PREPARE TRANSACTION 'x'; -- $y$", true},
        {"SELECT 'a'\n'b\\' $y$ '; PREPARE TRANSACTION 'x'; -- $y$", true},
        // Inside a continued E literal, the words are data; B'...' and U&'...' take no backslash
        // escapes, continued or not.
        {"SELECT E'a'\n'\\'; PREPARE TRANSACTION ''x''; --'", false},
        {"SELECT E'a'\n\n'b'\n'\\'; PREPARE TRANSACTION ''x''; --'", false},
        {"SELECT B'1'\n'\\' $y$ '; PREPARE TRANSACTION 'x'; -- $y$", false},
        {"SELECT U&'a'\n'\\' $y$ '; PREPARE TRANSACTION 'x'; -- $y$", false},
        {"SELECT U&'\\' $y$ '; PREPARE TRANSACTION 'x'; -- $y$", false},
        {"SELECT U&\"a\"\"\" prepare transaction", true},
        {"SELECT U&\"prepare transaction\"", false},
        // Neither a block comment nor blanks on one line continue a literal.
        {"SELECT E'a' /* */\n'\\'; PREPARE TRANSACTION 'x'; --'", true},
        {"SELECT E'a'\t'\\'; PREPARE TRANSACTION 'x'; --'", true},
        {"SELECT E'a'\n/* */'\\'; PREPARE TRANSACTION 'x'; --'", true},
        // B'...' and X'...' end at their next quote: '' is no quote inside them.
        {"SELECT X'00''; PREPARE TRANSACTION 'x'; --'", false},
        {"SELECT X'00''' PREPARE TRANSACTION 'x'", true},
        // $word is a sign, then the word.
        {"SELECT $prepare transaction", true},
        {"SELECT 1 /* a /* b */ prepare transaction */", false},
        {"Prepare/* a /* nested */ one */Transaction $q$x$q$", true},
        {"prepare\n\t--note\ntransaction 'x'", true},
        {"COMMIT PREPARED 'x'", true},
        {"rollback\r\nprepared 'x'", true},
        {"SELECT 1; -- '\nPREPARE TRANSACTION 'x'", true},
        // Read as the server does with standard_conforming_strings off, the literal ends at the
        // second quote; with it on, at the first.
        {"SELECT 'a\\'; PREPARE TRANSACTION 'x'; --'", true},
        {"SELECT 'a\\''; PREPARE TRANSACTION 'x'; --'", true},
        {"SELECT E'a\\'; PREPARE TRANSACTION ''x'' --'", false},
        {"SELECT b'1'; prepare transaction 'x'", true},
        {"SELECT $1; prepare transaction 'x'", true},
        {"SELECT a$b$ prepare transaction", true},
        {"SELECT 'prepare transaction'", false},
        {"SELECT \"prepare\" transaction", false},
        {"SELECT $$ prepare transaction $$", false},
        {"SELECT $tag$ $$ prepare transaction $tag$", false},
        {"-- prepare transaction", false},
        {"/* prepare transaction */", false},
        {"SELECT prepare, transaction", false},
        {"PREPARE stmt AS SELECT 1", false},
        {"PREPARE TRANSACTIONS", false},
        {"COMMIT; PREPARED", false},
        {"", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.sql);
        EXPECT_EQ(namesTwoPhaseCommand(row.sql), row.found);
    }
}

TEST(DataSourceStatusInfoTest, NeverUsedSourceGivesZeroTimesAndThirteenKeys) {
    const json j = DataSourceStatusInfo{}.toJson();
    // The count makes a new key fail here until this number is updated along with it.
    EXPECT_EQ(j.size(), 13u);
    EXPECT_EQ(j["pool_share_per_tenant"], 0);
    EXPECT_EQ(j["pool_waiting"], 0);
    EXPECT_EQ(j["last_used"], 0);
    // The library compares numbers by value across kinds, so an integer 0 would pass the next
    // check too. Only this one fixes that the average is written as a floating-point number even
    // when it is zero.
    EXPECT_TRUE(j["avg_query_time_ms"].is_number_float());
    EXPECT_EQ(j["avg_query_time_ms"], 0.0);
    EXPECT_EQ(j["status"], "unknown");
}

TEST(DataSourceStatusInfoTest, LastUsedIsInWholeMillisecondsAndStatusIsText) {
    DataSourceStatusInfo info;
    info.id = "a";
    info.status = ConnectionStatus::degraded;
    // 1234567 microseconds are 1234.567 milliseconds. The fraction is cut, not rounded, which
    // gives 1234 and not 1235.
    info.last_used = std::chrono::system_clock::time_point(std::chrono::microseconds(1234567));
    info.avg_query_time_ms = 3.5;
    const json j = info.toJson();
    EXPECT_EQ(j["last_used"], 1234);
    EXPECT_EQ(j["status"], "degraded");
    EXPECT_EQ(j["avg_query_time_ms"], 3.5);
}

// A value outside the enumeration gets the same text as ConnectionStatus::unknown, so a reader of
// the text cannot tell the two apart.
TEST(ConnectionStatusTest, EveryValueHasItsTextAndOthersAreUnknown) {
    const struct {
        ConnectionStatus status;
        const char* text;
    } cases[] = {
        {ConnectionStatus::unknown, "unknown"},
        {ConnectionStatus::connecting, "connecting"},
        {ConnectionStatus::connected, "connected"},
        {ConnectionStatus::degraded, "degraded"},
        {ConnectionStatus::disconnected, "disconnected"},
        {ConnectionStatus::error, "error"},
        {static_cast<ConnectionStatus>(9), "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(connectionStatusName(c.status), c.text);
    }
}

TEST(RequestTest, QueryRequestReadsPresentKeysAndKeepsDefaults) {
    // An array has none of the keys, and it is read like an empty object: the defaults come back
    // and no error is raised.
    const QueryRequest defaults = QueryRequest::fromJson(json::array());
    EXPECT_EQ(defaults.timeout_ms, 30000);
    EXPECT_EQ(defaults.max_rows, 10000);
    EXPECT_TRUE(defaults.include_metadata);

    // Each value differs from its default, so a key that was passed over would show. The timeout
    // of -1 comes through as sent: reading checks that it is an integer that fits, not that it
    // makes sense.
    const QueryRequest request = QueryRequest::fromJson({{"source_id", "s"},
                                                         {"sql", "SELECT ?"},
                                                         {"params", {"1", "2"}},
                                                         {"timeout_ms", -1},
                                                         {"max_rows", 1},
                                                         {"include_metadata", false}});
    EXPECT_EQ(request.source_id, "s");
    EXPECT_EQ(request.sql, "SELECT ?");
    EXPECT_EQ(request.params, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(request.timeout_ms, -1);
    EXPECT_EQ(request.max_rows, 1);
    EXPECT_FALSE(request.include_metadata);
}

TEST(RequestTest, ExecuteRequestReadsPresentKeysAndKeepsDefaults) {
    const ExecuteRequest defaults = ExecuteRequest::fromJson(json::object());
    EXPECT_EQ(defaults.timeout_ms, 30000);
    EXPECT_TRUE(defaults.auto_commit);

    // 12.0 is accepted because it is a whole number; 1.5 is refused by the integer rule tested
    // further down.
    const ExecuteRequest request = ExecuteRequest::fromJson(
        {{"source_id", "s"}, {"sql", "DELETE"}, {"timeout_ms", 12.0}, {"auto_commit", false}});
    EXPECT_EQ(request.source_id, "s");
    EXPECT_EQ(request.sql, "DELETE");
    EXPECT_EQ(request.timeout_ms, 12);
    EXPECT_FALSE(request.auto_commit);
}

// A route reads only the members a request names from its body (the others pass unbuilt): they
// are every key fromJson reads, so a body read that way gives the same request.
TEST(RequestTest, TheMembersARouteReadsAreEveryKeyRead) {
    const json query = {{"source_id", "s"}, {"sql", "SELECT ?"}, {"params", {"1"}},
                        {"timeout_ms", 5},  {"max_rows", 2},     {"include_metadata", false}};
    const json execute = {{"source_id", "s"},
                          {"sql", "DELETE"},
                          {"params", {"1"}},
                          {"timeout_ms", 5},
                          {"auto_commit", false}};
    const auto keysOf = [](const json& document) {
        std::set<std::string> keys;
        for (const auto& [key, value] : document.items()) {
            keys.insert(key);
        }
        return keys;
    };
    // The sets must match both ways. A key that fromJson reads but kMembers lacks would be dropped
    // before it got there, and the request would silently keep the default. A new request field
    // therefore belongs in kMembers and in the sample document above.
    EXPECT_EQ(QueryRequest::kMembers, keysOf(query));
    EXPECT_EQ(ExecuteRequest::kMembers, keysOf(execute));
    json with_others = query;
    with_others["unread"] = json::array({1, 2, 3});
    const QueryRequest read = QueryRequest::fromJson(
        jsonMembersOf(with_others, QueryRequest::kMembers, UnreadMembers::kDropped).read);
    EXPECT_EQ(read.params, (std::vector<std::string>{"1"}));
    EXPECT_EQ(read.max_rows, 2);
    EXPECT_FALSE(read.include_metadata);
}

TEST(RequestTest, KeysOfTheWrongKindRaiseTheLibraryTypeError) {
    const struct {
        json input;
        const char* message;
    } cases[] = {
        {{{"params", "x"}}, "type must be array, but is string"},
        {{{"params", {1}}}, "type must be string, but is number"},
        {{{"include_metadata", 1}}, "type must be boolean, but is number"},
        {{{"sql", nullptr}}, "type must be string, but is null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        try {
            QueryRequest::fromJson(c.input);
            ADD_FAILURE() << "no error raised";
        } catch (const json::type_error& e) {
            // Only part of the message is matched, since the library puts its own prefix with the
            // exception name in front.
            EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
    }
    EXPECT_THROW(ExecuteRequest::fromJson({{"auto_commit", "yes"}}), json::type_error);
    // Numbers are read by the one integer rule, which names the field and the value as sent.
    for (const json& not_integer : {json("1"), json(true), json(1.5), json(4294967296LL)}) {
        SCOPED_TRACE(not_integer.dump());
        try {
            QueryRequest::fromJson({{"max_rows", not_integer}});
            ADD_FAILURE() << "no error raised";
        } catch (const JsonNumberOutOfRange& e) {
            // The refused values include 4294967296, which is 2^32: cast to 32 bits it would
            // become 0, so the range has to be checked before the conversion. true is refused
            // here, although a configuration's port reads it as 1. The value is quoted as JSON, so
            // the string "1" appears with its quotation marks.
            EXPECT_EQ(std::string(e.what()),
                      "max_rows must be an integer from -2147483648 to 2147483647, not " +
                          not_integer.dump());
        }
    }
}

}  // namespace
}  // namespace korvax::data
