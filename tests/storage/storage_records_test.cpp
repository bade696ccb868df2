// JSON forms of the storage records and the shared path and checksum helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "common/json_members.h"
#include "common/json_numbers.h"
#include "storage/checksum.h"
#include "storage/storage_config.h"
#include "storage/storage_paths.h"
#include "storage/storage_types.h"

namespace korvax::data {
namespace {

using nlohmann::json;

// Pins how fromJson arrives at the quota: storage_quota_bytes wins when present, otherwise
// storage_quota_gb is multiplied by 2^30 and cut to a whole byte, and with neither the default is
// 50 GiB (50 * 1073741824 = 53687091200).
TEST(TenantConfigJson, QuotaFromBytesOrGibibytesWithTheirFraction) {
    struct Row {
        const char* input;
        int64_t quota;
    };
    // 1.9 GiB is 2040109465.6 bytes and becomes 2040109465. The row with 8589934591.5 lies half a
    // GiB under 2^63, the largest region an int64_t can still hold. The negative byte count passes
    // here because fromJson checks only the range of the type; the tenant routes refuse it
    // themselves.
    const std::vector<Row> rows = {
        {R"({})", 53687091200},
        {R"({"storage_quota_gb": 2})", 2147483648},
        {R"({"storage_quota_gb": 2, "storage_quota_bytes": 1000})", 1000},
        // A fraction of a GiB counts, rounded down to a byte.
        {R"({"storage_quota_gb": 1.9})", 2040109465},
        {R"({"storage_quota_gb": 0.5})", 536870912},
        {R"({"storage_quota_gb": 0.2})", 214748364},
        {R"({"storage_quota_gb": 0.001})", 1073741},
        {R"({"storage_quota_gb": 0})", 0},
        {R"({"storage_quota_gb": 8589934591.5})", 9223372036317904896},
        {R"({"storage_quota_bytes": 1500.7})", 1500},
        {R"({"storage_quota_bytes": -5})", -5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(TenantConfig::fromJson(json::parse(row.input)).storage_quota_bytes, row.quota);
    }
}

// The tenant routes read only TenantConfig::kMembers of a body (the others pass unbuilt): they
// are every key fromJson reads.
TEST(TenantConfigJson, TheMembersTheRoutesReadAreEveryKeyRead) {
    // One sample value for every key fromJson knows. The booleans are false, the lists are not
    // empty and the numbers differ from the defaults, so a value lost on the way through the
    // member filter shows up in the comparison below. A key added to TenantConfig::kMembers must
    // be added here too.
    const json tenant = {{"id", "t"},
                         {"name", "n"},
                         {"description", "d"},
                         {"nfs_access", false},
                         {"api_access", false},
                         {"enabled", false},
                         {"allowed_networks", {"10.0.0.0/8"}},
                         {"api_keys", {"k"}},
                         {"db_access", {"s"}},
                         {"vector_collections", {"v"}},
                         {"retention_days", 3},
                         {"storage_quota_bytes", 5},
                         {"storage_quota_gb", 1}};
    std::set<std::string> keys;
    for (const auto& [key, value] : tenant.items()) {
        keys.insert(key);
    }
    // Compared as sets, so the check works in both directions: a key in kMembers that the sample
    // lacks fails it, and so does a sample key that kMembers lacks.
    EXPECT_EQ(TenantConfig::kMembers, keys);
    json with_others = tenant;
    // A member outside kMembers is dropped by jsonMembersOf before fromJson runs, and the result
    // must equal that of the body without it.
    with_others["unread"] = json::array({1, 2, 3});
    const TenantConfig read = TenantConfig::fromJson(
        jsonMembersOf(with_others, TenantConfig::kMembers, UnreadMembers::kDropped).read);
    EXPECT_EQ(read.toJson(), TenantConfig::fromJson(tenant).toJson());
    // toJson leaves the API keys out, so the comparison of the two documents cannot notice if they
    // were dropped; they are compared on their own.
    EXPECT_EQ(read.api_keys, (std::vector<std::string>{"k"}));
}

// A document that parses but is no object counts as one without members: fromJson returns the
// defaults instead of throwing. An empty object must give the same, so every key is optional at
// this level, the id included.
TEST(TenantConfigJson, NonObjectsGiveTheDefaults) {
    for (const char* input : {"[]", "[1,2]", "\"acme\"", "null", "42", "{}"}) {
        SCOPED_TRACE(input);
        const TenantConfig t = TenantConfig::fromJson(json::parse(input));
        EXPECT_EQ(t.id, "");
        EXPECT_EQ(t.storage_quota_bytes, 53687091200);
        EXPECT_EQ(t.retention_days, 30);
        EXPECT_TRUE(t.nfs_access);
        EXPECT_TRUE(t.api_access);
        EXPECT_TRUE(t.enabled);
        EXPECT_TRUE(t.allowed_networks.empty());
    }
}

// A value of the wrong JSON type is not converted or skipped: the exception of nlohmann::json goes
// through to the caller. This holds for list elements too, as the number inside api_keys shows.
TEST(TenantConfigJson, WronglyTypedKeysThrowTheLibrarysError) {
    for (const char* input :
         {R"({"storage_quota_bytes": "10"})", R"({"name": 5})", R"({"allowed_networks": "x"})",
          R"({"enabled": "yes"})", R"({"api_keys": [1]})", R"({"storage_quota_gb": "2"})"}) {
        SCOPED_TRACE(input);
        EXPECT_THROW(TenantConfig::fromJson(json::parse(input)), json::exception);
    }
    // The loop above already requires this input to throw, so this block only looks at the text.
    // That text reaches people who sent a bad document, and it must tell the wanted type and the
    // one found.
    try {
        TenantConfig::fromJson(json::parse(R"({"storage_quota_bytes": "10"})"));
    } catch (const json::type_error& e) {
        EXPECT_NE(std::string(e.what()).find("type must be number, but is string"),
                  std::string::npos);
    }
}

// A number of the right type but outside its field raises JsonNumberOutOfRange instead of wrapping
// or being clamped. The messages are compared whole, so a change of wording in the number helpers
// has to be made here as well.
TEST(TenantConfigJson, NumbersBeyondTheirFieldAreRefusedNamingIt) {
    struct Row {
        const char* input;
        std::string message;
    };
    // Each refusal names the field, its range and the value as sent.
    const std::string kQuotaGb = "storage_quota_gb must be at least 0 and below 8589934592, not ";
    const std::string kQuotaBytes =
        "storage_quota_bytes must be an integer from -9223372036854775808 to "
        "9223372036854775807, not ";
    const std::string kRetention =
        "retention_days must be an integer from -2147483648 to 2147483647, not ";
    // The GiB bound is 2^33, because 2^33 * 2^30 = 2^63 is the first byte count an int64_t cannot
    // hold; the bound itself is refused. 18446744073709551615 is 2^64 - 1, which would turn into
    // -1 if it were simply cast to a signed 64-bit integer, and 2147483648 is one more than a
    // 32-bit int holds.
    const std::vector<Row> rows = {
        {R"({"storage_quota_gb": 1e30})", kQuotaGb + "1e+30"},
        {R"({"storage_quota_gb": 9000000000000})", kQuotaGb + "9000000000000"},
        {R"({"storage_quota_gb": 8589934592})", kQuotaGb + "8589934592"},
        {R"({"storage_quota_gb": -1})", kQuotaGb + "-1"},
        {R"({"storage_quota_gb": -0.001})", kQuotaGb + "-0.001"},
        {R"({"storage_quota_bytes": 1e30})", kQuotaBytes + "1e+30"},
        {R"({"storage_quota_bytes": 18446744073709551615})", kQuotaBytes + "18446744073709551615"},
        {R"({"retention_days": 2147483648})", kRetention + "2147483648"},
        {R"({"retention_days": -1e30})", kRetention + "-1e+30"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        try {
            TenantConfig::fromJson(json::parse(row.input));
            // Reached only when fromJson returned normally. An exception of another type is not
            // caught here and fails the test by itself.
            ADD_FAILURE() << "no error raised";
        } catch (const JsonNumberOutOfRange& e) {
            EXPECT_EQ(std::string(e.what()), row.message);
        }
    }
}

// The document is compared as text, which fixes its key names, their order and the number format
// in one go. It relies on nlohmann::json keeping object members sorted by key.
TEST(TenantConfigJson, DocumentHasTwelveSortedKeysWithoutSecretsOrTimes) {
    TenantConfig t;
    t.id = "acme";
    t.name = "Acme";
    // 1.5 GiB on purpose: storage_quota_gb shows only the whole part, 1, while storage_quota_bytes
    // keeps the exact value. Reading the document back loses nothing, since the byte count takes
    // precedence.
    t.storage_quota_bytes = 1610612736;
    t.api_keys = {"secret"};
    t.created_at = std::chrono::system_clock::now();
    const json j = t.toJson();
    EXPECT_EQ(j.dump(),
              R"({"allowed_networks":[],"api_access":true,"db_access":[],"description":"",)"
              R"("enabled":true,"id":"acme","name":"Acme","nfs_access":true,"retention_days":30,)"
              R"("storage_quota_bytes":1610612736,"storage_quota_gb":1,"vector_collections":[]})");
}

// Fields are set away from their defaults, so a field that either toJson or fromJson forgets comes
// back different.
TEST(TenantConfigJson, RoundTripKeepsEverythingButKeysAndTimes) {
    TenantConfig t;
    t.id = "t1";
    t.name = "Tenant One";
    t.description = "d";
    // Less than one GiB, so a quota rebuilt from the whole GiB of the document could not come back
    // as 12345.
    t.storage_quota_bytes = 12345;
    t.retention_days = 7;
    t.nfs_access = false;
    t.api_access = false;
    t.allowed_networks = {"10.0.0.0/8"};
    t.api_keys = {"k1"};
    t.db_access = {"db1", "db2"};
    t.vector_collections = {"v"};
    t.enabled = false;
    t.created_at = t.updated_at = std::chrono::system_clock::now();
    const TenantConfig back = TenantConfig::fromJson(t.toJson());
    EXPECT_EQ(back.id, t.id);
    EXPECT_EQ(back.name, t.name);
    EXPECT_EQ(back.description, t.description);
    EXPECT_EQ(back.storage_quota_bytes, t.storage_quota_bytes);
    EXPECT_EQ(back.retention_days, t.retention_days);
    EXPECT_EQ(back.nfs_access, t.nfs_access);
    EXPECT_EQ(back.api_access, t.api_access);
    EXPECT_EQ(back.allowed_networks, t.allowed_networks);
    EXPECT_EQ(back.db_access, t.db_access);
    EXPECT_EQ(back.vector_collections, t.vector_collections);
    EXPECT_EQ(back.enabled, t.enabled);
    // The document carries neither API keys nor times, so they come back empty and at the clock's
    // epoch. Code that saves a tenant through toJson alone would lose its keys.
    EXPECT_TRUE(back.api_keys.empty());
    EXPECT_EQ(back.created_at, TimePoint{});
    EXPECT_EQ(back.updated_at, TimePoint{});
}

// The percentage is used / quota * 100 and is not capped: 3 GiB of 2 GiB gives 150. A quota of 0
// gives 0 percent, so nothing is divided by zero.
TEST(TenantUsageJson, PercentAndFractionalGibibytes) {
    struct Row {
        int64_t used;
        int64_t quota;
        double percent;
        double quota_gb;
    };
    const std::vector<Row> rows = {
        {12345, 0, 0.0, 0.0},
        {3 * kBytesPerGiB, 2 * kBytesPerGiB, 150.0, 2.0},
        {0, 1610612736, 0.0, 1.5},
        {1, 4, 25.0, 4.0 / kBytesPerGiB},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.used);
        TenantUsage u;
        u.storage_used_bytes = row.used;
        u.storage_quota_bytes = row.quota;
        const json j = u.toJson();
        EXPECT_DOUBLE_EQ(j["usage_percent"].get<double>(), row.percent);
        // Here the GiB value is a fraction, unlike in the tenant document, and it must stay a
        // floating-point number in JSON even when it is whole, as with 2.0.
        EXPECT_TRUE(j["storage_quota_gb"].is_number_float());
        EXPECT_DOUBLE_EQ(j["storage_quota_gb"].get<double>(), row.quota_gb);
        EXPECT_EQ(j.size(), 12u);
    }
}

TEST(TenantUsageJson, KeysInByteOrder) {
    TenantUsage u;
    u.tenant_id = "t";
    const json j = u.toJson();
    std::vector<std::string> keys;
    for (const auto& item : j.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "artifact_storage_bytes", "directory_count", "file_count",
                        "session_storage_bytes", "storage_quota_bytes", "storage_quota_gb",
                        "storage_used_bytes", "storage_used_gb", "swarm_storage_bytes", "tenant_id",
                        "upload_storage_bytes", "usage_percent"}));
}

// Times leave as whole milliseconds since the epoch with the rest cut off, not rounded: 999999 ns
// gives 0 and 2500000 ns gives 2.
TEST(FileEntryJson, TimesAreTruncatedMilliseconds) {
    struct Row {
        int64_t nanos;
        int64_t millis;
    };
    for (const Row& row : std::vector<Row>{{0, 0}, {999999, 0}, {1000000, 1}, {2500000, 2}}) {
        SCOPED_TRACE(row.nanos);
        FileEntry e;
        // The system clock's tick differs between standard libraries and can be coarser than a
        // nanosecond, so the conversion has to be an explicit cast.
        e.created_at = TimePoint(
            std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(row.nanos)));
        e.modified_at = e.created_at;
        const json j = e.toJson();
        EXPECT_EQ(j["created_at"], row.millis);
        EXPECT_EQ(j["modified_at"], row.millis);
    }
}

