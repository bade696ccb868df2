#pragma once

// A backend's write from a file made under a memory account of capped size (CappedLimit), for
// tests of work that must not read a file whole.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "../support/kq_test/capped_limit.h"
#include "common/memory_account.h"
#include "storage/checksum.h"
#include "storage/storage_backend.h"

namespace korvax::data {

// What a backend's write from a file holding `data` came to, made under a memory account armed
// at `cap` bytes, and the most that account held meanwhile (-1: the file could not be made).
struct AccountedWrite {
    StorageResult result;
    int64_t peak = -1;
};
// `fd`: the file to write `data` to first and write from (the caller closes it); by default a
// memory file (made and closed here).
inline AccountedWrite writeFromFileWithin(StorageBackend& backend, const std::string& tenant_id,
                                          const std::string& path, const std::string& data,
                                          uint64_t cap,
                                          const StorageBackend::Metadata& metadata = {},
                                          int fd = -1) {
    AccountedWrite write;
    const bool own_file = fd < 0;
    if (own_file) {
        fd = ::memfd_create("data", MFD_CLOEXEC);
    }
    if (fd < 0) {
        return write;
    }
    if (::pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size())) {
        auto account = std::make_shared<MemoryAccount>(std::make_unique<CappedLimit>(cap));
        const MemoryAccountScope scope(account);
        const ArmedMemoryAccount armed;
        write.result = backend.writeFromFile(tenant_id, path, fd, "", metadata);
        settleThreadMemory();
        write.peak = account->peak();
    }
    if (own_file) {
        ::close(fd);
    }
    return write;
}

// Checks that such a write stored `data` and held less than `most` bytes of the account.
inline void expectStoredHoldingLess(const AccountedWrite& write, const std::string& data,
                                    int64_t most) {
    ASSERT_TRUE(write.result.success) << write.result.error;
    EXPECT_GE(write.peak, 0);
    EXPECT_LT(write.peak, most);
    EXPECT_EQ(write.result.bytes_written, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(write.result.entry.has_value());
    EXPECT_EQ(write.result.entry->checksum, sha256Hex(data));
}

}  // namespace korvax::data
