// The NFS configuration records: defaults, JSON forms, readers' tolerance and type errors, and
// the structure-safety checks of their texts.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json_numbers.h"
#include "nfs/nfs_config.h"

namespace korvax::data {
namespace {

using nlohmann::json;

// A document that isn't an object is no error: each of the five texts must read as an untouched
// record, whose JSON form is compared as a whole.
TEST(NfsConfigJson, NonObjectsReadAsDefaultsAndWriteTheFourKeys) {
    const json expected = NFSConfiguration{}.toJson();
    for (const char* text : {"{}", "null", "5", "[]", "\"x\""}) {
        SCOPED_TRACE(text);
        const json written = NFSConfiguration::fromJson(json::parse(text)).toJson();
        EXPECT_EQ(written, expected);
    }
    // The JSON library iterates an object in sorted key order, so the list can be compared
    // alphabetically whatever order the writer fills it in. "cluster" is absent because a default
    // record has none; it is written only once the optional holds a value.
    std::vector<std::string> keys;
    for (auto it = expected.begin(); it != expected.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "exports", "global", "remote_mounts"}));
    EXPECT_EQ(expected["exports"], json::array());
    EXPECT_EQ(expected["remote_mounts"], json::array());
    EXPECT_EQ(expected["enabled"], false);
}

// The routes read only a record's kMembers of a body (the others pass unbuilt): they are the keys
// its JSON form writes, which its reader reads back.
TEST(NfsConfigJson, TheMembersTheRoutesReadAreTheKeysWritten) {
    const auto keysOf = [](const json& document) {
        std::set<std::string> keys;
        for (auto it = document.begin(); it != document.end(); ++it) {
            keys.insert(it.key());
        }
        return keys;
    };
    NFSConfiguration configuration;
    // The cluster must be set first, since the writer leaves its key out of a record without one
    // and the set would then be one key short of kMembers.
    configuration.cluster = DaveZazoreClusterConfig{};
    EXPECT_EQ(keysOf(configuration.toJson()), NFSConfiguration::kMembers);
    EXPECT_EQ(keysOf(GaneshaExportConfig{}.toJson()), GaneshaExportConfig::kMembers);
    EXPECT_EQ(keysOf(RemoteDaveZazoreMount{}.toJson()), RemoteDaveZazoreMount::kMembers);
}

// dump() writes compact text with sorted keys, so the whole default document is one fixed string.
// Adding or renaming a key, or changing a default, makes this test fail.
TEST(NfsConfigJson, DefaultGlobalDocumentIsByteExact) {
    EXPECT_EQ(GaneshaGlobalConfig{}.toJson().dump(),
              R"({"chunks_lru_size":10000,"cluster_name":"korvax-nfs","cluster_peers":[],)"
              R"("clustered":false,"dbus_enabled":true,"dbus_name":"org.ganesha.nfsd",)"
              R"("domain_name":"localdomain","entries_lru_size":100000,"fh_cache_enable":true,)"
              R"("fh_cache_size":100000,"grace_period":90,"lease_lifetime":90,)"
              R"("log_file":"/var/log/ganesha/ganesha.log","log_level":"EVENT",)"
              R"("max_requests":1024,"mount_port":0,"nfs_port":2049,"nlm_port":0,)"
              R"("num_workers":16,"recv_hiwat":1048576,"rquota_port":875,"send_hiwat":1048576})");
}

// For the cluster it is the presence of the key that counts, not its value: a null still fills the
// optional, with a record of defaults. Leaving the key out gives no cluster at all.
TEST(NfsConfigJson, NullClusterIsPresentWithDefaults) {
    const NFSConfiguration config = NFSConfiguration::fromJson(json::parse(R"({"cluster":null})"));
    ASSERT_TRUE(config.cluster.has_value());
    EXPECT_EQ(config.toJson()["cluster"].dump(),
              R"({"consistency_level":"eventual","id":"","members":[],"name":"",)"
              R"("replication_factor":1,"replication_mode":"none"})");
}

TEST(NfsConfigJson, ExportGivenOnlyAnIdKeepsEveryDefault) {
    // The doubled braces build the object {"export_id":7}, because the library takes a list of
    // pairs that start with a string as an object.
    const GaneshaExportConfig e = GaneshaExportConfig::fromJson(json{{"export_id", 7}});
    EXPECT_EQ(e.export_id, 7);
    EXPECT_EQ(e.toJson().dump(),
              R"({"clients":[],"export_id":7,"fsal_name":"VFS","fsal_type":0,)"
              R"("max_read_size":1048576,"max_write_size":1048576,"nfs_v3":true,"nfs_v4":true,)"
              R"("nfs_v4_1":true,"nfs_v4_2":true,"path":"","preferred_read_size":1048576,)"
              R"("preferred_write_size":1048576,"pseudo_path":"",)"
              R"("security_flavors":["sys","krb5","krb5i","krb5p"],"tag":"","tenant_id":""})");
}

