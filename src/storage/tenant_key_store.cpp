#include "storage/tenant_key_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "storage/atomic_file.h"

namespace korvax::data {

namespace {

constexpr const char* kKeyFileName = "/system/api_keys.json";
constexpr size_t kSaltBytes = 16;  // random salt per stored key

std::string toHex(const unsigned char* bytes, size_t length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (size_t i = 0; i < length; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return out;
}

// SHA-256 of salt followed by key, as lower-case hexadecimal.
std::string saltedHash(const std::string& salt_hex, const std::string& key) {
    std::string input = salt_hex;
    input += key;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    OPENSSL_cleanse(&input[0], input.size());
    return toHex(digest, sizeof(digest));
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string errnoText() {
    return std::strerror(errno);
}

}  // namespace

TenantKeyStore::TenantKeyStore(std::string base_path)
    : base_path_(std::move(base_path)), file_path_(base_path_ + kKeyFileName) {}

bool TenantKeyStore::load() {
    std::lock_guard<std::mutex> lock(change_mutex_);
    std::atomic_store(&keys_, std::make_shared<const KeyTable>());
    std::ifstream in(file_path_, std::ios::binary);
    if (!in) {
        return true;  // no file yet: no keys
    }
    std::stringstream text;
    text << in.rdbuf();
    in.close();

    KeyTable table;
    try {
        const nlohmann::json doc = parseBoundedJson(text.str());
        if (!doc.is_object()) {
            throw std::runtime_error("top level is not an object");
        }
        for (const auto& [tenant_id, entries] : doc.items()) {
            std::vector<HashedKey> hashed;
            for (const auto& entry : entries) {
                hashed.push_back(
                    {entry.at("salt").get<std::string>(), entry.at("sha256").get<std::string>()});
            }
            table[tenant_id] = std::move(hashed);
        }
    } catch (const std::exception& e) {
        // Keep the unreadable file for the operator instead of letting the next
        // save replace it; the store starts empty, so no key verifies.
        const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
        const std::string aside = file_path_ + ".corrupt-" + std::to_string(stamp);
        std::string reason = "Unreadable API key file " + file_path_ + ": " + e.what();
        if (std::rename(file_path_.c_str(), aside.c_str()) == 0) {
            reason += " (set aside as " + aside + ")";
        } else {
            reason += " (could not set it aside: " + errnoText() + ")";
        }
        setError(reason);
        return false;
    }
    std::atomic_store(&keys_, std::make_shared<const KeyTable>(std::move(table)));
    return true;
}

bool TenantKeyStore::setTenantKeys(const std::string& tenant_id,
                                   const std::vector<std::string>& keys) {
    std::vector<HashedKey> hashed;
    hashed.reserve(keys.size());
    for (const auto& key : keys) {
        unsigned char salt[kSaltBytes];
        if (RAND_bytes(salt, sizeof(salt)) != 1) {
            setError("No random bytes for the API key salt");
            return false;
        }
        const std::string salt_hex = toHex(salt, sizeof(salt));
        hashed.push_back({salt_hex, saltedHash(salt_hex, key)});
    }

    std::lock_guard<std::mutex> lock(change_mutex_);
    const std::shared_ptr<const KeyTable> current = std::atomic_load(&keys_);
    if (hashed.empty() && current->count(tenant_id) == 0) {
        return true;  // nothing to forget: the file need not be touched
    }
    auto next = std::make_shared<KeyTable>(*current);
    if (hashed.empty()) {
        next->erase(tenant_id);
    } else {
        (*next)[tenant_id] = std::move(hashed);
    }
    // Written from the copy: verify goes on reading the current table meanwhile.
    if (!save(*next)) {
        return false;
    }
    std::atomic_store(&keys_, std::shared_ptr<const KeyTable>(std::move(next)));
    return true;
}

bool TenantKeyStore::removeTenant(const std::string& tenant_id) {
    return setTenantKeys(tenant_id, {});
}

bool TenantKeyStore::verify(const std::string& tenant_id, const std::string& key) const {
    const std::shared_ptr<const KeyTable> table = std::atomic_load(&keys_);
    const auto it = table->find(tenant_id);
    if (it == table->end()) {
        return false;
    }
    const std::vector<HashedKey>& candidates = it->second;
    // Every candidate is hashed and compared, so the time taken does not tell
    // which of the tenant's keys came close.
    bool match = false;
    for (const auto& candidate : candidates) {
        const std::string presented = saltedHash(candidate.salt_hex, key);
        if (presented.size() == candidate.hash_hex.size() &&
            CRYPTO_memcmp(presented.data(), candidate.hash_hex.data(), presented.size()) == 0) {
            match = true;
        }
    }
    return match;
}

std::string TenantKeyStore::getLastError() const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return last_error_;
}

void TenantKeyStore::setError(const std::string& text) const {
    std::lock_guard<std::mutex> lock(error_mutex_);
    last_error_ = text;
}

// Called with change_mutex_ held. The whole table replaces the key file at once,
// so a failure at any step leaves the previous file as it was.
bool TenantKeyStore::save(const KeyTable& table) {
    const std::string folder = base_path_ + "/system";
    if (!isDirectory(folder)) {
        return true;  // nowhere to persist: memory only, as the tenant file
    }
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [tenant_id, hashed] : table) {
        nlohmann::json entries = nlohmann::json::array();
        for (const auto& key : hashed) {
            entries.push_back({{"salt", key.salt_hex}, {"sha256", key.hash_hex}});
        }
        doc[tenant_id] = std::move(entries);
    }
    if (before_file_write_) {
        before_file_write_();
    }
    std::string error;
    // Hashes are still secrets: the file is for the daemon's user only, its temporary file too,
    // from the moment it is created.
    if (!replaceFileAtomically(file_path_, doc.dump(2), /*sync=*/true, &error, kPrivateFileMode)) {
        setError("Cannot write " + file_path_ + ": " + error);
        return false;
    }
    return true;
}

}  // namespace korvax::data