// An entry with nothing set still writes all its keys, with metadata as an empty object and not
// null, so a reader can look members up without testing for them first.
TEST(FileEntryJson, DefaultEntryHasNineKeysAndEmptyMetadataObject) {
    FileEntry e;
    EXPECT_EQ(e.toJson().dump(),
              R"({"checksum":"","content_type":"","created_at":0,"is_directory":false,)"
              R"("metadata":{},"modified_at":0,"name":"","path":"","size_bytes":0})");
    e.metadata = {{"b", "2"}, {"a", "1"}};
    EXPECT_EQ(e.toJson()["metadata"].dump(), R"({"a":"1","b":"2"})");
}

// error and success are written for failures and successes alike; the other members appear only
// when they carry something. A successful read of an empty file therefore has neither data nor
// bytes_read.
TEST(StorageResultJson, OptionalMembersOnlyWhenSet) {
    struct Row {
        const char* name;
        StorageResult result;
        const char* expected;
    };
    StorageResult failed;
    failed.error = "File not found: x";
    StorageResult empty_read;
    empty_read.success = true;
    StorageResult read;
    read.success = true;
    read.data = "abc";
    read.bytes_read = 3;
    StorageResult written;
    written.success = true;
    written.bytes_written = 5;
    written.entry = FileEntry{};
    StorageResult listing;
    listing.success = true;
    listing.entries.resize(2);
    // A negative count must be left out just like 0, so the member depends on the count being
    // above zero and not merely on it being nonzero.
    listing.bytes_read = -1;
    const std::vector<Row> rows = {
        {"failed", failed, R"({"error":"File not found: x","success":false})"},
        {"empty read", empty_read, R"({"error":"","success":true})"},
        {"read", read, R"({"bytes_read":3,"data":"abc","error":"","success":true})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.result.toJson().dump(), row.expected);
    }
    const json w = written.toJson();
    EXPECT_EQ(w["bytes_written"], 5);
    EXPECT_TRUE(w.contains("entry"));
    EXPECT_FALSE(w.contains("entries"));
    const json l = listing.toJson();
    EXPECT_EQ(l["entries"].size(), 2u);
    EXPECT_FALSE(l.contains("bytes_read"));
}

// toJson accepts any bytes in data; it is dump, with its default strict handling, that throws on
// text that is not UTF-8. A result holding binary file content cannot be sent as JSON this way.
TEST(StorageResultJson, InvalidUtf8DataFailsStrictDump) {
    StorageResult r;
    r.success = true;
    r.data = std::string("\xff\xfe", 2);
    EXPECT_THROW(r.toJson().dump(), json::type_error);
}

TEST(StorageConfigRecords, Defaults) {
    StorageServiceConfig c;
    EXPECT_TRUE(c.enabled);
    EXPECT_EQ(c.backend, StorageBackendType::FILESYSTEM);
    EXPECT_EQ(c.base_path, "/var/lib/korvax/storage");
    EXPECT_EQ(c.s3.region, "us-east-1");
    EXPECT_EQ(c.nfs_port, 2049);
    EXPECT_EQ(c.nfs_version, "4.1");
    EXPECT_TRUE(c.swarm_storage_enabled && c.store_swarm_results && c.store_artifacts);
    EXPECT_EQ(c.default_tenant.id, "");
    // The numeric values are pinned along with the names, so reordering the enumerators or putting
    // a new one between them fails here.
    EXPECT_EQ(static_cast<int>(StorageBackendType::S3), 1);
    EXPECT_EQ(static_cast<int>(StorageBackendType::MEMORY), 2);
    EXPECT_STREQ(storageBackendTypeName(StorageBackendType::FILESYSTEM), "filesystem");
    EXPECT_STREQ(storageBackendTypeName(StorageBackendType::S3), "s3");
    EXPECT_STREQ(storageBackendTypeName(StorageBackendType::MEMORY), "memory");
    StorageReadRequest r;
    EXPECT_EQ(r.offset, 0);
    EXPECT_EQ(r.length, -1);
}

// Components that are "." or ".." are removed, not applied: "docs/../a.txt" becomes "docs/a.txt"
// and not "a.txt". Leading slashes go and one trailing slash goes, but a double slash in the
// middle stays. In "/../..//../x" everything before x falls away. A backslash is an ordinary
// character.
TEST(SanitizePath, DropsDotComponentsWithoutResolvingThem) {
    struct Row {
        const char* input;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"", ""},
        {"/", ""},
        {".", ""},
        {"..", ""},
        {"///docs/a.txt", "docs/a.txt"},
        {"docs/a.txt/", "docs/a.txt"},
        {"./docs/./a.txt", "docs/a.txt"},
        {"../../etc/passwd", "etc/passwd"},
        {"docs/../a.txt", "docs/a.txt"},
        {"a/../b", "a/b"},
        {"docs//a.txt", "docs//a.txt"},
        {"docs//", "docs/"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"a\\..\\b", "a\\..\\b"},
        {"/../..//../x", "x"},
        {".//b", "b"},
        {"sp ace/ü.txt", "sp ace/ü.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        const std::string out = sanitizeStoragePath(row.input);
        EXPECT_EQ(out, row.expected);
        // The result must be relative whatever came in: joining an absolute path with the /
        // operator of std::filesystem discards the folder on its left.
        EXPECT_TRUE(out.empty() || out[0] != '/');
    }
}

// Unlike sanitizeStoragePath, this check alters nothing and only says yes or no. A name passes
// when it is one folder entry: not empty, not "." or "..", and without slash, backslash or NUL.
// Three dots and a leading dot are ordinary names.
TEST(SafePathComponent, RefusesEverythingButOneEntryName) {
    struct Row {
        // A std::string and not a C string, so that the row with a NUL inside keeps its three
        // characters; as a C string it would end after "a" and look like a good name.
        std::string input;
        bool safe;
    };
    const std::vector<Row> rows = {
        {"acme", true},        {"a.b", true},    {"...", true},   {".hidden", true},
        {"", false},           {".", false},     {"..", false},   {"a/b", false},
        {"acme/", false},      {"/acme", false}, {"a\\b", false}, {std::string("a\0b", 3), false},
        {"../default", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        EXPECT_EQ(isSafePathComponent(row.input), row.safe);
    }
}

// The first two are the published SHA-256 digests of the empty input and of "abc", in lower-case
// hex. The last input holds a NUL and a byte above 127; its digest must still be 32 bytes written
// as 64 digits.
TEST(Checksum, KnownDigests) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex(std::string("\0\xff", 2)).size(), 64u);
}

}  // namespace
}  // namespace korvax::data