TEST(NfsConfigJson, ClientRuleElementsStartFromTheClientDefaults) {
    const std::string default_rule =
        R"({"access_type":"RW","all_squash":false,"anonymous_gid":65534,)"
        R"("anonymous_uid":65534,"clients":"*","protocols":[],"root_squash":true})";
    struct Row {
        const char* clients;
        std::vector<std::string> expected;
    };
    // The rows follow how the library iterates a value. An array gives its elements, and an
    // element that isn't an object, such as 5, becomes a default rule. Null gives no elements and
    // so no rules, while a lone 7 counts as one element. An object gives its member values in key
    // order, so "a" with h1 comes before "b" with h2 although it is written second.
    const std::vector<Row> rows = {
        {"[{}]", {default_rule}},
        {"[5]", {default_rule}},
        {"null", {}},
        {"7", {default_rule}},
        {R"({"b":{"clients":"h2"},"a":{"clients":"h1","protocols":["3"]}})",
         {R"({"access_type":"RW","all_squash":false,"anonymous_gid":65534,)"
          R"("anonymous_uid":65534,"clients":"h1","protocols":["3"],"root_squash":true})",
          R"({"access_type":"RW","all_squash":false,"anonymous_gid":65534,)"
          R"("anonymous_uid":65534,"clients":"h2","protocols":[],"root_squash":true})"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.clients);
        const GaneshaExportConfig e = GaneshaExportConfig::fromJson(
            json::parse(std::string(R"({"clients":)") + row.clients + "}"));
        std::vector<std::string> rules;
        for (const GaneshaClientConfig& c : e.clients) {
            rules.push_back(c.toJson().dump());
        }
        EXPECT_EQ(rules, row.expected);
    }
}

// A number field takes an integer of 32 bits in any JSON spelling; a fraction, a boolean or a
// wider number is refused naming the field and the value, never cut or wrapped.
TEST(NfsConfigJson, NumbersTakeOnlyIntegersOf32Bits) {
    struct Row {
        const char* value;
        int32_t expected;
    };
    // 2049.0 and 1e3 are parsed as floating point but hold whole values, so they are taken as 2049
    // and 1000. Both ends of the 32-bit range are themselves accepted.
    const std::vector<Row> taken = {
        {"2049", 2049},
        {"-1", -1},
        {"2049.0", 2049},
        {"-2147483648", -2147483648},
        {"2147483647", 2147483647},
        {"1e3", 1000},
    };
    for (const Row& row : taken) {
        SCOPED_TRACE(row.value);
        const auto global = GaneshaGlobalConfig::fromJson(
            json::parse(std::string(R"({"nfs_port":)") + row.value + "}"));
        EXPECT_EQ(global.nfs_port, row.expected);
    }
    // Several of these would turn into plausible numbers if cut to 32 bits: 4294967297 would
    // become 1, 4294967296.0 would become 0 and 18446744073709551615 would become -1. 2147483648
    // is the first value past the upper end. Null is refused too and does not select the default.
    const std::vector<std::string> refused = {
        "true",         "false",      "2049.9",
        "-2.7",         "4294967297", "2147483648",
        "4294967296.0", "1e300",      "18446744073709551615",
        "\"2049\"",     "null",       "{}",
    };
    for (const std::string& value : refused) {
        SCOPED_TRACE(value);
        try {
            // The second argument is put in front of the field name in the message, so a caller
            // reading a nested record can report the full path, here global.nfs_port.
            GaneshaGlobalConfig::fromJson(json::parse(R"({"nfs_port":)" + value + "}"), "global.");
            ADD_FAILURE() << "no error";
        } catch (const JsonNumberOutOfRange& e) {
            // The expected text ends with the value as the library writes it, not as it was
            // spelled in the document, since a float may come out differently: 1e300 is dumped as
            // 1e+300.
            EXPECT_EQ(std::string(e.what()),
                      "global.nfs_port must be an integer from -2147483648 to 2147483647, not " +
                          json::parse(value).dump());
        }
    }
}

TEST(NfsConfigJson, WrongTypesFailWithTheLibraryMessage) {
    struct Row {
        const char* document;
        std::string message;
    };
    // Fields other than numbers let the library's own exception through, at whatever depth the
    // value sits. The lists of plain strings are strict about their container: a lone "sys" is
    // refused for security_flavors, whereas a lone value for an export's clients is read as one
    // element.
    const std::vector<Row> rows = {
        {R"({"enabled":1})", "type must be boolean, but is number"},
        {R"({"exports":[{"path":5}]})", "type must be string, but is number"},
        {R"({"exports":[{"security_flavors":"sys"}]})", "type must be array, but is string"},
        {R"({"exports":[{"security_flavors":["sys",1]}]})", "type must be string, but is number"},
        {R"({"remote_mounts":[{"read_only":null}]})", "type must be boolean, but is null"},
        {R"({"cluster":{"members":{}}})", "type must be array, but is object"},
        {R"({"exports":[{"clients":[{"root_squash":"yes"}]}]})",
         "type must be boolean, but is string"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.document);
        try {
            NFSConfiguration::fromJson(json::parse(row.document));
            ADD_FAILURE() << "no error";
        } catch (const json::type_error& e) {
            // 302 is the library's id for reading a value as the wrong type.
            EXPECT_EQ(e.id, 302);
            EXPECT_EQ(std::string(e.what()), "[json.exception.type_error.302] " + row.message);
        }
    }
}

TEST(NfsConfigJson, ExportsObjectGivesOneExportPerMemberInKeyOrder) {
    // "z" is written first but "a" sorts first, so export 2 must come out ahead of export 1.
    const NFSConfiguration config = NFSConfiguration::fromJson(
        json::parse(R"({"exports":{"z":{"export_id":1},"a":{"export_id":2}}})"));
    ASSERT_EQ(config.exports.size(), 2u);
    EXPECT_EQ(config.exports[0].export_id, 2);
    EXPECT_EQ(config.exports[1].export_id, 1);
    const NFSConfiguration single =
        NFSConfiguration::fromJson(json::parse(R"({"exports":[{"export_id":3}]})"));
    ASSERT_EQ(single.exports.size(), 1u);
    EXPECT_EQ(single.exports[0].export_id, 3);
}

TEST(NfsConfigJson, WrittenRecordsReadBackUnchanged) {
    NFSConfiguration config;
    config.enabled = true;
    config.global.nfs_port = 12049;
    config.global.cluster_peers = {"p1", "p2"};
    config.global.dbus_enabled = false;
    GaneshaExportConfig e;
    e.export_id = 9;
    e.path = "/srv/x y";
    e.pseudo_path = "/x";
    // The default is four flavors, so an empty list has to be written as an empty array and read
    // back as empty, without falling back to the default.
    e.security_flavors = {};
    e.nfs_v4_2 = false;
    GaneshaClientConfig client;
    client.clients = "10.0.0.0/8";
    client.all_squash = true;
    client.protocols = {"3", "4"};
    // A changed rule next to an untouched one, and likewise for the exports below, would show
    // values carried over from one element to the next.
    e.clients = {client, GaneshaClientConfig{}};
    config.exports = {e, GaneshaExportConfig{}};
    RemoteDaveZazoreMount mount;
    mount.id = "m1";
    mount.remote_port = 20490;
    mount.async = true;
    config.remote_mounts = {mount};
    config.cluster = DaveZazoreClusterConfig{"c", "n", {"a"}, "sync", 3, "strong"};

    // The records are compared through their JSON forms, first directly and then after a trip
    // through text, as a stored or sent document would take.
    const json written = config.toJson();
    EXPECT_EQ(NFSConfiguration::fromJson(written).toJson(), written);
    EXPECT_EQ(NFSConfiguration::fromJson(json::parse(written.dump())).toJson().dump(),
              written.dump());
}

TEST(NfsConfigTexts, StructureCharactersAreRefusedNamingTheField) {
    struct Row {
        const char* document;
        std::string error;  // empty: accepted
    };
    const std::vector<Row> rows = {
        {R"({"exports":[{"path":"/srv/with space","pseudo_path":"/a"}]})", ""},
        {R"({"exports":[{"path":"/srv/\"x"}]})", "Invalid character in exports[0].path"},
        {R"({"exports":[{},{"pseudo_path":"/a;b"}]})",
         "Invalid character in exports[1].pseudo_path"},
        {R"({"exports":[{"tag":"a}b"}]})", "Invalid character in exports[0].tag"},
        {R"({"exports":[{"fsal_name":"VFS{"}]})", "Invalid character in exports[0].fsal_name"},
        {R"({"exports":[{"security_flavors":["sys","k#"]}]})",
         "Invalid character in exports[0].security_flavors[1]"},
        {R"({"exports":[{"clients":[{},{"clients":"a\nb"}]}]})",
         "Invalid character in exports[0].clients[1].clients"},
        {R"({"exports":[{"clients":[{"access_type":"RW\r"}]}]})",
         "Invalid character in exports[0].clients[0].access_type"},
        {R"({"global":{"log_level":"EVENT\u0000"}})", "Invalid character in global.log_level"},
        {R"({"global":{"domain_name":"x;y"}})", "Invalid character in global.domain_name"},
        {R"({"global":{"dbus_name":"a\nBusName=b"}})", "Invalid character in global.dbus_name"},
        {R"({"remote_mounts":[{"name":"a;b#{c}\"d"}]})", ""},
        {R"({"remote_mounts":[{"name":"a\nExecStart=/bin/x"}]})",
         "Invalid character in remote_mounts[0].name"},
        {R"({"remote_mounts":[{"local_mount_point":"/mnt/\u0000"}]})",
         "Invalid character in remote_mounts[0].local_mount_point"},
        {R"({"cluster":{"name":"a\nb"}})", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.document);
        std::string error;
        const bool safe =
            checkConfigurationTexts(NFSConfiguration::fromJson(json::parse(row.document)), error);
        // An empty expected error stands for acceptance, and an accepted record must also leave
        // the error text empty.
        EXPECT_EQ(safe, row.error.empty());
        EXPECT_EQ(error, row.error);
    }
}

}  // namespace
}  // namespace korvax::data
