/*
 * Checks which values a default-constructed ZaveVozavaConfig holds and how fromJson turns parsed
 * JSON into one. Accepted documents run through a table whose rows carry their own check, and
 * refused ones through a second table that compares the exception text. In both, json::parse reads
 * the text first and fromJson gets the resulting value. Absent and unknown keys leave the
 * defaults, numbers are converted without a range check, and a value of the wrong type throws.
 * Each test builds its own objects, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>

#include "daemon/daemon_config.h"

namespace korvax::data {
namespace {

using nlohmann::json;

// The expected values are written out as literals, so changing a default in the struct fails here
// until both sides agree. Later cases lean on the same numbers: the ignored "Port" key, for
// example, must leave 8892.
TEST(ConfigFromJson, DefaultsMatchTheDocumentedValues) {
    ZaveVozavaConfig config;
    EXPECT_EQ(config.bind_address, "0.0.0.0");
    EXPECT_EQ(config.port, 8892);
    EXPECT_EQ(config.heartbeat_interval_ms, 30000);
    EXPECT_EQ(config.metrics_interval_ms, 10000);
    EXPECT_TRUE(config.auto_register);
    EXPECT_TRUE(config.storage_enabled);
    EXPECT_EQ(config.storage_backend, "filesystem");
    EXPECT_EQ(config.storage_path, "/var/lib/korvax/storage");
    EXPECT_FALSE(config.nfs_enabled);
    EXPECT_EQ(config.nfs_port, 2049);
    EXPECT_FALSE(config.agent_storage_enabled);
    EXPECT_FALSE(config.vector_enabled);
    EXPECT_EQ(config.vector_path, "/var/lib/korvax/vectors");
    EXPECT_EQ(config.embedding_url, "http://localhost:11434");
    // 7 characters of scheme, 9 of host name and 6 of colon and port make 22.
    EXPECT_EQ(config.embedding_url.size(), 22u);
    EXPECT_EQ(config.embedding_model, "nomic-embed-text");
    EXPECT_EQ(config.embedding_dimension, 768);
    EXPECT_EQ(config.config_timestamp, 0u);
    EXPECT_TRUE(config.labels.empty());
    EXPECT_TRUE(config.daemon_id.empty());
}

// A document that is accepted, and what it must yield.
struct AcceptedCase {
    const char* name;
    const char* document;
    // A std::function, because the rows mix captureless lambdas with isDefaults, which captures a
    // reference and so has no conversion to a plain function pointer.
    std::function<void(const ZaveVozavaConfig&)> check;
};

TEST(ConfigFromJson, AcceptsDocumentsAndConvertsValuesAsDocumented) {
    const ZaveVozavaConfig defaults;
    // Compares five fields that stand for the rest, not the whole struct. It holds a reference to
    // `defaults`, which must therefore outlive the table below.
    auto isDefaults = [&defaults](const ZaveVozavaConfig& c) {
        EXPECT_EQ(c.port, defaults.port);
        EXPECT_EQ(c.bind_address, defaults.bind_address);
        EXPECT_EQ(c.labels, defaults.labels);
        EXPECT_EQ(c.storage_path, defaults.storage_path);
        EXPECT_EQ(c.auto_register, defaults.auto_register);
    };
    // Integer fields take the JSON number as a C++ conversion would. 8080.9 becomes 8080 and -3.7
    // becomes -3; 4294976188 is 2^32 + 8892, so its low 32 bits give 8892. For the unsigned 64-bit
    // timestamp the fraction goes first and the sign wraps after: -1000.25 becomes -1000, then
    // 2^64 - 1000, which is UINT64_MAX - 999. Doubles just below 2^64 lie 2048 apart, so that
    // result is reachable only through an integer, not by adding 2^64 in floating point.
    const AcceptedCase cases[] = {
        {"empty object", "{}", isDefaults},
        {"top-level array", "[1,2]", isDefaults},
        {"top-level string", "\"x\"", isDefaults},
        {"top-level number", "7", isDefaults},
        {"fraction cut toward zero", R"({"port": 8080.9})",
         [](const ZaveVozavaConfig& c) { EXPECT_EQ(c.port, 8080); }},
        {"negative fraction cut toward zero", R"({"port": -3.7})",
         [](const ZaveVozavaConfig& c) { EXPECT_EQ(c.port, -3); }},
        {"boolean true is 1", R"({"port": true})",
         [](const ZaveVozavaConfig& c) { EXPECT_EQ(c.port, 1); }},
        {"boolean false is 0", R"({"heartbeat_interval_ms": false})",
         [](const ZaveVozavaConfig& c) { EXPECT_EQ(c.heartbeat_interval_ms, 0); }},
        {"integer beyond 32 bits keeps its low bits", R"({"port": 4294976188})",
         [](const ZaveVozavaConfig& c) { EXPECT_EQ(c.port, 8892); }},
        {"empty label list", R"({"labels": []})",
         [](const ZaveVozavaConfig& c) { EXPECT_TRUE(c.labels.empty()); }},
        {"label list replaces", R"({"labels": ["prod", "gpu"]})",
         [](const ZaveVozavaConfig& c) {
             // The outer parentheses keep the comma inside the braces from splitting the macro's
             // arguments.
             EXPECT_EQ(c.labels, (std::vector<std::string>{"prod", "gpu"}));
         }},
        {"allowed host names", R"({"allowed_hosts": ["dash.example", "gw.lab:8892"]})",
         [](const ZaveVozavaConfig& c) {
             EXPECT_EQ(c.allowed_hosts, (std::vector<std::string>{"dash.example", "gw.lab:8892"}));
         }},
        {"key in other letter case ignored", R"({"Port": 1234})",
         [](const ZaveVozavaConfig& c) { EXPECT_EQ(c.port, 8892); }},
        {"unknown keys ignored", R"({"data_sources": [{"id": "x"}]})", isDefaults},
        {"negative timestamp wraps", R"({"config_timestamp": -1})",
         [](const ZaveVozavaConfig& c) { EXPECT_EQ(c.config_timestamp, UINT64_MAX); }},
        {"fractional timestamp cut", R"({"config_timestamp": 12.9})",
         [](const ZaveVozavaConfig& c) { EXPECT_EQ(c.config_timestamp, 12u); }},
        {"negative fractional timestamp cut, then wrapped", R"({"config_timestamp": -1.5})",
         [](const ZaveVozavaConfig& c) { EXPECT_EQ(c.config_timestamp, UINT64_MAX); }},
        {"negative fractional timestamp wraps exactly", R"({"config_timestamp": -1000.25})",
         [](const ZaveVozavaConfig& c) { EXPECT_EQ(c.config_timestamp, UINT64_MAX - 999); }},
        {"values not validated", R"({"bind_address": "", "port": 0, "metrics_interval_ms": -5})",
         [](const ZaveVozavaConfig& c) {
             EXPECT_EQ(c.bind_address, "");
             // Zero and a negative interval arrive unchanged: fromJson does no range check, so
             // code that uses these fields can meet such values.
             EXPECT_EQ(c.port, 0);
             EXPECT_EQ(c.metrics_interval_ms, -5);
         }},
        {"every text and flag field read",
         R"({"daemon_id": "d1", "daemon_name": "n", "controller_url": "http://c",
             "api_key": "k", "auto_register": false, "data_dir": "/d", "log_file": "/l",
             "tls_cert": "c", "tls_key": "k2", "storage_enabled": false,
             "storage_backend": "memory", "storage_path": "/s", "nfs_enabled": true,
             "nfs_port": 3049, "agent_storage_enabled": true, "agent_storage_source": "a",
             "vector_enabled": true, "vector_path": "/v", "embedding_url": "http://e",
             "embedding_model": "m", "embedding_dimension": 384, "config_id": "cfg",
             "config_timestamp": 99})",
         [](const ZaveVozavaConfig& c) {
             // Where the first test states a default for a field, the value here differs from it,
             // so a key that fromJson forgot to read would show up as the old default.
             EXPECT_EQ(c.daemon_id, "d1");
             EXPECT_EQ(c.daemon_name, "n");
             EXPECT_EQ(c.controller_url, "http://c");
             EXPECT_EQ(c.api_key, "k");
             EXPECT_FALSE(c.auto_register);
             EXPECT_EQ(c.data_dir, "/d");
             EXPECT_EQ(c.log_file, "/l");
             EXPECT_EQ(c.tls_cert, "c");
             EXPECT_EQ(c.tls_key, "k2");
             EXPECT_FALSE(c.storage_enabled);
             EXPECT_EQ(c.storage_backend, "memory");
             EXPECT_EQ(c.storage_path, "/s");
             EXPECT_TRUE(c.nfs_enabled);
             EXPECT_EQ(c.nfs_port, 3049);
             EXPECT_TRUE(c.agent_storage_enabled);
             EXPECT_EQ(c.agent_storage_source, "a");
             EXPECT_TRUE(c.vector_enabled);
             EXPECT_EQ(c.vector_path, "/v");
             EXPECT_EQ(c.embedding_url, "http://e");
             EXPECT_EQ(c.embedding_model, "m");
             EXPECT_EQ(c.embedding_dimension, 384);
             EXPECT_EQ(c.config_id, "cfg");
             EXPECT_EQ(c.config_timestamp, 99u);
         }},
    };
    for (const AcceptedCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each row, so nothing a former document set can carry over.
        ZaveVozavaConfig config;
        // An exception ends the whole test here, since running the check on an unassigned config
        // would only report misleading differences. The parse sits inside the macro too, so a typo
        // in a row's document is reported under that row's name.
        ASSERT_NO_THROW(config = ZaveVozavaConfig::fromJson(json::parse(c.document)));
        c.check(config);
    }
}

// Conversion is not equally lenient for all fields: `true` is accepted for port but refused for
// config_timestamp, and the number 1 is refused for a flag.
TEST(ConfigFromJson, RefusesWronglyTypedKeysWithTheLibrarysTypeError) {
    struct RefusedCase {
        const char* document;
        // Only the part after the library's fixed prefix, which the loop puts in front.
        const char* message;
    };
    // The last row tells its two errors apart by the text: labels given as 5 would complain about
    // an array, so the message about a number shows that port was read first.
    const RefusedCase cases[] = {
        {R"({"port": "8080"})", "type must be number, but is string"},
        {R"({"auto_register": 1})", "type must be boolean, but is number"},
        {R"({"labels": ["prod", 7]})", "type must be string, but is number"},
        {R"({"labels": "prod"})", "type must be array, but is string"},
        {R"({"config_timestamp": true})", "type must be number, but is boolean"},
        {R"({"allowed_hosts": "dash.example"})", "type must be array, but is string"},
        {R"({"daemon_id": null})", "type must be string, but is null"},
        {R"({"nfs_port": {}})", "type must be number, but is object"},
        {R"({"storage_enabled": "yes"})", "type must be boolean, but is string"},
        // Two wrong keys: the one earlier in field order is reported.
        {R"({"labels": 5, "port": "x"})", "type must be number, but is string"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.document);
        try {
            ZaveVozavaConfig::fromJson(json::parse(c.document));
            // Non-fatal, so the remaining rows still run when one document is wrongly accepted.
            ADD_FAILURE() << "no error";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 302);
            // Compares the complete text. Building the JSON library with JSON_DIAGNOSTICS adds the
            // value's path to the message and would break this match.
            EXPECT_EQ(std::string(e.what()),
                      std::string("[json.exception.type_error.302] ") + c.message);
        }
    }
}

}  // namespace
}  // namespace korvax::data
