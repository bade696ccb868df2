// The NFS-Ganesha configuration text, its validation, the exports derived from the storage
// tenants, and the systemd units and mount options, byte for byte.

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "nfs/ganesha_config.h"
#include "storage/storage_config.h"
#include "storage/storage_service.h"
#include "test_support.h"

namespace korvax::data {
namespace {

using nlohmann::json;
using testing::readFile;

// The name is joined to the directory KQ_NFS_GOLDEN with a slash, so callers pass a bare file name
// such as "two_exports.conf".
std::string golden(const std::string& name) {
    return readFile(std::string(KQ_NFS_GOLDEN) + "/" + name);
}

// Replaces the time on the "# Generated at: " line by TIME after checking that it is the time
// of the call.
std::string withoutTime(const std::string& text, int64_t before, int64_t after) {
    // Static, so the pattern is compiled once for the whole run. The optional minus lets a
    // negative stamp be parsed and then fail the range check, instead of being reported as a
    // missing line.
    static const std::regex kTimeLine("# Generated at: (-?[0-9]+)\n");
    std::smatch match;
    // ADD_FAILURE is used because the ASSERT macros return void and can't stand in a function that
    // returns a string. The text goes back unchanged, so the caller's comparison still runs and
    // shows what was generated.
    if (!std::regex_search(text, match, kTimeLine)) {
        ADD_FAILURE() << "no time line";
        return text;
    }
    const int64_t stamp = std::stoll(match[1].str());
    // Both bounds are inclusive, since a call that starts and ends within one second gives before,
    // stamp and after the same value.
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // Only the first time line is replaced. A second one would keep its number and make the
    // comparison with the golden text fail.
    return std::regex_replace(text, kTimeLine, "# Generated at: TIME\n",
                              std::regex_constants::format_first_only);
}

// The clock is read before and after the generation, so the stamp in the text has to lie between
// the two readings. A refused configuration yields an empty text, which fails here for lack of a
// time line; tests of refusals therefore call the generator directly.
std::string render(const NFSConfiguration& config) {
    const int64_t before = std::time(nullptr);
    const std::string text = GaneshaConfigGenerator::generateGaneshaConf(config);
    return withoutTime(text, before, std::time(nullptr));
}

TEST(GaneshaConfText, DefaultConfigurationIsByteExact) {
    EXPECT_EQ(render(NFSConfiguration{}), golden("default_ganesha.conf"));
}

TEST(GaneshaConfText, ExportsAndClientRulesAreByteExact) {
    // This export sets just its id and two paths, so the golden text also pins what the default
    // fields are written as. The space in the path exercises the quoting.
    GaneshaExportConfig plain;
    plain.export_id = 7;
    plain.path = "/srv/data with space";
    plain.pseudo_path = "/data";

    GaneshaExportConfig odd;
    // The second export moves many fields away from their defaults, with a negative id and an
    // empty list of security flavors among them.
    odd.export_id = -3;
    odd.path = "/srv/b";
    odd.pseudo_path = "/b";
    odd.tag = "bee";
    odd.nfs_v4 = false;
    odd.fsal_name = "GPFS";
    odd.fsal_type = 4;
    odd.max_read_size = 4096;
    odd.security_flavors = {};
    // The three rules cover different squash combinations: the first leaves root_squash at its
    // default and sets all_squash, the second clears root_squash and sets all_squash, the third
    // clears root_squash alone.
    GaneshaClientConfig both_squash;
    both_squash.clients = "10.0.0.0/8";
    both_squash.access_type = "RO";
    both_squash.all_squash = true;
    both_squash.anonymous_uid = 1000;
    both_squash.anonymous_gid = -1;
    both_squash.protocols = {"3"};
    GaneshaClientConfig all_squash;
    all_squash.clients = "host1";
    all_squash.root_squash = false;
    all_squash.all_squash = true;
    GaneshaClientConfig no_squash;
    no_squash.access_type = "NONE";
    no_squash.root_squash = false;
    odd.clients = {both_squash, all_squash, no_squash};

    // The result is compared without going through withoutTime, so the exports text must not carry
    // a line that changes from call to call.
    EXPECT_EQ(GaneshaConfigGenerator::generateExportsConf({plain, odd}),
              golden("two_exports.conf"));
}

TEST(GaneshaConfText, ValuesOfTheGlobalSettingsReachTheirLines) {
    NFSConfiguration config;
    config.global.mount_port = -5;
    config.global.nlm_port = 32803;
    config.global.log_level = "DEBUG";
    config.global.domain_name = "example.org";
    const std::string text = render(config);
    // A negative port is expected to come out as 0, while 32803 passes through unchanged. Both
    // lines are searched for as one string, so they must also follow each other directly.
    EXPECT_NE(text.find("    MNT_Port = 0;\n    NLM_Port = 32803;\n"), std::string::npos);
    EXPECT_NE(text.find("    Default_log_level = DEBUG;\n"), std::string::npos);
    EXPECT_NE(text.find("    DomainName = example.org;\n"), std::string::npos);
}

TEST(GaneshaConfText, ExportProtocolsFollowTheTwoFlags) {
    struct Row {
        bool v3, v4;
        const char* line;
    };
    // With neither flag set the export is still expected to offer version 4, so the last two rows
    // share one line.
    for (const Row& row :
         {Row{true, true, "    Protocols = 3,4;\n"}, Row{true, false, "    Protocols = 3;\n"},
          Row{false, true, "    Protocols = 4;\n"}, Row{false, false, "    Protocols = 4;\n"}}) {
        GaneshaExportConfig e;
        e.nfs_v3 = row.v3;
        e.nfs_v4 = row.v4;
        // The search includes the semicolon and the line end, so "Protocols = 3;" can't be
        // satisfied by "Protocols = 3,4;". On failure the two flags are printed side by side, such
        // as 10 for version 3 alone.
        EXPECT_NE(GaneshaConfigGenerator::generateExportBlock(e).find(row.line), std::string::npos)
            << row.v3 << row.v4;
    }
}

// One configuration passes through three states: clustered without peers, clustered with a peer,
// and peers without the flag. Just the middle one may add the block.
TEST(GaneshaConfText, ClusterBlockOnlyWithClusteredAndPeers) {
    NFSConfiguration config;
    config.global.clustered = true;
    EXPECT_EQ(render(config), golden("default_ganesha.conf"));
    config.global.cluster_peers = {"peer-1"};
    // The block is expected at the very end, after the unchanged default text. The peer's name
    // doesn't appear in it, so the list acts here as a condition and not as a value.
    EXPECT_EQ(render(config), golden("default_ganesha.conf") +
                                  "# Cluster configuration\nRADOS_URLS {\n"
                                  "    Ceph_Conf = /etc/ceph/ceph.conf;\n"
                                  "    UserId = admin;\n    Pool = nfs-ganesha;\n}\n\n");
    // The peer stays in the list, which shows that clearing the flag is enough to drop the block.
    config.global.clustered = false;
    EXPECT_EQ(render(config), golden("default_ganesha.conf"));
}

TEST(GaneshaConfText, TextsThatWouldBreakTheStructureAreNotRendered) {
    NFSConfiguration config;
    GaneshaExportConfig e;
    // This path would close its quoted string and its block and then open another EXPORT. The
    // refusal covers the whole result: the full configuration, the single block and the exports
    // list each come back empty rather than without the one bad entry.
    e.path = "/srv/x\";\n}\nEXPORT {";
    config.exports = {e};
    EXPECT_EQ(GaneshaConfigGenerator::generateGaneshaConf(config), "");
    EXPECT_EQ(GaneshaConfigGenerator::generateExportBlock(e), "");
    EXPECT_EQ(GaneshaConfigGenerator::generateExportsConf({e}), "");

    NFSConfiguration bad_level;
    // The semicolon would end the setting early and the brace would close the surrounding block.
    bad_level.global.log_level = "EVENT;\n}";
    EXPECT_EQ(GaneshaConfigGenerator::generateGaneshaConf(bad_level), "");

    RemoteDaveZazoreMount mount;
    mount.local_mount_point = "/mnt/a";
    // A line break in the name would start a new section in the unit file. The refusal is checked
    // through the generator and through the mount's own method, as both hand out the unit text.
    mount.name = "x\n[Service]\nExecStart=/bin/sh";
    EXPECT_EQ(GaneshaConfigGenerator::generateMountUnit(mount), "");
    EXPECT_EQ(mount.generateMountUnit(), "");

    NFSConfiguration bad_bus;
    // The line break would add a directive of its own to the service unit.
    bad_bus.global.dbus_name = "a\nExecStartPre=/bin/x";
    EXPECT_EQ(GaneshaConfigGenerator::generateSystemdService(bad_bus), "");
}

TEST(GaneshaValidate, FirstFaultIsReported) {
    // The helpers set just the fields that the export and mount rows vary; the rest keep their
    // defaults and so can't cause an error of their own.
    auto exportOf = [](int32_t id, const char* path, const char* pseudo) {
        GaneshaExportConfig e;
        e.export_id = id;
        e.path = path;
        e.pseudo_path = pseudo;
        return e;
    };
    auto mountOf = [](const char* id, const char* host, const char* point) {
        RemoteDaveZazoreMount m;
        m.id = id;
        m.remote_host = host;
        m.local_mount_point = point;
        return m;
    };
    struct Row {
        const char* what;
        NFSConfiguration config;
        std::string error;  // empty: passes
    };
    std::vector<Row> rows;
    rows.push_back({"defaults", NFSConfiguration{}, ""});
    {
        // One object is changed step by step and copied into each row, so earlier changes carry
        // over. The port has to be valid again before the worker rows, or its error would be
        // reported in place of theirs.
        NFSConfiguration c;
        c.global.nfs_port = 0;
        rows.push_back({"port 0", c, "Invalid NFS port: 0"});
        c.global.nfs_port = 65536;
        rows.push_back({"port 65536", c, "Invalid NFS port: 65536"});
        c.global.nfs_port = -1;
        rows.push_back({"port -1", c, "Invalid NFS port: -1"});
        // 65535 and 256 are the highest accepted values; one more of either is rejected.
        c.global.nfs_port = 65535;
        c.global.num_workers = 256;
        rows.push_back({"port 65535, 256 workers", c, ""});
        c.global.num_workers = 257;
        rows.push_back({"257 workers", c, "Invalid number of workers: 257"});
        c.global.num_workers = 0;
        rows.push_back({"0 workers", c, "Invalid number of workers: 0"});
    }
    {
        NFSConfiguration c;
        // The second export repeats id 1 and also has an empty path and a relative pseudo path.
        // The duplicate id has to be the one reported, which fixes the order of the checks.
        c.exports = {exportOf(1, "/a", "/a"), exportOf(1, "", "x")};
        rows.push_back({"duplicate id first", c, "Duplicate export ID: 1"});
        c.exports = {exportOf(1, "/a", "/a"), exportOf(2, "/b", "/a")};
        rows.push_back({"duplicate pseudo", c, "Duplicate pseudo path: /a"});
        // Path and pseudo path are both bad here, and the path must be reported first.
        c.exports = {exportOf(4, "", "x")};
        rows.push_back({"empty path before pseudo", c, "Export 4 has empty path"});
        c.exports = {exportOf(5, "/a", "")};
        rows.push_back({"empty pseudo", c, "Export 5 has invalid pseudo path"});
        c.exports = {exportOf(6, "/a", "a")};
        rows.push_back({"relative pseudo", c, "Export 6 has invalid pseudo path"});
        // A pseudo path of "/" alone counts as valid, which the root export of the tenants relies
        // on.
        c.exports = {exportOf(6, "/a", "/"), exportOf(7, "/b", "/b")};
        rows.push_back({"two good exports", c, ""});
    }
    {
        NFSConfiguration c;
        c.remote_mounts = {mountOf("m1", "", "/mnt")};
        rows.push_back({"mount host", c, "Remote mount m1 has empty host"});
        // The host is filled in so that the check gets as far as the mount point, which is
        // rejected for not starting with a slash.
        c.remote_mounts = {mountOf("m2", "h", "mnt/x")};
        rows.push_back({"mount point", c, "Remote mount m2 has invalid mount point"});
        c.remote_mounts = {mountOf("m3", "h", "")};
        rows.push_back({"empty mount point", c, "Remote mount m3 has invalid mount point"});
    }
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The marker shows that a passing configuration leaves the caller's string alone; a
        // validator that cleared it would fail the test.
        std::string error = "untouched";
        const bool passed = GaneshaConfigGenerator::validateConfig(row.config, error);
        EXPECT_EQ(passed, row.error.empty());
        EXPECT_EQ(error, row.error.empty() ? "untouched" : row.error);
    }
}

TEST(GaneshaTenantExports, RootExportThenOneExportPerTenant) {
    testing::TempDir dir;
    StorageServiceConfig storage_config;
    storage_config.enabled = true;
    storage_config.backend = StorageBackendType::FILESYSTEM;
    storage_config.base_path = dir.path();
    StorageService storage;
    ASSERT_TRUE(storage.initialize(storage_config));
    // The tenants are created as b then a, so the sorted result below can't come from the order of
    // creation.
    for (const char* id : {"b", "a"}) {
        TenantConfig tenant;
        tenant.id = id;
        tenant.name = std::string("Tenant ") + id;
        ASSERT_TRUE(storage.createTenant(tenant));
    }
    const std::string base = "/exports/base";
    std::vector<GaneshaExportConfig> exports =
        GaneshaConfigGenerator::generateExportsFromTenants(storage, base, {});
    storage.shutdown();

    // The service lists its tenants in id order, "default" among them.
    struct Expected {
        int32_t id;
        std::string path, pseudo, tag, tenant;
    };
    // The root export has id 1 and the tenants count up from 100 in listing order: a is 100, b is
    // 101 and default is 102. An id thus depends on a tenant's position, and a new tenant that
    // sorts earlier shifts those after it.
    const std::vector<Expected> expected = {
        {1, base, "/", "root", ""},
        {100, base + "/a", "/a", "tenant-a", "a"},
        {101, base + "/b", "/b", "tenant-b", "b"},
        {102, base + "/default", "/default", "tenant-default", "default"},
    };
    // A fatal check, because the loop indexes exports by the expected size.
    ASSERT_EQ(exports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(exports[i].export_id, expected[i].id);
        EXPECT_EQ(exports[i].path, expected[i].path);
        EXPECT_EQ(exports[i].pseudo_path, expected[i].pseudo);
        EXPECT_EQ(exports[i].tag, expected[i].tag);
        EXPECT_EQ(exports[i].tenant_id, expected[i].tenant);
        EXPECT_EQ(exports[i].fsal_name, "VFS");
        ASSERT_EQ(exports[i].clients.size(), 1u);
        // An empty rule list is expected to give each export one default rule. Comparing the JSON
        // forms covers the fields they contain at once.
        EXPECT_EQ(exports[i].clients[0].toJson(), GaneshaClientConfig{}.toJson());
    }
    std::string error;
    NFSConfiguration config;
    config.exports = exports;
    // The derived exports must also satisfy the validator, with unique ids and pseudo paths that
    // start with a slash.
    EXPECT_TRUE(GaneshaConfigGenerator::validateConfig(config, error)) << error;
}

TEST(GaneshaTenantExports, GivenClientRulesGoToEveryExport) {
    testing::TempDir dir;
    StorageServiceConfig storage_config;
    storage_config.enabled = true;
    storage_config.base_path = dir.path();
    StorageService storage;
    ASSERT_TRUE(storage.initialize(storage_config));
    GaneshaClientConfig rule;
    // The same rule is passed twice, so a size of 2 shows that the whole list is taken over and
    // not just its first entry.
    rule.clients = "10.1.0.0/16";
    rule.access_type = "RO";
    const auto exports =
        GaneshaConfigGenerator::generateExportsFromTenants(storage, "/s/", {rule, rule});
    storage.shutdown();
    ASSERT_EQ(exports.size(), 2u);  // root and "default"
    // The base path is joined with a slash as it stands, so "/s/" gives a double slash.
    EXPECT_EQ(exports[1].path, "/s//default");
    for (const auto& e : exports) {
        ASSERT_EQ(e.clients.size(), 2u);
        EXPECT_EQ(e.clients[1].clients, "10.1.0.0/16");
    }
}

TEST(GaneshaUnits, MountUnitIsByteExact) {
    RemoteDaveZazoreMount mount;
    mount.id = "m1";
    mount.name = "Data 2";
    mount.remote_host = "10.0.0.2";
    mount.local_mount_point = "/mnt/data2";
    mount.auto_mount = false;  // the automount part is written all the same
    // The generator and the mount's own method must give the same bytes.
    EXPECT_EQ(GaneshaConfigGenerator::generateMountUnit(mount), golden("mount_unit.txt"));
    EXPECT_EQ(mount.generateMountUnit(), golden("mount_unit.txt"));
}

TEST(GaneshaUnits, MountOptionsFollowTheFields) {
    struct Row {
        const char* what;
        RemoteDaveZazoreMount mount;
        std::string options;
    };
    std::vector<Row> rows;
    // The time-out is written in tenths of a second, the unit of the NFS timeo option, so the
    // default of 300 stands for 30 seconds.
    rows.push_back({"defaults", RemoteDaveZazoreMount{},
                    "rw,soft,timeo=300,retrans=3,rsize=1048576,wsize=1048576,noatime,sync"});
    RemoteDaveZazoreMount m;
    // The port is appended at the end, and just when it differs from the default, as the row above
    // has no port option.
    m.remote_port = 20490;
    rows.push_back({"port", m,
                    "rw,soft,timeo=300,retrans=3,rsize=1048576,wsize=1048576,noatime,sync,"
                    "port=20490"});
    // The reset keeps the port of the previous row out of this one.
    m = RemoteDaveZazoreMount{};
    m.read_only = true;
    m.soft_mount = false;
    m.noatime = false;
    m.async = true;
    m.timeout_seconds = 7;
    m.retrans = 5;
    m.rsize = 65536;
    m.wsize = 32768;
    // Clearing noatime drops the word altogether, while async takes the place of sync. The
    // time-out of 7 seconds becomes 70.
    rows.push_back({"flags", m, "ro,hard,timeo=70,retrans=5,rsize=65536,wsize=32768,async"});
    m = RemoteDaveZazoreMount{};
    // 300000000 times 10 is 3000000000, and less 4294967296 that is -1294967296.
    m.timeout_seconds = 300000000;  // the product wraps as 32-bit arithmetic does
    rows.push_back({"wrapping time-out", m,
                    "rw,soft,timeo=-1294967296,retrans=3,rsize=1048576,wsize=1048576,noatime,"
                    "sync"});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(GaneshaConfigGenerator::generateMountOptions(row.mount), row.options);
        EXPECT_EQ(row.mount.getMountOptions(), row.options);
    }
}

