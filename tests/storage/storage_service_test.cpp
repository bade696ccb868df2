// The storage service: tenant table and its file, access rule, quotas, counters, change events and
// swarm documents, over the filesystem backend in a temporary directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/storage_service.h"
#include "test_support.h"

namespace korvax::data {

// Runs a usage correction round of a service at a moment the test chooses.
class UsageCorrectionProbe {
  public:
    // The callback runs between the round's walk of the tree and the moment the measured figure is
    // taken over, so a test can place writes exactly in that gap instead of hoping a second thread
    // hits it.
    static void correct(StorageService& service, const std::function<void()>& after_measuring) {
        service.correctUsage(after_measuring);
    }
};

// Holds a service's tenant-table saves at their file write, as a slow disk would.
class TenantTableProbe {
  public:
    // The hook stays installed until it is replaced, and this is a plain assignment without a
    // lock. Set or clear it only while no other thread can be saving, and pass nullptr before
    // anything the hook refers to goes out of scope.
    static void beforeFileWrite(StorageService& service, std::function<void()> hook) {
        service.before_tenant_file_write = std::move(hook);
    }
};

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::readFile;
using testing::TempDir;
using testing::treeListing;
using testing::writeFile;

using Event = std::tuple<std::string, std::string, std::string>;

class StorageServiceTest : public ::testing::Test {
  protected:
    // Each test begins with a service already running on a directory of its own, so the default
    // tenant and its table file exist before the first line of the test body.
    void SetUp() override { service_ = start(); }

    std::string base() const { return dir_.path() + "/storage"; }
    std::string tenantFile() const { return base() + "/system/tenants.json"; }
    // Joins the parts as given, without cleaning up dots or slashes, so that tests can look at the
    // disk without going through the service's own path handling.
    std::string tenantPath(const std::string& tenant, const std::string& rel) const {
        return base() + "/tenants/" + tenant + "/" + rel;
    }

    // Whatever base path the caller sets is replaced by the fixture's, so callers fill in only the
    // switches they want to vary. Calling it again on the same directory is how a restart is
    // played; those tests reset service_ first, so that two services never run over one tree.
    // EXPECT is used because gtest's ASSERT macros cannot return from a function that yields a
    // value.
    std::unique_ptr<StorageService> start(StorageServiceConfig config = {}) {
        config.base_path = base();
        auto service = std::make_unique<StorageService>();
        EXPECT_TRUE(service->initialize(config));
        return service;
    }

    // Fields not set here, created_at among them, keep the defaults of TenantConfig. Passed to
    // updateTenant it is a whole record rather than a patch.
    TenantConfig tenant(const std::string& id, int64_t quota = kDefaultTenantQuotaBytes) {
        TenantConfig t;
        t.id = id;
        t.name = "Tenant " + id;
        t.storage_quota_bytes = quota;
        return t;
    }

    // Leaves content_type unset, so a new file written this way gets no sidecar and its usage is
    // just the length of the data. Tests that want a sidecar build the request themselves.
    StorageResult put(const std::string& tenant_id, const std::string& path,
                      const std::string& data) {
        StorageWriteRequest request;
        request.tenant_id = tenant_id;
        request.path = path;
        request.data = data;
        return service_->write(request);
    }

    StorageResult get(const std::string& tenant_id, const std::string& path) {
        StorageReadRequest request;
        request.tenant_id = tenant_id;
        request.path = path;
        return service_->read(request);
    }

    // Subscribes a recorder of events_ and returns its subscription id.
    std::string record(const std::string& tenant_id, const std::string& prefix) {
        // The callback holds this and appends to events_ without a lock, so a test that records
        // must make its changes from one thread.
        return service_->subscribe(tenant_id, prefix,
                                   [this](const std::string& t, const std::string& p,
                                          const std::string& e) { events_.emplace_back(t, p, e); });
    }

    // Declared ahead of service_ and therefore destroyed after it: the service is gone before the
    // directory object it works in.
    TempDir dir_;
    std::unique_ptr<StorageService> service_;
    std::vector<Event> events_;
};

TEST_F(StorageServiceTest, FirstStartWritesTheDefaultTenantFile) {
    // The whole text is compared, which pins the format: keys in alphabetical order, two spaces of
    // indent, no newline at the end. The two quota fields have to agree, 50 * 1024^3 =
    // 53687091200. Neither API keys nor the creation time appear in the file, which is why a
    // restart loses them.
    EXPECT_EQ(readFile(tenantFile()),
              "[\n"
              "  {\n"
              "    \"allowed_networks\": [],\n"
              "    \"api_access\": true,\n"
              "    \"db_access\": [],\n"
              "    \"description\": \"\",\n"
              "    \"enabled\": true,\n"
              "    \"id\": \"default\",\n"
              "    \"name\": \"Default Tenant\",\n"
              "    \"nfs_access\": true,\n"
              "    \"retention_days\": 30,\n"
              "    \"storage_quota_bytes\": 53687091200,\n"
              "    \"storage_quota_gb\": 50,\n"
              "    \"vector_collections\": []\n"
              "  }\n"
              "]");
    for (const char* area : {"swarms", "artifacts", "sessions", "uploads"}) {
        EXPECT_TRUE(fs::is_directory(tenantPath("default", area))) << area;
    }
    const json metrics = service_->getMetrics();
    EXPECT_EQ(metrics["backend"], "filesystem");
    EXPECT_EQ(metrics["tenant_count"], 1);
    EXPECT_EQ(metrics["subscription_count"], 0);
    for (const char* counter :
         {"total_writes", "total_reads", "total_deletes", "bytes_written", "bytes_read"}) {
        EXPECT_EQ(metrics[counter], 0) << counter;
    }
    EXPECT_TRUE(service_->initialize(StorageServiceConfig{}));  // a second call changes nothing
    // The second call passed a default config. Had it been taken over, the base path would no
    // longer be the fixture's directory.
    EXPECT_EQ(service_->getConfig().base_path, base());
}

TEST_F(StorageServiceTest, TenantsSurviveARestart) {
    TenantConfig t1 = tenant("t1", 1000);
    // Set only to show that keys do not reach the file: after the restart the list must be empty.
    t1.api_keys = {"key"};
    t1.nfs_access = false;
    ASSERT_TRUE(service_->createTenant(t1));
    ASSERT_TRUE(service_->createTenant(tenant("t2")));
    // Starts from the stored record, so the quota is the only field that differs when it is
    // written back.
    TenantConfig changed = *service_->getTenant("default");
    changed.storage_quota_bytes = 777;
    ASSERT_TRUE(service_->updateTenant(changed));
    // The first service has to be gone before the next one starts, so that everything checked
    // below can only have come from the file.
    service_.reset();

    auto again = start();
    // The list comes back ordered by id, which lets the checks use fixed positions: default, t1,
    // t2.
    const std::vector<TenantConfig> all = again->listTenants();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].id, "default");
    EXPECT_EQ(all[0].storage_quota_bytes, 777);
    EXPECT_EQ(all[1].id, "t1");
    EXPECT_EQ(all[1].name, "Tenant t1");
    EXPECT_EQ(all[1].storage_quota_bytes, 1000);
    EXPECT_FALSE(all[1].nfs_access);
    EXPECT_TRUE(all[1].api_keys.empty());
    // The creation time is not in the file, so a loaded tenant has the zero time point.
    EXPECT_EQ(all[1].created_at, TimePoint{});
    EXPECT_EQ(all[2].id, "t2");
}

TEST_F(StorageServiceTest, ConfiguredDefaultTenantReplacesTheBuiltInOne) {
    // A second directory is needed because the fixture's start has already written a table holding
    // "default" under base(), and the configured tenant only matters where no table exists yet.
    TempDir other;
    StorageServiceConfig config;
    config.base_path = other.path();
    config.default_tenant = tenant("house", 5);
    StorageService service;
    ASSERT_TRUE(service.initialize(config));
    const auto all = service.listTenants();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, "house");
    EXPECT_EQ(all[0].storage_quota_bytes, 5);
}

