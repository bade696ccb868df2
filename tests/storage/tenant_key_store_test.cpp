/*
 * Runs TenantKeyStore against a real temporary directory, with the key file at
 * system/api_keys.json. The tests change keys through setTenantKeys and removeTenant, then judge
 * the outcome through verify, getLastError, or the content, mode and neighbours of that file. A
 * second store opened on the same path plays the part of a restart. For the concurrency case, the
 * probe installs a hook that parks a save before its file write, so another thread can ask verify
 * at a known moment.
 */
#include "storage/tenant_key_store.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_support.h"

namespace korvax::data {

// Holds a key store's saves at their file write, as a slow disk would.
class TenantKeyStoreProbe {
  public:
    // The hook is assigned without a lock, so install it before starting the thread that will
    // save.
    static void beforeFileWrite(TenantKeyStore& store, std::function<void()> hook) {
        store.before_file_write_ = std::move(hook);
    }
};

}  // namespace korvax::data

namespace fs = std::filesystem;
using korvax::data::TenantKeyStore;
using korvax::data::TenantKeyStoreProbe;

namespace {

class TenantKeyStoreTest : public ::testing::Test {
  protected:
    // The system folder has to exist before a store saves: without it keys stay in memory and no
    // file appears, as the last test shows.
    void SetUp() override { fs::create_directories(base_ / "system"); }

    std::string keyFileText() const {
        return korvax::data::testing::readFile(base_ / "system" / "api_keys.json");
    }

    // Declared before base_, which is initialised from dir_.path(); members are built in
    // declaration order.
    korvax::data::testing::TempDir dir_;
    const fs::path base_{dir_.path()};
};

TEST_F(TenantKeyStoreTest, AcceptsOnlyTheWholeKeyOfItsOwnTenant) {
    TenantKeyStore store(base_.string());
    ASSERT_TRUE(store.load());
    ASSERT_TRUE(store.setTenantKeys("acme", {"acme.k1", "acme.k2"}));
    ASSERT_TRUE(store.setTenantKeys("beta", {"beta.s1"}));

    struct Case {
        const char* tenant;
        const char* key;
        bool expected;
    };
    // The near misses of "acme.k1" are one character short, one character too long and a different
    // case. The others try another tenant's valid key, a tenant that has no keys, and empty
    // strings.
    const Case cases[] = {
        {"acme", "acme.k1", true},   {"acme", "acme.k2", true},   {"acme", "acme.k", false},
        {"acme", "acme.k12", false}, {"acme", "acme.K1", false},  {"acme", "acme.", false},
        {"acme", "", false},         {"acme", "beta.s1", false},  {"beta", "acme.k1", false},
        {"beta", "beta.s1", true},   {"gamma", "gamma.x", false}, {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tenant) + " / " + c.key);
        EXPECT_EQ(store.verify(c.tenant, c.key), c.expected);
    }
}

