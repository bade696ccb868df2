#pragma once

// A limit for a memory account in tests: work under it is refused once it would hold more than a
// given number of bytes.

#include <algorithm>
#include <cstdint>

#include "common/memory_account.h"

namespace korvax::data {

// A memory account that may hold at most `cap` bytes, for work that must not read a file whole.
class CappedLimit : public MemoryAccountLimit {
  public:
    explicit CappedLimit(uint64_t cap) : cap_(cap) {}
    bool take(uint64_t bytes) override {
        if (held_ + bytes > cap_) {
            return false;
        }
        held_ += bytes;
        return true;
    }
    void give(uint64_t bytes) override { held_ -= std::min(bytes, held_); }
    bool neverFits(uint64_t bytes) const override { return bytes > cap_; }

  private:
    const uint64_t cap_;
    uint64_t held_ = 0;  // one thread charges it in these tests
};

}  // namespace korvax::data