TEST_F(StorageServiceTest, TenantTableChangesAndTheirAnswers) {
    const std::string before = readFile(tenantFile());
    EXPECT_FALSE(service_->createTenant(tenant("default")));
    // A refused duplicate must leave the file byte for byte as it was, and the existing tenant's
    // record with it.
    EXPECT_EQ(readFile(tenantFile()), before);
    EXPECT_FALSE(service_->updateTenant(tenant("ghost")));
    EXPECT_FALSE(service_->deleteTenant("ghost", true));
    EXPECT_FALSE(service_->getTenant("ghost"));

    ASSERT_TRUE(service_->createTenant(tenant("t1")));
    // tenant() leaves the time unset, so a value other than zero was put there by createTenant.
    const TimePoint created = service_->getTenant("t1")->created_at;
    EXPECT_NE(created, TimePoint{});
    // Checks nothing itself. It keeps reads of the table going while the update replaces a record,
    // so that a missing lock can show up as a crash or in a thread sanitizer run.
    std::thread lister([this] {
        for (int i = 0; i < 50; ++i) {
            service_->listTenants();
        }
    });
    // This record carries a zero created_at. The update has to keep the stored time instead of
    // copying the zero over it.
    TenantConfig update = tenant("t1", 42);
    update.description = "changed";
    EXPECT_TRUE(service_->updateTenant(update));
    lister.join();
    const TenantConfig stored = *service_->getTenant("t1");
    EXPECT_EQ(stored.created_at, created);
    // Not strictly greater: both times may fall on the same clock tick.
    EXPECT_GE(stored.updated_at, created);
    EXPECT_EQ(stored.description, "changed");
    EXPECT_NE(readFile(tenantFile()).find("\"changed\""), std::string::npos);
}

TEST_F(StorageServiceTest, TenantReadsAreAnsweredWhileASaveIsHeldAtItsFileWrite) {
    ASSERT_TRUE(service_->createTenant(tenant("acme")));
    std::promise<void> writing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook takes its own copy of the shared future but only a reference to the promise. A
    // promise can be set once, so a second save with this hook installed would throw; exactly one
    // change may be made until it is cleared.
    TenantTableProbe::beforeFileWrite(*service_, [&writing, released] {
        writing.set_value();
        released.wait();
    });
    std::thread change([this] { EXPECT_TRUE(service_->updateTenant(tenant("acme", 12345))); });
    // From here on the update is known to be standing at its file write, so the reads below
    // overlap with it for certain and not by luck of timing.
    writing.get_future().wait();
    // Key checks read the table on the HTTP event loop: they must not wait for a disk flush.
    auto read = std::async(std::launch::async, [this] {
        return service_->getTenant("acme").has_value() && service_->listTenants().size() >= 2;
    });
    // The minute is only an upper bound for a slow machine, as wait_for returns as soon as the
    // reads are done. The outcome is kept instead of asserted here, because leaving the test now
    // would destroy a thread that is still joinable, which ends the process.
    const bool answered = read.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Release comes before join: the updating thread cannot finish until the hook lets it go.
    release.set_value();
    change.join();
    // The hook refers to a local promise, so it must be gone before the test returns.
    TenantTableProbe::beforeFileWrite(*service_, nullptr);
    ASSERT_TRUE(answered) << "the tenant table was locked across its save";
    EXPECT_TRUE(read.get());
    // Answering the reads early must not cost the change: once released, the held save still
    // reaches the file.
    EXPECT_NE(readFile(tenantFile()).find("12345"), std::string::npos);
}

TEST_F(StorageServiceTest, DeletingATenantKeepsOrRemovesItsFiles) {
    ASSERT_TRUE(service_->createTenant(tenant("t1")));
    ASSERT_TRUE(put("t1", "a.txt", "data").success);
    ASSERT_TRUE(service_->deleteTenant("t1", false));
    // The files are still on disk, but without a row in the table the tenant is unknown and its
    // writes are refused.
    EXPECT_FALSE(put("t1", "b.txt", "x").success);
    ASSERT_TRUE(service_->createTenant(tenant("t1")));
    // Creating the same id again takes over the folder that the deletion left behind, with its old
    // contents.
    EXPECT_EQ(get("t1", "a.txt").data, "data");
    ASSERT_TRUE(service_->deleteTenant("t1", true));
    EXPECT_FALSE(fs::exists(base() + "/tenants/t1"));
    // The text t1 occurs nowhere in the remaining default record, so a plain search is enough.
    EXPECT_EQ(readFile(tenantFile()).find("t1"), std::string::npos);
}