TEST(GaneshaUnits, UnitNamesDropTheLeadingSlashOnly) {
    struct Row {
        const char* mount_point;
        const char* name;
    };
    // One leading slash is dropped and each later one becomes a hyphen, a final one included, so
    // "/mnt/a-b/" gives "mnt-a-b-". Hyphens already in the path stay, and a path without a leading
    // slash is converted in the same way.
    for (const Row& row : {Row{"/mnt/workers/w2", "mnt-workers-w2"}, Row{"/", ""},
                           Row{"mnt/x", "mnt-x"}, Row{"/mnt/a-b/", "mnt-a-b-"}, Row{"", ""}}) {
        EXPECT_EQ(GaneshaConfigGenerator::unitNameFor(row.mount_point), row.name)
            << row.mount_point;
    }
    RemoteDaveZazoreMount root;
    // The name for "/" is empty, so the file name in the unit's header is just the suffix.
    root.local_mount_point = "/";
    EXPECT_NE(GaneshaConfigGenerator::generateMountUnit(root).find(
                  "# Save as: /etc/systemd/system/.mount\n"),
              std::string::npos);
}

TEST(GaneshaUnits, ServiceUnitIsByteExactWithAndWithoutDbus) {
    NFSConfiguration config;
    config.global.log_level = "DEBUG";  // the start line names its own level
    EXPECT_EQ(GaneshaConfigGenerator::generateSystemdService(config), golden("service_unit.txt"));
    config.global.dbus_name = "org.example.nfs";
    // The bus name has to be the last setting before the install section, with one blank line
    // between them.
    EXPECT_NE(GaneshaConfigGenerator::generateSystemdService(config).find(
                  "\nBusName=org.example.nfs\n\n[Install]\n"),
              std::string::npos);
    // The name set above stays in place, so this shows that the switch alone decides whether the
    // lines are written.
    config.global.dbus_enabled = false;
    std::string without = golden("service_unit.txt");
    const std::string dbus_lines =
        "# DBus access for dynamic configuration\nBusName=org.ganesha.nfsd\n\n";
    // The expected text is the golden one without the D-Bus lines. If the golden file lost them,
    // find would return npos and erase would throw, so the test can't pass by comparing an uncut
    // text.
    without.erase(without.find(dbus_lines), dbus_lines.size());
    EXPECT_EQ(GaneshaConfigGenerator::generateSystemdService(config), without);
    // This checks the expected text itself: the cut must leave exactly one blank line before the
    // install section.
    EXPECT_NE(without.find("RestartSec=5\n\n[Install]\n"), std::string::npos);
}

}  // namespace
}  // namespace korvax::data