TEST_F(TenantKeyStoreTest, KeepsOnlySaltedHashesOnDisk) {
    TenantKeyStore store(base_.string());
    ASSERT_TRUE(store.setTenantKeys("acme", {"acme.topsecret", "acme.topsecret"}));

    const std::string text = keyFileText();
    // The search is for "topsecret" and not the whole key, because the tenant name "acme" is
    // itself in the file as a member name.
    EXPECT_EQ(text.find("topsecret"), std::string::npos) << text;
    const auto doc = nlohmann::json::parse(text);
    // This must hold before the lookups below: doc is const, and operator[] on a const json does
    // not create a missing member or element.
    ASSERT_EQ(doc.at("acme").size(), 2u);
    // The same key stored twice gets two salts, so two different hashes.
    EXPECT_NE(doc["acme"][0]["salt"], doc["acme"][1]["salt"]);
    EXPECT_NE(doc["acme"][0]["sha256"], doc["acme"][1]["sha256"]);
    // A SHA-256 digest has 32 bytes, which is 64 characters in hexadecimal.
    EXPECT_EQ(doc["acme"][0]["sha256"].get<std::string>().size(), 64u);

    struct stat st {};
    ASSERT_EQ(::stat((base_ / "system" / "api_keys.json").c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TenantKeyStoreTest, KeysSurviveARestart) {
    {
        TenantKeyStore store(base_.string());
        ASSERT_TRUE(store.load());
        ASSERT_TRUE(store.setTenantKeys("acme", {"acme.k1"}));
        ASSERT_TRUE(store.setTenantKeys("beta", {"beta.s1"}));
        ASSERT_TRUE(store.removeTenant("beta"));
    }
    // The first store is gone by now, so whatever this one knows came from the file, including the
    // removal of "beta".
    TenantKeyStore reopened(base_.string());
    ASSERT_TRUE(reopened.load());
    EXPECT_TRUE(reopened.verify("acme", "acme.k1"));
    EXPECT_FALSE(reopened.verify("beta", "beta.s1"));
}

TEST_F(TenantKeyStoreTest, ReplacingKeysRevokesTheOldOnes) {
    TenantKeyStore store(base_.string());
    ASSERT_TRUE(store.setTenantKeys("acme", {"acme.old"}));
    ASSERT_TRUE(store.setTenantKeys("acme", {"acme.new"}));
    EXPECT_FALSE(store.verify("acme", "acme.old"));
    EXPECT_TRUE(store.verify("acme", "acme.new"));
    // An empty list is a valid replacement and leaves the tenant with no key that verifies.
    ASSERT_TRUE(store.setTenantKeys("acme", {}));
    EXPECT_FALSE(store.verify("acme", "acme.new"));
}

TEST_F(TenantKeyStoreTest, UnreadableFileIsSetAsideAndVerifiesNothing) {
    {
        std::ofstream out(base_ / "system" / "api_keys.json");
        out << "{ not json";
    }
    TenantKeyStore store(base_.string());
    EXPECT_FALSE(store.load());
    EXPECT_NE(store.getLastError().find("set aside"), std::string::npos) << store.getLastError();
    EXPECT_FALSE(store.verify("acme", "acme.k1"));

    // The name continues after "corrupt-" with a part this test does not fix, so the folder is
    // scanned for the prefix; rfind with position 0 matches only at the start.
    bool aside_found = false;
    for (const auto& entry : fs::directory_iterator(base_ / "system")) {
        if (entry.path().filename().string().rfind("api_keys.json.corrupt-", 0) == 0) {
            EXPECT_EQ(korvax::data::testing::readFile(entry.path()), "{ not json");
            aside_found = true;
        }
    }
    EXPECT_TRUE(aside_found);
}

TEST_F(TenantKeyStoreTest, FailedSaveKeepsThePreviousKeysAndLeavesNoTemporaryFile) {
    TenantKeyStore store(base_.string());
    ASSERT_TRUE(store.setTenantKeys("acme", {"acme.k1"}));

    // A folder in the key file's place makes the final rename fail, even for root.
    fs::remove(base_ / "system" / "api_keys.json");
    fs::create_directories(base_ / "system" / "api_keys.json" / "occupied");
    EXPECT_FALSE(store.setTenantKeys("acme", {"acme.k2"}));
    EXPECT_NE(store.getLastError().find("api_keys.json"), std::string::npos);

    // The key file was deleted above, so this answer comes from memory: a failed save must not
    // have put the new keys there.
    EXPECT_TRUE(store.verify("acme", "acme.k1"));
    EXPECT_FALSE(store.verify("acme", "acme.k2"));
    // A tenant without keys needs no save, so it is not held up by the broken file.
    EXPECT_TRUE(store.setTenantKeys("other", {}));
    size_t files = 0;
    for (const auto& entry : fs::directory_iterator(base_ / "system")) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);  // only the occupying folder
}

TEST_F(TenantKeyStoreTest, VerifyIsAnsweredWhileASaveIsHeldAtItsFileWrite) {
    TenantKeyStore store(base_.string());
    ASSERT_TRUE(store.load());
    ASSERT_TRUE(store.setTenantKeys("acme", {"acme.old"}));
    std::promise<void> writing;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook reports that the save has arrived, then blocks it. A promise can be set only once,
    // so the first setTenantKeys runs before the hook is installed and just one save runs after
    // it.
    TenantKeyStoreProbe::beforeFileWrite(store, [&writing, released] {
        writing.set_value();
        released.wait();
    });
    std::thread change([&store] { EXPECT_TRUE(store.setTenantKeys("acme", {"acme.new"})); });
    writing.get_future().wait();
    // The HTTP event loop checks keys: it must not wait for a disk flush of the key file. Until
    // the file holds the new keys, the old ones are the keys.
    auto verdict = std::async(std::launch::async, [&store] {
        return store.verify("acme", "acme.old") && !store.verify("acme", "acme.new");
    });
    const bool answered = verdict.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // Release and join come before the assertion. Returning early with the save still parked would
    // destroy a joinable thread, which ends the process.
    release.set_value();
    change.join();
    ASSERT_TRUE(answered) << "verify waited for the save";
    EXPECT_TRUE(verdict.get());
    EXPECT_TRUE(store.verify("acme", "acme.new"));
    EXPECT_FALSE(store.verify("acme", "acme.old"));
}

TEST_F(TenantKeyStoreTest, WithoutASystemFolderKeysLiveInMemoryOnly) {
    fs::remove_all(base_ / "system");
    TenantKeyStore store(base_.string());
    ASSERT_TRUE(store.load());
    ASSERT_TRUE(store.setTenantKeys("acme", {"acme.k1"}));
    EXPECT_TRUE(store.verify("acme", "acme.k1"));
    // The store must not create the missing folder by itself.
    EXPECT_FALSE(fs::exists(base_ / "system"));
}

}  // namespace