TEST_F(StorageServiceTest, UnreadableTenantFileIsSetAsideNotOverwritten) {
    struct Row {
        const char* name;
        std::string text;
        std::vector<std::string> loaded;  // ids in the table after the restart
    };
    // Loading keeps what it can. A wrong type ends the load but the elements before it stay, so a1
    // is kept and b1 is not; a bad id costs only its own element, so "ok" after it still loads.
    // Wherever "default" is absent it is added. The expected ids are in sorted order, as
    // listTenants returns them.
    const std::vector<Row> rows = {
        {"not json", "this is { not json", {"default"}},
        {"wrong type after a good element",
         R"([{"id": "a1"}, {"id": "b1", "storage_quota_bytes": "many"}])",
         {"a1", "default"}},
        {"unsafe id", R"([{"id": "../escape"}, {"id": "ok"}])", {"default", "ok"}},
        {"scalar", "42", {"default"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        service_.reset();
        // Clears the copies that earlier rows caused to be set aside, so each row can expect to
        // find exactly one.
        for (const auto& e : fs::directory_iterator(base() + "/system")) {
            fs::remove(e.path());
        }
        writeFile(tenantFile(), row.text);
        service_ = start();
        std::vector<std::string> ids;
        for (const auto& t : service_->listTenants()) {
            ids.push_back(t.id);
        }
        EXPECT_EQ(ids, row.loaded);
        std::vector<std::string> aside;
        for (const auto& e : fs::directory_iterator(base() + "/system")) {
            if (e.path().filename() != "tenants.json") {
                aside.push_back(e.path().string());
            }
        }
        // Asserted, not expected, since the next lines index the first element.
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(aside[0].find("tenants.json.corrupt-"), std::string::npos);
        EXPECT_EQ(readFile(aside[0]), row.text);
        const json fresh = json::parse(readFile(tenantFile()));
        // The replacement table is written during the start itself, already holding the tenants
        // that were rescued: two elements for the row with a1, one for the row that is not JSON.
        EXPECT_EQ(fresh.size(), row.loaded.size());
    }
}

// A save that breaks off midway (the file size limit) must leave the previous tenant file whole.
// A tenant the table cannot be saved with is not answered as created, nor kept in memory to be
// written by a later change; a change that cannot be saved leaves the old record; a deletion
// that cannot be saved leaves the tenant and its files. The file on disk stays whole either way.
TEST_F(StorageServiceTest, TenantFileSurvivesAFailedSaveAndNothingUnsavedIsKept) {
    ASSERT_TRUE(service_->createTenant(tenant("kept")));
    ASSERT_TRUE(put("kept", "a.txt", "data").success);
    const std::string before = readFile(tenantFile());
    // Each variable starts at the opposite of what is expected, so a call that never sets its flag
    // fails the checks below as surely as one that sets it wrongly.
    bool created = true;
    bool create_not_saved = false;
    bool updated = true;
    bool update_not_saved = false;
    bool deleted = true;
    bool delete_not_saved = false;
    std::string why;
    {
        // One record takes several hundred bytes, so every save of the table breaks off under a
        // limit of 100. The limit lasts until the end of this block; the answers are collected in
        // variables and judged after it, when files can be written normally again.
        testing::FileSizeLimit limit(100);
        ASSERT_TRUE(limit.ok());
        created = service_->createTenant(tenant("t1"), &why, &create_not_saved);
        TenantConfig changed = tenant("kept");
        changed.name = "changed";
        updated = service_->updateTenant(changed, &update_not_saved);
        // Asks for the files to go too. The table must therefore be saved before anything is
        // removed, otherwise a.txt would be lost for a tenant that still exists.
        deleted = service_->deleteTenant("kept", true, &delete_not_saved);
    }
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(delete_not_saved);
    EXPECT_EQ(get("kept", "a.txt").data, "data");

    EXPECT_FALSE(created);
    EXPECT_TRUE(create_not_saved);
    EXPECT_EQ(why, "Failed to save the tenant table");
    EXPECT_FALSE(service_->getTenant("t1").has_value());
    EXPECT_FALSE(updated);
    EXPECT_TRUE(update_not_saved);
    ASSERT_TRUE(service_->getTenant("kept").has_value());
    EXPECT_EQ(service_->getTenant("kept")->name, "Tenant kept");
    EXPECT_EQ(readFile(tenantFile()), before);
    // The table file stands alone: the broken saves left no partial or temporary file beside it.
    EXPECT_EQ(treeListing(base() + "/system"), "tenants.json\n");

    // A save writes the whole table from memory, so a t1 kept there after its failed creation
    // would come to light in the file now.
    ASSERT_TRUE(service_->createTenant(tenant("t2")));
    EXPECT_EQ(readFile(tenantFile()).find("\"t1\""), std::string::npos);
    ASSERT_TRUE(service_->createTenant(tenant("t1")));  // the same id works once it can be saved
}

// A tenant whose folder cannot be made (a file stands where it would go) is refused as not
// stored, and is neither listed nor written to the table.
TEST_F(StorageServiceTest, TenantWhoseFolderCannotBeMadeIsNotCreated) {
    writeFile(base() + "/tenants/blocked", "a file, not a folder");
    std::string why;
    bool not_saved = false;
    EXPECT_FALSE(service_->createTenant(tenant("blocked"), &why, &not_saved));
    EXPECT_TRUE(not_saved);
    EXPECT_EQ(why, "Failed to create the tenant's storage folder");
    EXPECT_FALSE(service_->getTenant("blocked").has_value());
    EXPECT_EQ(readFile(tenantFile()).find("\"blocked\""), std::string::npos);
    // The file in the way is neither removed nor replaced to make room for the folder.
    EXPECT_EQ(readFile(base() + "/tenants/blocked"), "a file, not a folder");
}

TEST_F(StorageServiceTest, QuotaCountsWhatIsStoredNow) {
    // A quota of zero means that nothing may be stored; it does not stand for unlimited. One byte
    // is refused, while an empty file passes because 0 + 0 does not exceed 0.
    ASSERT_TRUE(service_->createTenant(tenant("q", 0)));
    TenantUsage usage = service_->getTenantUsage("q");
    ASSERT_EQ(usage.storage_used_bytes, 0);
    StorageResult r = put("q", "a", "1");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Storage quota exceeded for tenant: q");
    EXPECT_TRUE(put("q", "empty", "").success);

    ASSERT_TRUE(service_->updateTenant(tenant("q", 15)));
    ASSERT_TRUE(put("q", "ten", "0123456789").success);
    // The check adds the new size to the present usage and gives no credit for the file being
    // replaced: 10 + 10 = 20 is over 15, although only 10 bytes would remain afterwards. The
    // refusal has to leave the old content in place.
    r = put("q", "ten", "abcdefghij");  // the old 10 bytes still count
    EXPECT_EQ(r.error, "Storage quota exceeded for tenant: q");
    EXPECT_EQ(get("q", "ten").data, "0123456789");
    // A copy is charged like a write: the 10 bytes of the source on top of the 10 in use pass 15.
    EXPECT_FALSE(service_->copy("q", "ten", "ten2").success);
    ASSERT_TRUE(service_->mkdir("q", "dir").success);
    EXPECT_TRUE(service_->copy("q", "dir", "dir2").success);  // a directory's size is zero

    usage = service_->getTenantUsage("q");
    // Only "ten" counts. The empty file and the two directories add nothing, and the refused write
    // and copy left nothing behind.
    EXPECT_EQ(usage.storage_used_bytes, 10);
    EXPECT_EQ(usage.storage_quota_bytes, 15);
    // An unknown tenant yields a quota of zero rather than an error.
    EXPECT_EQ(service_->getTenantUsage("stranger").storage_quota_bytes, 0);
}

TEST_F(StorageServiceTest, DisabledTenantsAreRefusedButStillMeasured) {
    // Either flag alone shuts the tenant out, so each is switched off on a tenant of its own while
    // the other stays on.
    for (const char* flag : {"enabled", "api_access"}) {
        SCOPED_TRACE(flag);
        TenantConfig t = tenant(std::string("off-") + flag, 1234);
        ASSERT_TRUE(service_->createTenant(t));
        // Stored while access is still open; it gives the refused calls a real file to act on and
        // the measurement something to find.
        ASSERT_TRUE(put(t.id, "a.txt", "abc").success);
        (std::string(flag) == "enabled" ? t.enabled : t.api_access) = false;
        ASSERT_TRUE(service_->updateTenant(t));
        const std::string denied = "Tenant not found or access denied: " + t.id;
        StorageListRequest list;
        list.tenant_id = t.id;
        list.limit = 10;
        // The braces make all eight calls, in order, before the first result is looked at. Every
        // operation has to give the same refusal, so the caller cannot tell a disabled tenant from
        // an unknown one.
        for (const StorageResult& r :
             {put(t.id, "b.txt", "x"), get(t.id, "a.txt"), service_->list(list),
              service_->stat(t.id, "a.txt"), service_->remove(t.id, "a.txt", false),
              service_->mkdir(t.id, "d"), service_->move(t.id, "a.txt", "c.txt"),
              service_->copy(t.id, "a.txt", "c.txt")}) {
            EXPECT_FALSE(r.success);
            EXPECT_EQ(r.error, denied);
        }
        const TenantUsage usage = service_->getTenantUsage(t.id);
        // The 3 bytes of "abc": measuring does not go through the access rule, and the refused
        // write, remove, move and copy changed nothing.
        EXPECT_EQ(usage.storage_used_bytes, 3);
        EXPECT_EQ(usage.storage_quota_bytes, 1234);
    }
}

TEST_F(StorageServiceTest, CountersCountOnlySuccesses) {
    ASSERT_TRUE(put("default", "a", "12345").success);
    ASSERT_TRUE(put("default", "b", "1234567").success);
    ASSERT_TRUE(get("default", "a").success);
    // Neither this failed read nor the write for an unknown tenant may move a counter. What
    // remains is two writes of 5 + 7 = 12 bytes, one read of 5 and one delete.
    EXPECT_FALSE(get("default", "missing").success);
    EXPECT_FALSE(put("nobody", "a", "x").success);
    ASSERT_TRUE(service_->remove("default", "a", false).success);
    EXPECT_FALSE(service_->remove("default", "a", false).success);
    const json m = service_->getMetrics();
    EXPECT_EQ(m["total_writes"], 2);
    EXPECT_EQ(m["bytes_written"], 12);
    EXPECT_EQ(m["total_reads"], 1);
    EXPECT_EQ(m["bytes_read"], 5);
    EXPECT_EQ(m["total_deletes"], 1);
}

// Tenant ids that are not one plain directory name are refused everywhere, and nothing outside
// the tenant's tree changes.
TEST_F(StorageServiceTest, HostileTenantIdsAreRefusedLikeUnknownTenants) {
    ASSERT_TRUE(service_->createTenant(tenant("other")));
    ASSERT_TRUE(put("other", "secret.txt", "s").success);
    // Taken over the whole temporary directory, not just the storage folder, so a file that
    // slipped out above the base path would be seen as well.
    const std::string before = treeListing(dir_.path());
    // Built as std::string because of the last id, which has a zero byte inside: with the length 6
    // it stays "oth", zero, "er", where a plain literal would end after "oth". The refusal repeats
    // the id in full, zero byte included.
    for (const std::string& id : {std::string(""), std::string("."), std::string(".."),
                                  std::string("../other"), std::string("other/"), std::string("/"),
                                  std::string("a\\b"), std::string("oth\0er", 6)}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(service_->createTenant(tenant(id)));
        EXPECT_FALSE(service_->deleteTenant(id, true));
        const std::string denied = "Tenant not found or access denied: " + id;
        StorageListRequest list;
        list.tenant_id = id;
        list.limit = 10;
        for (const StorageResult& r :
             {put(id, "x", "y"), get(id, "secret.txt"), service_->list(list),
              service_->stat(id, ""), service_->remove(id, "", true), service_->mkdir(id, "d"),
              service_->move(id, "secret.txt", "z"), service_->copy(id, "secret.txt", "z")}) {
            EXPECT_EQ(r.error, denied);
        }
        EXPECT_EQ(service_->getTenantUsage(id).storage_used_bytes, 0);
        EXPECT_EQ(service_->getAbsolutePath(id, "x"), "");
        EXPECT_FALSE(service_->storeSwarmGoal(id, "s1", json::object()));
        EXPECT_TRUE(service_->listSwarms(id).empty());
    }
    EXPECT_EQ(treeListing(dir_.path()), before);
    // The default tenant and "other"; none of the refused ids became a row.
    EXPECT_EQ(service_->listTenants().size(), 2u);
}

TEST_F(StorageServiceTest, HostilePathsAndSwarmNamesStayInsideTheTenant) {
    ASSERT_TRUE(service_->createTenant(tenant("other")));
    ASSERT_TRUE(put("other", "swarms/s1/result.json", "{}").success);
    const std::string tenants_before = readFile(tenantFile());
    const std::string other_before = treeListing(base() + "/tenants/other");
    for (const char* path : {"../other/swarms/s1/result.json", "../../system/tenants.json",
                             "/../../../tenants/other/x"}) {
        SCOPED_TRACE(path);
        // Paths are not refused for their dots but resolved inside the tenant. The write succeeds,
        // and the same path then leads the removal to that same file, never to the one it seems to
        // name.
        ASSERT_TRUE(put("default", path, "overwritten?").success);
        ASSERT_TRUE(service_->remove("default", path, false).success);
    }
    // Swarm, task and artifact names must be a single plain name, so here dots and slashes are
    // refused outright. It matters most for deletion: ".." below the swarms folder would mean the
    // tenant's own folder, and an empty name the swarms folder itself.
    for (const std::string& name : {std::string(".."), std::string("../../other/swarms/s1"),
                                    std::string("a/b"), std::string("")}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(service_->storeSwarmResult("default", name, json{{"x", 1}}));
        EXPECT_FALSE(service_->storeTaskOutput("default", "s1", name, json::object()));
        EXPECT_FALSE(service_->storeArtifact("default", "s1", name, "data", ""));
        EXPECT_FALSE(service_->getSwarmResult("default", name));
        EXPECT_FALSE(service_->deleteSwarm("default", name));
    }
    EXPECT_EQ(readFile(tenantFile()), tenants_before);
    EXPECT_EQ(treeListing(base() + "/tenants/other"), other_before);
    // Would fail if deleteSwarm had followed "..".
    EXPECT_TRUE(fs::exists(base() + "/tenants/default"));
}

// A failure while measuring usage (here a directory loop) must come back as a failed write and a
// logged zero usage, never as an exception on the caller's thread.
TEST_F(StorageServiceTest, UsageErrorsAreReportedNotThrown) {
    ASSERT_TRUE(service_->createTenant(tenant("loop")));
    fs::remove_all(base() + "/tenants/loop");
    // The link points at its own name in the same folder, so resolving it never ends and the
    // system reports an error for any path through it.
    fs::create_symlink("loop", base() + "/tenants/loop");
    StorageResult r;
    EXPECT_NO_THROW(r = put("loop", "a", "x"));
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.error.empty());
    TenantUsage usage;
    EXPECT_NO_THROW(usage = service_->getTenantUsage("loop"));
    // The id and the quota come from the table and are still filled in; only the measured part
    // falls back to zero.
    EXPECT_EQ(usage.tenant_id, "loop");
    EXPECT_EQ(usage.storage_used_bytes, 0);
    EXPECT_EQ(usage.storage_quota_bytes, kDefaultTenantQuotaBytes);
}

TEST_F(StorageServiceTest, SubscribersReceiveMatchingEvents) {
    ASSERT_TRUE(service_->createTenant(tenant("t1")));
    ASSERT_TRUE(service_->createTenant(tenant("t2")));
    const std::string id = service_->subscribe(
        "t1", "models/", [this](const std::string& t, const std::string& p, const std::string& e) {
            events_.emplace_back(t, p, e);
        });
    // "sub-" followed by 16 lowercase hex digits.
    EXPECT_TRUE(std::regex_match(id, std::regex("sub-[0-9a-f]{16}")));
    ASSERT_TRUE(put("t1", "models/x.bin", "1").success);
    ASSERT_TRUE(put("t1", "other/x", "1").success);
    ASSERT_TRUE(put("t2", "models/x.bin", "1").success);
    // x.bin is a file, so nothing can be created below it.
    EXPECT_FALSE(put("t1", "models/x.bin/sub", "1").success);  // failed: no event
    // Of the four writes one is announced: the others differ in prefix, in tenant, or did not
    // succeed.
    EXPECT_EQ(events_, (std::vector<Event>{{"t1", "models/x.bin", "write"}}));
    EXPECT_EQ(service_->getMetrics()["subscription_count"], 1);
    service_->unsubscribe(id);
    // An id that was never handed out is ignored.
    service_->unsubscribe("sub-unknown");
    ASSERT_TRUE(put("t1", "models/y.bin", "1").success);
    EXPECT_EQ(events_.size(), 1u);
}

TEST_F(StorageServiceTest, EveryChangeIsAnnouncedAndAThrowingSubscriberHarmsNoOne) {
    // The throwing subscriber and the empty callback are registered ahead of the recorder. Neither
    // may fail the change being made or keep the event from the recorder.
    service_->subscribe("default", "",
                        [](const std::string&, const std::string&, const std::string&) {
                            throw std::runtime_error("x");
                        });
    service_->subscribe("default", "/", nullptr);
    // Paths are announced without a leading slash, as in "a", yet the prefix "/" matches them all,
    // just as an empty prefix would.
    record("default", "/");
    ASSERT_TRUE(put("default", "a", "1").success);
    ASSERT_TRUE(service_->mkdir("default", "d").success);
    ASSERT_TRUE(service_->move("default", "a", "b").success);
    ASSERT_TRUE(service_->copy("default", "b", "d/c").success);
    ASSERT_TRUE(service_->remove("default", "b", false).success);
    // A move is announced twice, for the path that vanished and the one that appeared. A copy is
    // announced for its target only, since the source did not change.
    EXPECT_EQ(events_, (std::vector<Event>{{"default", "a", "write"},
                                           {"default", "d", "mkdir"},
                                           {"default", "a", "move"},
                                           {"default", "b", "move"},
                                           {"default", "d/c", "copy"},
                                           {"default", "b", "delete"}}));
}

TEST_F(StorageServiceTest, SwarmDocumentsAreStoredListedReadAndDeleted) {
    record("default", "swarms/");
    ASSERT_TRUE(service_->storeSwarmGoal("default", "s2", json{{"goal", "ship"}}));
    EXPECT_EQ(readFile(tenantPath("default", "swarms/s2/goal.json")), "{\n  \"goal\": \"ship\"\n}");
    ASSERT_TRUE(service_->storeSwarmPlan("default", "s2", json{{"steps", {1, 2}}}));
    ASSERT_TRUE(service_->storeTaskOutput("default", "s2", "t-1", json{{"out", "ü"}}));
    EXPECT_EQ(readFile(tenantPath("default", "swarms/s2/tasks/t-1.json")),
              "{\n  \"out\": \"ü\"\n}");
    // The length is given because the data is binary. With no content type passed, the service
    // works it out from the name, and the read further down finds image/png.
    ASSERT_TRUE(service_->storeArtifact("default", "s2", "img.png", std::string("\x89PNG", 4), ""));
    const json result = {{"status", "done"}, {"score", 0.5}, {"items", {1, "two"}}};
    ASSERT_TRUE(service_->storeSwarmResult("default", "s2", result));
    ASSERT_TRUE(service_->storeSwarmGoal("default", "s1", json{{"goal", "x"}}));
    // A plain file directly in the swarms folder. The listing must show folders only, so this name
    // may not turn up as a swarm.
    ASSERT_TRUE(put("default", "swarms/x.json", "{}").success);

    EXPECT_EQ(service_->getSwarmResult("default", "s2"), result);
    // s1 has a goal but no result, which is answered as no value rather than an empty document.
    EXPECT_FALSE(service_->getSwarmResult("default", "s1"));
    EXPECT_EQ(service_->listSwarms("default"), (std::vector<std::string>{"s1", "s2"}));
    const StorageResult sidecar = service_->stat("default", "swarms/s2/result.json");
    EXPECT_EQ(sidecar.entry->content_type, "application/json");
    EXPECT_EQ(get("default", "swarms/s2/artifacts/img.png").entry->content_type, "image/png");
    // Only this one event is looked for, because the sidecars and documents above caused many
    // more. It shows that creating the swarm's folder is announced too.
    EXPECT_NE(std::find(events_.begin(), events_.end(), Event{"default", "swarms/s2", "mkdir"}),
              events_.end());

    EXPECT_TRUE(service_->deleteSwarm("default", "s2"));
    EXPECT_FALSE(fs::exists(tenantPath("default", "swarms/s2")));
    // Nothing is left to delete the second time, and that is answered as a failure.
    EXPECT_FALSE(service_->deleteSwarm("default", "s2"));
    EXPECT_EQ(service_->listSwarms("default"), (std::vector<std::string>{"s1"}));

    writeFile(tenantPath("default", "swarms/s1/result.json"), "not json");
    // A result that does not parse is treated like a missing one, so readers need not expect an
    // exception.
    EXPECT_FALSE(service_->getSwarmResult("default", "s1"));
}

TEST_F(StorageServiceTest, SwarmSwitchesSkipStoringButReportSuccess) {
    service_.reset();
    StorageServiceConfig off;
    off.swarm_storage_enabled = false;
    service_ = start(off);
    // True although nothing is written: a caller whose swarm storage is switched off must not see
    // a failure.
    EXPECT_TRUE(service_->storeSwarmResult("default", "s1", json{{"a", 1}}));
    EXPECT_TRUE(service_->storeArtifact("default", "s1", "a.bin", "x", ""));
    EXPECT_FALSE(fs::exists(tenantPath("default", "swarms/s1")));
    // The switch stops storing only. A result that is already in the tree, put there here by an
    // ordinary write, can still be read, listed and deleted.
    ASSERT_TRUE(put("default", "swarms/s9/result.json", R"({"kept": true})").success);
    EXPECT_EQ(service_->getSwarmResult("default", "s9"), json({{"kept", true}}));
    EXPECT_EQ(service_->listSwarms("default"), (std::vector<std::string>{"s9"}));
    EXPECT_TRUE(service_->deleteSwarm("default", "s9"));

    // Without the reset the new service would start while the old one is alive, because start()
    // runs before the assignment drops it.
    service_.reset();
    StorageServiceConfig no_results;
    // The narrower switches skip results and artifacts one by one, while goals are still stored.
    no_results.store_swarm_results = false;
    no_results.store_artifacts = false;
    service_ = start(no_results);
    EXPECT_TRUE(service_->storeSwarmGoal("default", "s1", json{{"g", 1}}));
    EXPECT_TRUE(fs::exists(tenantPath("default", "swarms/s1/goal.json")));
    EXPECT_TRUE(service_->storeSwarmResult("default", "s1", json{{"r", 1}}));
    EXPECT_TRUE(service_->storeArtifact("default", "s1", "a.bin", "x", ""));
    EXPECT_FALSE(fs::exists(tenantPath("default", "swarms/s1/result.json")));
    EXPECT_FALSE(fs::exists(tenantPath("default", "swarms/s1/artifacts/a.bin")));
}

TEST_F(StorageServiceTest, SwarmResultOverQuotaKeepsTheEarlierResult) {
    ASSERT_TRUE(service_->createTenant(tenant("small", 200)));
    ASSERT_TRUE(service_->storeSwarmResult("small", "s1", json{{"v", 1}}));
    const std::string before = readFile(tenantPath("small", "swarms/s1/result.json"));
    // The 500 characters alone pass the quota of 200. The refusal must come before the old file is
    // touched, or the swarm would be left without a result.
    EXPECT_FALSE(service_->storeSwarmResult("small", "s1", json{{"v", std::string(500, 'x')}}));
    EXPECT_EQ(readFile(tenantPath("small", "swarms/s1/result.json")), before);
    EXPECT_EQ(service_->getSwarmResult("small", "s1"), json({{"v", 1}}));
}

// A result nested as deep as a request may nest costs a bounded multiple of its compact text on
// disk (indented all the way down, 200 KB at depth 127 grew to 25 MB), and still reads back whole.
TEST_F(StorageServiceTest, DeeplyNestedSwarmResultIsStoredAtABoundedMultipleOfItsCompactSize) {
    constexpr int kDepth = 127;
    constexpr int kLeavesPerLevel = 200;
    // Built from the inside out: each round makes 200 one-digit leaves and appends the structure
    // so far as the last element. A level adds 200 digits, 200 commas and 2 brackets, so the
    // compact text is 127 * 402 + 2 = 51,056 characters.
    json result = json::array();
    for (int level = 0; level < kDepth; ++level) {
        json outer = json::array();
        for (int i = 0; i < kLeavesPerLevel; ++i) {
            outer.push_back(i % 10);
        }
        outer.push_back(std::move(result));
        result = std::move(outer);
    }
    const size_t compact = result.dump().size();
    StorageResult outcome;
    ASSERT_TRUE(service_->storeSwarmResult("default", "deep", result, &outcome)) << outcome.error;
    const size_t stored = fs::file_size(tenantPath("default", "swarms/deep/result.json"));
    // For the 51,056 characters here that allows about 306 KB. Putting each leaf on its own fully
    // indented line would break it, as a leaf at the deepest level would then carry over 250
    // spaces.
    EXPECT_LE(stored, 6 * compact) << "compact " << compact;
    EXPECT_EQ(service_->getSwarmResult("default", "deep"), result);
}

// The refusal of an over-quota result reaches its caller as the storage's own answer.
TEST_F(StorageServiceTest, SwarmResultOverQuotaReportsTheQuotaRefusal) {
    ASSERT_TRUE(service_->createTenant(tenant("tiny", 10)));
    StorageResult outcome;
    EXPECT_FALSE(
        service_->storeSwarmResult("tiny", "s1", json{{"v", std::string(50, 'x')}}, &outcome));
    // Callers can tell a lack of room from other failures through isQuotaRefusal, without
    // comparing the message.
    EXPECT_TRUE(isQuotaRefusal(outcome));
    EXPECT_EQ(outcome.error, "Storage quota exceeded for tenant: tiny");
}

// Writes take the tenant's usage from memory instead of walking the tenant each time; near the
// quota the figure is measured again, so files added behind the daemon's back (over NFS) still
// stop a write that would pass the quota.
TEST_F(StorageServiceTest, RememberedUsageIsMeasuredAgainNearTheQuota) {
    // With M for the margin the quota is M + 100. As long as the remembered figure stays below
    // 100, the distance to the quota is larger than the margin and no walk is needed.
    ASSERT_TRUE(service_->createTenant(tenant("nfs", kQuotaRemeasureMarginBytes + 100)));
    ASSERT_TRUE(put("nfs", "a.bin", std::string(10, 'a')).success);
    // Behind the daemon's back: a (sparse) file as large as the margin.
    { std::ofstream(tenantPath("nfs", "uploads/big.bin")); }
    // Resizing sets the length without filling the disk. Usage goes by a file's length, so the
    // full margin counts.
    fs::resize_file(tenantPath("nfs", "uploads/big.bin"),
                    static_cast<uintmax_t>(kQuotaRemeasureMarginBytes));
    // Far from the quota by the remembered figure: taken from memory.
    EXPECT_TRUE(put("nfs", "b.bin", std::string(50, 'b')).success);
    // Within the margin: measured, and the real usage leaves no room for 50 more bytes.
    const StorageResult refused = put("nfs", "c.bin", std::string(50, 'c'));
    EXPECT_EQ(refused.error, "Storage quota exceeded for tenant: nfs");
    // M + 60 + 40 lands exactly on the quota, which is allowed; the single byte after it is not.
    EXPECT_TRUE(put("nfs", "c.bin", std::string(40, 'c')).success);
    EXPECT_FALSE(put("nfs", "d.bin", "d").success);
    // What the daemon removes frees room at once.
    ASSERT_TRUE(service_->remove("nfs", "b.bin", false).success);
    EXPECT_TRUE(put("nfs", "d.bin", std::string(50, 'd')).success);
    EXPECT_EQ(service_->getTenantUsage("nfs").storage_used_bytes, kQuotaRemeasureMarginBytes + 100);
}

TEST_F(StorageServiceTest, ShutdownKeepsTheServiceUsable) {
    service_->shutdown();
    // Called twice on purpose: a repeated shutdown has to be harmless, and files can still be
    // written afterwards.
    service_->shutdown();
    EXPECT_TRUE(put("default", "after", "x").success);
    EXPECT_EQ(service_->getAbsolutePath("default", "after"), tenantPath("default", "after"));
}

TEST_F(StorageServiceTest, ServiceBeforeInitializeRefusesEveryTenant) {
    // Without initialize the table is empty, so even "default" is an unknown tenant and gets the
    // usual refusal instead of a crash.
    StorageService idle;
    StorageWriteRequest request;
    request.tenant_id = "default";
    EXPECT_EQ(idle.write(request).error, "Tenant not found or access denied: default");
    EXPECT_FALSE(idle.stat("default", "").success);
    EXPECT_EQ(idle.getTenantUsage("default").tenant_id, "");
    EXPECT_EQ(idle.getAbsolutePath("default", "x"), "");
    EXPECT_EQ(idle.getMetrics()["tenant_count"], 0);
}

TEST_F(StorageServiceTest, FailingBackendLeavesTheServiceDown) {
    // A regular file where a parent directory is needed, so the storage folder below it cannot be
    // created.
    writeFile(dir_.path() + "/blocker", "x");
    StorageServiceConfig config;
    config.base_path = dir_.path() + "/blocker/storage";
    StorageService service;
    EXPECT_FALSE(service.initialize(config));
    // A failed start must not leave a default tenant in memory that has no folder to write to.
    EXPECT_TRUE(service.listTenants().empty());
}

// Concurrent writes of one tenant are measured one after the other: together they never take
// the tenant past its quota, however many start at once.
TEST_F(StorageServiceTest, ConcurrentUploadsNeverPassTheQuota) {
    // Two uploads make 800,000 bytes and a third would make 1,200,000, so exactly two fit,
    // whichever threads come first. More than two would mean that several writers were checked
    // against the same old figure.
    constexpr int64_t kQuota = 1000000;
    constexpr size_t kUploadBytes = 400000;
    constexpr int kWriters = 30;
    ASSERT_TRUE(service_->createTenant(tenant("q", kQuota)));
    std::atomic<int> accepted{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        // The index is captured by value because the loop goes on changing it while the threads
        // run.
        writers.emplace_back([&, i] {
            if (put("q", "up/" + std::to_string(i) + ".bin", std::string(kUploadBytes, 'x'))
                    .success) {
                ++accepted;
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    EXPECT_EQ(accepted.load(), 2);
    EXPECT_LE(service_->getTenantUsage("q").storage_used_bytes, kQuota);
}

// Writes of different files run at the same time (each waiting for its own flush): every one
// lands whole, a file several of them replace ends with one write's data and that write's
// sidecar, and the usage kept in memory ends where a measurement of the tree does.
TEST_F(StorageServiceTest, ConcurrentWritesLandWholeAndKeepTheUsageRight) {
    constexpr int kWriters = 8;
    constexpr int kFilesEach = 12;
    ASSERT_TRUE(service_->createTenant(tenant("c")));
    ASSERT_TRUE(put("c", "seed.bin", "s").success);  // the usage is kept in memory from here on
    // The one byte of the seed file, which has no sidecar.
    ASSERT_EQ(service_->getRememberedUsage("c"), 1);
    // Length and letter both identify the source. There are fewer than 37 files each, so no two
    // lengths coincide: writer 2, file 5 gives 1000 + 74 + 5 = 1079 times 'c'.
    const auto content = [](int writer, int file) {
        return std::string(static_cast<size_t>(1000 + 37 * writer + file),
                           static_cast<char>('a' + writer));
    };
    // Every writer has its own letter and length, such as 300 times 'C' for writer 2, so a mix of
    // two writes or a leftover tail of a longer one is noticed.
    const auto shared = [](int writer) {
        return std::string(static_cast<size_t>(100 * (writer + 1)),
                           static_cast<char>('A' + writer));
    };
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            for (int j = 0; j < kFilesEach; ++j) {
                const std::string path =
                    "w/" + std::to_string(i) + "/" + std::to_string(j) + ".bin";
                if (!put("c", path, content(i, j)).success) {
                    ++failed;
                }
                StorageWriteRequest request;
                request.tenant_id = "c";
                request.path = "shared.bin";
                request.data = shared(i);
                // An explicit type makes the service keep a sidecar. It names the writer, so data
                // of one write paired with the sidecar of another can be detected.
                request.content_type = "text/x-writer-" + std::to_string(i);
                if (!service_->write(request).success) {
                    ++failed;
                }
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    ASSERT_EQ(failed.load(), 0);

    // Starts with the seed byte. The shared file and its sidecar are added later, once it is known
    // whose write came last.
    int64_t expected = 1;
    for (int i = 0; i < kWriters; ++i) {
        for (int j = 0; j < kFilesEach; ++j) {
            SCOPED_TRACE("writer " + std::to_string(i) + " file " + std::to_string(j));
            const StorageResult read =
                get("c", "w/" + std::to_string(i) + "/" + std::to_string(j) + ".bin");
            EXPECT_EQ(read.data, content(i, j));
            expected += static_cast<int64_t>(content(i, j).size());
        }
    }
    const StorageResult last = get("c", "shared.bin");
    ASSERT_TRUE(last.success && last.entry && !last.data.empty());
    // The first letter tells which write won, 'C' - 'A' = 2 for writer 2. Any writer may win; the
    // data and the type must then both be that writer's.
    const int writer = last.data[0] - 'A';
    EXPECT_EQ(last.data, shared(writer));
    EXPECT_EQ(last.entry->content_type, "text/x-writer-" + std::to_string(writer));
    const int64_t measured = service_->getTenantUsage("c").storage_used_bytes;
    // The sidecar beside the shared file takes room too.
    const int64_t sidecar = static_cast<int64_t>(fs::file_size(tenantPath("c", "shared.bin.meta")));
    EXPECT_EQ(measured, expected + static_cast<int64_t>(last.data.size()) + sidecar);
    // The figure in memory was adjusted by many overlapping writes. A change lost or counted twice
    // would leave it different from the measured one.
    EXPECT_EQ(service_->getRememberedUsage("c"), measured);
}

// The usage kept in memory follows every change the daemon makes, sidecars included: after each
// step it is what a measurement of the tree finds.
TEST_F(StorageServiceTest, RememberedUsageFollowsFilesAndTheirSidecars) {
    ASSERT_TRUE(service_->createTenant(tenant("m")));
    // Unlike put(), names a content type, which makes the service write a sidecar whose bytes
    // count towards the usage.
    const auto typed = [&](const std::string& path, const std::string& data) {
        StorageWriteRequest request;
        request.tenant_id = "m";
        request.path = path;
        request.data = data;
        request.content_type = "text/x-typed";
        return service_->write(request);
    };
    // The steps form one sequence and must keep their order, each acting on the files the earlier
    // ones left: b.txt is typed by the second, a.txt by the fourth, and the copies and the removal
    // then need those sidecars to be there.
    const std::vector<std::pair<std::string, std::function<StorageResult()>>> steps = {
        {"plain write", [&] { return put("m", "a.txt", "plain"); }},
        {"typed write", [&] { return typed("b.txt", "typed content"); }},
        {"rewrite keeps and refreshes the sidecar",
         [&] { return put("m", "b.txt", "longer text"); }},
        {"typed write over a plain file", [&] { return typed("a.txt", "now typed"); }},
        {"copy with its sidecar over a typed file",
         [&] { return service_->copy("m", "b.txt", "a.txt"); }},
        {"plain copy over a typed file drops its sidecar",
         [&] {
             // c.txt is new and has no sidecar, so copying it over the typed b.txt has to take the
             // old sidecar's bytes off the usage as well.
             put("m", "c.txt", "c");
             return service_->copy("m", "c.txt", "b.txt");
         }},
        {"remove of a typed file takes its sidecar",
         [&] { return service_->remove("m", "a.txt", false); }},
        {"shrinking rewrite", [&] { return put("m", "c.txt", ""); }},
    };
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(step().success);
        EXPECT_EQ(service_->getRememberedUsage("m"),
                  service_->getTenantUsage("m").storage_used_bytes);
    }
}

// A correction round whose measurement is older than a measurement taken for a quota check
// meanwhile must not replace the newer figure: the writes between the two would be lost from
// the usage kept in memory, and later quota checks would trust a figure that is too low.
TEST_F(StorageServiceTest, ACorrectionRoundNeverForgetsChangesAFresherMeasurementSaw) {
    // Below the remeasure margin every write measures the tree exactly before it is checked.
    ASSERT_TRUE(service_->createTenant(tenant("r", 1 << 20)));
    ASSERT_TRUE(put("r", "seed.bin", "s").success);
    ASSERT_EQ(service_->getRememberedUsage("r"), 1);
    // The round walks the tree while it holds only the seed, so its figure is 1. The callback then
    // adds 100 and 50 bytes, each measured afresh for the quota check. The answer must be 1 + 100
    // + 50 = 151; taking over the round's figure would lose both writes.
    UsageCorrectionProbe::correct(*service_, [&] {
        // Measured already: these writes happen after the round's walk of the tree.
        ASSERT_TRUE(put("r", "a.bin", std::string(100, 'a')).success);
        ASSERT_TRUE(put("r", "b.bin", std::string(50, 'b')).success);
    });
    EXPECT_EQ(service_->getTenantUsage("r").storage_used_bytes, 151);
    EXPECT_EQ(service_->getRememberedUsage("r"), 151);
}

TEST_F(StorageServiceTest, PathsThatAreNotUtf8AreRefusedBeforeAnythingIsWritten) {
    ASSERT_TRUE(service_->createTenant(tenant("u")));
    // The bytes 0xff and 0xfe never occur in valid UTF-8.
    const std::string bad = "x\xff\xfe.txt";
    const StorageResult written = put("u", bad, "data");
    EXPECT_FALSE(written.success);
    EXPECT_EQ(written.error, "Invalid path: not valid UTF-8");
    EXPECT_FALSE(service_->mkdir("u", "d\xff").success);
    ASSERT_TRUE(put("u", "ok.txt", "data").success);
    EXPECT_FALSE(service_->copy("u", "ok.txt", bad).success);
    // The refusal must come before the source is moved: ok.txt is still in the listing below.
    EXPECT_FALSE(service_->move("u", "ok.txt", bad).success);
    // Just the four folders a new tenant gets and the one accepted file, so none of the refused
    // calls left a partial file, folder or sidecar.
    EXPECT_EQ(treeListing(base() + "/tenants/u"),
              "artifacts/\nok.txt\nsessions/\nswarms/\nuploads/\n");
}

}  // namespace
}  // namespace korvax::data

namespace korvax::data {
namespace {

// An anonymous file (as upload bodies arrive in) under `folder`, holding `data`.
int anonymousFile(const std::string& folder, const std::string& data) {
    // O_TMPFILE makes a file without a name on the file system that holds the folder. A link
    // cannot cross file systems, so the folder must be on the same one as the final place. Without
    // O_EXCL such a file may be given a name later.
    const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    // A short write counts as a failure, since the test would otherwise go on with less data than
    // it compares against.
    if (fd >= 0 && ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        ::close(fd);
        return -1;
    }
    // The descriptor belongs to the caller, who has to close it.
    return fd;
}

TEST_F(StorageServiceTest, WritesFromAnAnonymousFileAreLinkedIntoPlaceWithinTheQuota) {
    ASSERT_TRUE(service_->createTenant(tenant("q", 30)));
    struct Case {
        const char* name;
        std::string data;
        bool stored;
    };
    // The cases build on each other under a quota of 30. The first stores 10 bytes; the second
    // adds 16 while the old 10 still count, 26 in all; the third would make 16 + 30 = 46 and is
    // refused.
    const Case cases[] = {
        {"within the quota", "0123456789", true},
        {"replacing it, still within", "abcdefghijklmnop", true},
        {"beyond the quota", std::string(30, 'x'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = anonymousFile(base() + "/tenants", c.data);
        ASSERT_GE(fd, 0);
        StorageWriteRequest request;
        request.tenant_id = "q";
        request.path = "dir/f.bin";
        // The content comes from the descriptor, and the data field stays empty.
        request.data_file = fd;
        const StorageResult result = service_->write(request);
        struct stat sent {};
        // Works only on an open descriptor, so it also shows that the service has not closed the
        // caller's file. The inode number read here is compared with that of the stored file; a
        // copy would have a different one.
        ASSERT_EQ(::fstat(fd, &sent), 0);
        ::close(fd);
        EXPECT_EQ(result.success, c.stored) << result.error;
        if (c.stored) {
            struct stat stored {};
            ASSERT_EQ(::stat(tenantPath("q", "dir/f.bin").c_str(), &stored), 0);
            EXPECT_EQ(stored.st_ino, sent.st_ino) << "the file itself, linked into place";
            EXPECT_EQ(result.bytes_written, static_cast<int64_t>(c.data.size()));
            EXPECT_EQ(get("q", "dir/f.bin").data, c.data);
        } else {
            EXPECT_EQ(result.error, "Storage quota exceeded for tenant: q");
            EXPECT_EQ(get("q", "dir/f.bin").data, "abcdefghijklmnop") << "the old file stays";
        }
    }
    // Nothing but the file: no temporary file is left behind.
    EXPECT_EQ(treeListing(tenantPath("q", "dir")), "f.bin\n");
}

TEST_F(StorageServiceTest, ListingsOfOneTenantTakeTurnsAndTooManyAtOnceAreRefused) {
    // Big enough that a listing asks its stop check once (after 4,096 names): the first two
    // listings are held there, running, until the test lets them go.
    for (const std::string& id : {std::string("busy"), std::string("calm")}) {
        ASSERT_TRUE(service_->createTenant(tenant(id)));
        fs::create_directories(tenantPath(id, "big"));
        // The files are created directly on disk, as only their number matters here; 5,000 is
        // enough to go past the 4,096 names.
        for (int i = 0; i < 5000; ++i) {
            writeFile(tenantPath(id, "big/f" + std::to_string(i)), "");
        }
    }
    std::mutex mutex;  // guards held and released
    std::condition_variable changed;
    int held = 0;
    bool released = false;
    // Builds a request that takes a turn. With hold set, its stop check reports itself in held and
    // then sleeps until released, which pins the listing while it occupies its turn. It returns
    // false in the end, so the listing goes on and succeeds.
    const auto listing = [&](const std::string& id, bool hold) {
        StorageListRequest request;
        request.tenant_id = id;
        request.path = "big";
        request.limit = 10;
        request.take_turn = true;
        request.stop = [&, hold] {
            if (hold) {
                std::unique_lock<std::mutex> lock(mutex);
                ++held;
                changed.notify_all();
                changed.wait(lock, [&] { return released; });
            }
            return false;
        };
        return request;
    };
    // Tries for about a minute, 60,000 waits of a millisecond, and gives up with the last answer.
    // done() is called without the mutex held, because one of the conditions passed in locks it
    // itself.
    const auto awaitCondition = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 60000 && !done(); ++i) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait_for(lock, std::chrono::milliseconds(1));
        }
        return done();
    };
    // These two match the service's limits for one tenant: two listings run, sixteen wait, and the
    // next one is turned away.
    constexpr int kRunning = 2;
    constexpr int kWaiting = 16;
    std::vector<std::thread> threads;
    std::atomic<int> succeeded{0};
    // The flag is set under the mutex so that no sleeper can miss it. Clearing the threads makes a
    // second call harmless, which matters because it runs both at the end of the test and from the
    // guard below.
    const auto releaseAll = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        changed.notify_all();
        for (std::thread& thread : threads) {
            thread.join();
        }
        threads.clear();
    };
    // Whatever ends the test, the listings are let go and their threads joined.
    struct Finally {
        std::function<void()> run;
        // The guard is declared after the threads and everything they refer to, so it runs before
        // any of them is destroyed. A failed ASSERT returns early, and a thread still joinable at
        // that point would end the process.
        ~Finally() { run(); }
    } finally{releaseAll};
    // Hides the fixture's start() inside this test; here it starts threads that list the busy
    // tenant, not a service.
    const auto start = [&](int count, bool hold) {
        for (int i = 0; i < count; ++i) {
            threads.emplace_back(
                [&, hold] { succeeded += service_->list(listing("busy", hold)).success ? 1 : 0; });
        }
    };
    start(kRunning, true);
    // Both turns must be taken before the waiting listings start, otherwise one of those could get
    // a turn and finish at once.
    ASSERT_TRUE(awaitCondition([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return held == kRunning;
    }));
    start(kWaiting, false);
    // Waits until all sixteen are queued, since the rows below depend on the queue being exactly
    // full.
    ASSERT_TRUE(awaitCondition([&] { return service_->listingsWaiting("busy") == kWaiting; }));

    // Walks of a whole tree (a recursive listing, the usage a client asks for) take the same
    // turns.
    enum class Work { kFolder, kTree, kUsage };
    struct Row {
        const char* what;
        std::string tenant;
        bool take_turn;
        bool success;
        Work work;
    };
    // Turns are counted per tenant, so "calm" is served while "busy" is full. Requests that do not
    // ask for a turn pass the queue by, so the daemon's own work is not held up by clients.
    const std::vector<Row> rows = {
        {"one more of the busy tenant", "busy", true, false, Work::kFolder},
        {"a walk of the busy tenant's tree", "busy", true, false, Work::kTree},
        {"the busy tenant's usage", "busy", true, false, Work::kUsage},
        {"another tenant", "calm", true, true, Work::kFolder},
        {"a walk of another tenant's tree", "calm", true, true, Work::kTree},
        {"another tenant's usage", "calm", true, true, Work::kUsage},
        {"the daemon's own listing of the busy tenant", "busy", false, true, Work::kFolder},
        {"the daemon's own walk of the busy tenant", "busy", false, true, Work::kTree},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.work == Work::kUsage) {
            TenantUsage usage;
            // A usage request has no error text to compare; being turned away is an outcome of its
            // own, apart from having been measured.
            const auto outcome = service_->getTenantUsageForClient(
                row.tenant, [] { return false; }, &usage);
            EXPECT_EQ(outcome, row.success ? StorageService::ClientUsage::kMeasured
                                           : StorageService::ClientUsage::kBusy);
            if (row.success) {
                EXPECT_EQ(usage.file_count, 5000);
            }
            continue;
        }
        StorageListRequest request = listing(row.tenant, false);
        request.take_turn = row.take_turn;
        request.recursive = row.work == Work::kTree;
        const StorageResult result = service_->list(request);
        EXPECT_EQ(result.success, row.success) << result.error;
        EXPECT_EQ(result.error, row.success ? "" : kListingsBusyError);
    }
    // Called here, ahead of the guard, because the final counts are only settled once all threads
    // have ended.
    releaseAll();
    // All 18 listings, the held and the queued ones, succeed in the end; waiting delays a listing
    // but does not fail it.
    EXPECT_EQ(succeeded, kRunning + kWaiting);
    EXPECT_EQ(service_->listingsWaiting("busy"), 0u);
}

// A walk of a tenant's whole tree keeps only the entries its answer holds, chosen as a sort
// of the whole tree would choose them, and ends once its client has gone.
TEST_F(StorageServiceTest, TreeWalksKeepTheirWindowAndStopWhenTheClientHasGone) {
    ASSERT_TRUE(service_->createTenant(tenant("walk")));
    // The same names in many folders, folders beside files, a sidecar and other tenants' files
    // that are no entries.
    for (int d = 0; d < 30; ++d) {
        // The 30 inner folders are spread over 7 outer ones, so neighbours in the sorted answer
        // come from different places in the tree.
        const std::string folder = "tree/d" + std::to_string(d % 7) + "/e" + std::to_string(d);
        fs::create_directories(tenantPath("walk", folder));
        for (int f = 0; f < 170; ++f) {
            // The f % 40 prefix makes the order of creation differ from the order of the names, so
            // an answer in plain directory order would be noticed.
            writeFile(tenantPath("walk",
                                 folder + "/f" + std::to_string(f % 40) + "_" + std::to_string(f)),
                      "");
            // Written 170 times under one name, so it adds one file per folder. The tree holds 30
            // * 171 = 5,130 files in 7 + 30 folders. The equal names leave only the path to decide
            // their order.
            writeFile(tenantPath("walk", folder + "/same"), "x");
        }
    }
    const auto listTree = [&](int32_t limit, int32_t offset) {
        StorageListRequest request;
        request.tenant_id = "walk";
        request.path = "tree";
        request.recursive = true;
        request.limit = limit;
        request.offset = offset;
        return service_->list(request);
    };
    // A limit larger than the tree gives the complete sorted answer, against which each window is
    // then compared.
    const StorageResult whole = listTree(100000, 0);
    ASSERT_TRUE(whole.success) << whole.error;
    ASSERT_GT(whole.entries.size(), 5000u);
    struct Window {
        int32_t limit;
        int32_t offset;
    };
    // Among the windows are one that runs over the end (1000 from 4500), one that starts behind it
    // (50 from 5200, with 5,167 entries in the tree) and one with limit 0, which must give an
    // empty answer and not an unlimited one.
    for (const Window& window : {Window{10, 0}, Window{7, 3}, Window{1000, 0}, Window{1000, 4500},
                                 Window{50, 5200}, Window{0, 0}}) {
        SCOPED_TRACE(std::to_string(window.limit) + " from " + std::to_string(window.offset));
        const StorageResult part = listTree(window.limit, window.offset);
        ASSERT_TRUE(part.success) << part.error;
        // Both ends are cut to the size of the whole answer, so a window past the end is expected
        // to be an empty success.
        const size_t start = std::min<size_t>(window.offset, whole.entries.size());
        const size_t end = std::min<size_t>(start + window.limit, whole.entries.size());
        ASSERT_EQ(part.entries.size(), end - start);
        for (size_t i = 0; i < part.entries.size(); ++i) {
            EXPECT_EQ(part.entries[i].path, whole.entries[start + i].path) << i;
            EXPECT_EQ(part.entries[i].name, whole.entries[start + i].name) << i;
            EXPECT_EQ(part.entries[i].is_directory, whole.entries[start + i].is_directory) << i;
            EXPECT_EQ(part.entries[i].size_bytes, whole.entries[start + i].size_bytes) << i;
        }
    }
    // Folders first, then by name, then by path.
    EXPECT_TRUE(whole.entries.front().is_directory);
    EXPECT_FALSE(whole.entries.back().is_directory);
    // The client gone: the walk ends instead of finishing for nobody.
    StorageListRequest gone;
    gone.tenant_id = "walk";
    gone.path = "tree";
    gone.recursive = true;
    gone.limit = 10;
    gone.take_turn = true;
    // Says at the first question that the client is gone. The tree has more than 4,096 entries, so
    // the question is asked before the walk could finish.
    gone.stop = [] { return true; };
    const StorageResult stopped = service_->list(gone);
    EXPECT_FALSE(stopped.success);
    EXPECT_EQ(stopped.error, "Listing stopped: its client has gone");
    TenantUsage usage;
    // A stopped walk is told apart from a refused one, so the caller can tell a departed client
    // from a busy tenant.
    EXPECT_EQ(service_->getTenantUsageForClient(
                  "walk", [] { return true; }, &usage),
              StorageService::ClientUsage::kStopped);
    // Measuring works again right after the stopped walks, which shows that they gave back their
    // turns.
    EXPECT_EQ(service_->getTenantUsageForClient(
                  "walk", [] { return false; }, &usage),
              StorageService::ClientUsage::kMeasured);
    EXPECT_GE(usage.file_count, 30 * 171);
    EXPECT_EQ(service_->listingsWaiting("walk"), 0u);
}

}  // namespace
}  // namespace korvax::data
