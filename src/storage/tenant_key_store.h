#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korvax::data {

// The API keys of the tenants, kept only as salted SHA-256 hashes.
//
// A tenant's keys are handed over in clear once (when the tenant is created
// or updated) and never leave this class again: they are hashed with a fresh
// random salt each, and a presented key is checked by hashing it with every
// stored salt of its tenant and comparing in constant time.
//
// The hashes persist in a file of their own, `<base>/system/api_keys.json`,
// beside the tenant file, and only while that `system` folder exists (as the
// tenant file itself): a store whose folder is missing keeps its hashes in
// memory only, like the tenants of a memory-backed storage.
//
// Errors are values: the changing operations return false and leave the text
// in getLastError(). Every operation is safe to call from any thread; verify
// takes no lock that a change holds while it writes the file, so it never
// waits on a disk (the HTTP event loop calls it).
class TenantKeyStore {
  public:
    // `base_path` is the storage base; nothing is read until load().
    explicit TenantKeyStore(std::string base_path);

    TenantKeyStore(const TenantKeyStore&) = delete;
    TenantKeyStore& operator=(const TenantKeyStore&) = delete;

    // Reads the key file. A missing file is an empty store. A file that does
    // not parse is set aside (renamed with a ".corrupt-<time>" suffix) so that
    // the next save cannot overwrite it; the store then starts empty and load()
    // returns false with the reason.
    bool load();

    // Replaces every key of the tenant by `keys` (an empty list removes them).
    // The file is rewritten through a temporary file and a rename; when that
    // fails the store keeps its previous keys and returns false.
    bool setTenantKeys(const std::string& tenant_id, const std::vector<std::string>& keys);

    // Forgets every key of the tenant; false only when the file cannot be saved.
    bool removeTenant(const std::string& tenant_id);

    // True exactly when `key`, compared whole, is one of the tenant's keys.
    bool verify(const std::string& tenant_id, const std::string& key) const;

    // Where the hashes are kept.
    const std::string& filePath() const { return file_path_; }

    std::string getLastError() const;

  private:
    struct HashedKey {
        std::string salt_hex;
        std::string hash_hex;
    };
    using KeyTable = std::map<std::string, std::vector<HashedKey>>;

    friend class TenantKeyStoreProbe;  // tests hold a save at its file write

    bool save(const KeyTable& table);
    void setError(const std::string& text) const;

    const std::string base_path_;
    const std::string file_path_;

    // Serialises load and every change with its write of the key file, so
    // that the file always holds the table as it is in memory. Held across
    // that write; verify never takes it.
    std::mutex change_mutex_;
    // The table as last saved: read by verify as an atomic snapshot, replaced
    // whole (std::atomic_store) under change_mutex_ once the file holds it.
    std::shared_ptr<const KeyTable> keys_ = std::make_shared<const KeyTable>();
    // Runs in save just before the file is written (tests only; set before use).
    std::function<void()> before_file_write_;

    // Guards last_error_.
    mutable std::mutex error_mutex_;
    mutable std::string last_error_;
};

}  // namespace korvax::data
