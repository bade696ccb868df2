// The memory account: what operator new and delete charge it, the budget it draws on, the
// exception at the allocation that passes it, work carried to other threads, and SQLite's
// allocations, charged through the C library entries.
#include "common/memory_account.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/library_refusal_suspended.h"
#include "common/sqlite_memory.h"
#include "daemon/http_request.h"

namespace korvax::data {
namespace {

constexpr uint64_t kMiB = 1024 * 1024;

// A budget of `limit_mib` with the daemon's share and reserve, and a request's account on it.
struct Accounted {
    explicit Accounted(uint64_t limit_mib, const std::string& client = "10.0.0.1",
                       bool status_route = false)
        : budget(limit_mib * kMiB, limit_mib * kMiB / kStatusReserveDivisor),
          text(&budget, client) {
        text.setStatusRoute(status_route);
        account = requestMemoryAccount(text);
    }
    RequestMemoryBudget budget;
    BudgetHold text;
    std::shared_ptr<MemoryAccount> account;
};

// `bytes` allocated as one block, kept until the vector goes.
std::vector<char> block(uint64_t bytes) {
    return std::vector<char>(static_cast<size_t>(bytes), 'x');
}

TEST(MemoryAccount, ChargesAllocationsAndReleasesThemToTheBudget) {
    Accounted request(64);
    {
        const MemoryAccountScope scope(request.account);
        std::vector<char> held = block(8 * kMiB);
        settleThreadMemory();
        EXPECT_GE(request.account->used(), static_cast<int64_t>(8 * kMiB));
        EXPECT_GE(request.budget.inUse(), 8 * kMiB);
        held = std::vector<char>();
        settleThreadMemory();
        EXPECT_LT(request.account->used(), static_cast<int64_t>(kMiB));
        EXPECT_LE(request.budget.inUse(), 2 * kMiB);  // a chunk kept for the next allocations
    }
    // Many small allocations add up as one large one.
    {
        const MemoryAccountScope scope(request.account);
        std::vector<std::unique_ptr<std::string>> strings;
        for (int i = 0; i < 100000; ++i) {
            strings.push_back(std::make_unique<std::string>(40, 'y'));
        }
        settleThreadMemory();
        EXPECT_GE(request.account->used(), static_cast<int64_t>(100000 * 40));
    }
    request.account.reset();
    EXPECT_EQ(request.budget.inUse(), 0u);
}

TEST(MemoryAccount, ThrowsOnlyWhereArmedAndAnswersByWhetherItCouldEverFit) {
    struct Case {
        const char* name;
        bool budget_taken;  // five other clients hold all of it meanwhile
        uint64_t want_mib;
        MemoryRefusal refusal;
    };
    // 64 MiB: 4 MiB status reserve, 32 MiB the share of a client alone (beside others, half of
    // what they leave).
    const Case cases[] = {
        {"within the share", false, 20, MemoryRefusal::kNone},
        {"beyond the share", false, 40, MemoryRefusal::kNeverFits},
        {"within the share, budget taken", true, 20, MemoryRefusal::kBusy},
        {"beyond the share, budget taken", true, 40, MemoryRefusal::kNeverFits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Accounted request(64);
        if (c.budget_taken) {
            ASSERT_TRUE(request.budget.take(30 * kMiB, "10.0.0.2"));
            ASSERT_TRUE(request.budget.take(17 * kMiB, "10.0.0.3"));
            ASSERT_TRUE(request.budget.take(8 * kMiB, "10.0.0.4"));
            ASSERT_TRUE(request.budget.take(4 * kMiB, "10.0.0.5"));
            ASSERT_TRUE(request.budget.take(1 * kMiB, "10.0.0.6"));
        }
        MemoryRefusal met = MemoryRefusal::kNone;
        {
            const MemoryAccountScope scope(request.account);
            const ArmedMemoryAccount armed;
            try {
                (void)block(c.want_mib * kMiB);
            } catch (const MemoryLimitExceeded& e) {
                met = e.refusal();
            }
        }
        EXPECT_EQ(met, c.refusal);
        EXPECT_EQ(request.account->refusal(), c.refusal);
        // Unarmed, the same allocation is counted and never refused.
        {
            const MemoryAccountScope scope(request.account);
            EXPECT_NO_THROW(block(c.want_mib * kMiB));
        }
        request.account.reset();
        if (c.budget_taken) {
            request.budget.give(30 * kMiB, "10.0.0.2");
            request.budget.give(17 * kMiB, "10.0.0.3");
            request.budget.give(8 * kMiB, "10.0.0.4");
            request.budget.give(4 * kMiB, "10.0.0.5");
            request.budget.give(1 * kMiB, "10.0.0.6");
        }
        EXPECT_EQ(request.budget.inUse(), 0u);
    }
}

// A request that others stopped before it showed its need (503) makes its client owed a turn:
// its next try may take up to the share of an address alone, which others leave it, and so is
// answered for what it needs (here served) instead of being stopped beside them again; once that
// try has ended the shares are as before.
TEST(MemoryAccount, ARequestStoppedByOthersIsTriedAgainWithTheShareOfOneAlone) {
    Accounted first(64);  // 4 MiB status reserve, 32 MiB the share of one alone
    RequestMemoryBudget& budget = first.budget;
    const auto tryBlock = [](const std::shared_ptr<MemoryAccount>& account, uint64_t bytes) {
        const MemoryAccountScope scope(account);
        const ArmedMemoryAccount armed;
        try {
            (void)block(bytes);
        } catch (const MemoryLimitExceeded& e) {
            return e.refusal();
        }
        return MemoryRefusal::kNone;
    };
    ASSERT_TRUE(budget.take(30 * kMiB, "10.0.0.2"));
    EXPECT_EQ(tryBlock(first.account, 24 * kMiB), MemoryRefusal::kBusy)  // beside 30: 17
        << "within 32 MiB: it would fit once the other is done";
    first.account.reset();
    budget.give(30 * kMiB, "10.0.0.2");
    // Another client comes first, and leaves the 32 MiB of 10.0.0.1's turn.
    ASSERT_TRUE(budget.take(20 * kMiB, "10.0.0.3"));
    EXPECT_FALSE(budget.take(9 * kMiB, "10.0.0.3"));
    // Beside 20 MiB an address takes 22 at most; in its turn 10.0.0.1 takes its 30.
    BudgetHold text(&budget, "10.0.0.1");
    std::shared_ptr<MemoryAccount> second = requestMemoryAccount(text);
    EXPECT_EQ(tryBlock(second, 30 * kMiB), MemoryRefusal::kNone);
    second.reset();  // served: its turn is over
    EXPECT_TRUE(budget.take(9 * kMiB, "10.0.0.3"));
    budget.give(29 * kMiB, "10.0.0.3");
    EXPECT_EQ(budget.inUse(), 0u);
}

TEST(MemoryAccount, StatusRoutesDrawOnTheReserve) {
    Accounted probe(64, "10.0.0.1", /*status_route=*/true);
    // Everything outside the reserve is taken: an ordinary request is busy, a probe is not.
    ASSERT_TRUE(probe.budget.take(30 * kMiB, "10.0.0.2"));
    ASSERT_TRUE(probe.budget.take(17 * kMiB, "10.0.0.3"));
    ASSERT_TRUE(probe.budget.take(8 * kMiB, "10.0.0.4"));
    ASSERT_TRUE(probe.budget.take(4 * kMiB, "10.0.0.5"));
    ASSERT_TRUE(probe.budget.take(1 * kMiB, "10.0.0.6"));
    const MemoryAccountScope scope(probe.account);
    const ArmedMemoryAccount armed;
    EXPECT_NO_THROW(block(2 * kMiB));
    probe.budget.give(60 * kMiB);
}

TEST(MemoryAccount, NeverThrowsWhileSuspendedOrUnwinding) {
    Accounted request(64);
    const MemoryAccountScope scope(request.account);
    const ArmedMemoryAccount armed;
    {
        const MemoryThrowSuspended suspended;
        EXPECT_NO_THROW(block(40 * kMiB));
    }
    struct AllocatesWhenDestroyed {
        ~AllocatesWhenDestroyed() { (void)block(40 * kMiB); }
    };
    EXPECT_THROW(
        {
            AllocatesWhenDestroyed cleanup;
            throw std::runtime_error("unwinding");
        },
        std::runtime_error);
    EXPECT_THROW(block(40 * kMiB), MemoryLimitExceeded);
}

// Once a request's change is stored, nothing more is refused for it, whether the store noted it
// with the request's account current or within ServiceMemory; what it allocates is still counted,
// and another request's account is untouched.
TEST(MemoryAccount, AfterAStoredChangeNothingIsRefused) {
    for (const bool within_service_memory : {false, true}) {
        SCOPED_TRACE(within_service_memory ? "noted within ServiceMemory" : "noted directly");
        Accounted request(64);
        Accounted other(64, "10.0.0.2");
        const MemoryAccountScope scope(request.account);
        const ArmedMemoryAccount armed;
        EXPECT_THROW(block(40 * kMiB), MemoryLimitExceeded);
        EXPECT_NE(request.account->refusal(), MemoryRefusal::kNone);
        if (within_service_memory) {
            const ServiceMemory kept;
            noteChangeStored();
        } else {
            noteChangeStored();
        }
        EXPECT_EQ(request.account->refusal(), MemoryRefusal::kNone) << "forgotten";
        std::vector<char> answer;
        EXPECT_NO_THROW(answer = block(40 * kMiB));
        settleThreadMemory();
        EXPECT_GE(request.account->used(), static_cast<int64_t>(40 * kMiB));
        EXPECT_EQ(request.account->refusal(), MemoryRefusal::kNone);
        answer = std::vector<char>();
        const MemoryAccountScope next(other.account);
        EXPECT_THROW(block(40 * kMiB), MemoryLimitExceeded);
    }
}

// A JSON value is released in destructors and noexcept assignments, where an exception would end
// the process: its release never throws for the account, however close to its limit, and a flat
// array of any length is released without allocating.
TEST(MemoryAccount, JsonValuesAreReleasedWithoutThrowing) {
    struct Row {
        const char* what;
        nlohmann::json (*make)();
        bool allocates;  // its release lists the arrays and objects it holds
    };
    const Row rows[] = {
        {"a flat array of a million numbers",
         [] { return nlohmann::json(std::vector<int>(1000000, 0)); }, false},
        {"an object of a million strings",
         [] {
             nlohmann::json object = nlohmann::json::object();
             for (int i = 0; i < 1000000; ++i) {
                 object[std::to_string(i)] = "s";
             }
             return object;
         },
         false},
        {"an array of 300,000 arrays",
         [] { return nlohmann::json(std::vector<std::vector<int>>(300000, std::vector<int>{0})); },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        nlohmann::json document = row.make();  // made outside the account
        Accounted request(64);
        const MemoryAccountScope scope(request.account);
        const ArmedMemoryAccount armed;
        // Nearly all of the 32 MiB share is held: listing what the document holds would pass it.
        const std::vector<char> held = block(30 * kMiB);
        settleThreadMemory();
        const int64_t before = request.account->peak();
        EXPECT_NO_THROW(document = nullptr);
        settleThreadMemory();
        if (!row.allocates) {
            EXPECT_LT(request.account->peak() - before, static_cast<int64_t>(kMiB));
        }
        EXPECT_EQ(request.account->refusal(), MemoryRefusal::kNone);
    }
}

// A JSON value built from a brace list meets a refusal at each of its allocations in turn: what it
// had built by then is freed (the account is back where it was, and the leak check at the end of
// the process finds nothing), and built whole it is the value the library makes.
TEST(MemoryAccount, JsonValuesBuiltFromBraceListsAreFreedWhenAnAllocationIsRefused) {
    const std::string text(100, 't');  // long enough to be allocated, and thrown for
    const nlohmann::json copied = {{"list", {1, 2, 3}}, {"text", text}};
    struct Row {
        const char* what;
        std::function<nlohmann::json()> make;
        const char* whole;  // the value built without a refusal
    };
    const std::string t = "\"" + text + "\"";
    const std::vector<Row> rows = {
        {"an object of members",
         [&] {
             return nlohmann::json{{"a", text}, {"b", text}, {"c", 1}};
         },
         R"({"a":T,"b":T,"c":1})"},
        {"objects in objects, and a member copied in",
         [&] {
             return nlohmann::json{{"outer", {{"inner", text}, {"copied", copied}}},
                                   {"tags", {text, text}}};
         },
         R"({"outer":{"copied":{"list":[1,2,3],"text":T},"inner":T},"tags":[T,T]})"},
        {"an array of objects",
         [&] {
             return nlohmann::json::array({{{"id", text}}, {{"id", 2}, {"name", text}}});
         },
         R"([{"id":T},{"id":2,"name":T}])"},
        {"an object asked for by name",
         [&] {
             return nlohmann::json::object({{"k", text}, {"v", {text}}});
         },
         R"({"k":T,"v":[T]})"},
    };
    Accounted request(64);
    const MemoryAccountScope scope(request.account);
    const ArmedMemoryAccount armed;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string whole = row.whole;
        for (size_t at = whole.find('T'); at != std::string::npos; at = whole.find('T')) {
            whole.replace(at, 1, t);
        }
        EXPECT_EQ(row.make().dump(), whole);
        injectMemoryRefusal(0);
        (void)row.make();
        const uint64_t allocations = injectedMemoryRefusalCount();
        stopMemoryRefusalInjection();
        ASSERT_GT(allocations, 2u);
        uint64_t thrown = 0;
        for (uint64_t nth = 1; nth <= allocations; ++nth) {
            settleThreadMemory();
            const int64_t before = request.account->used();
            injectMemoryRefusal(nth, MemoryRefusal::kNeverFits);
            try {
                (void)row.make();
            } catch (const MemoryLimitExceeded&) {
                ++thrown;
            }
            stopMemoryRefusalInjection();
            (void)recoverFromMemoryRefusal();
            settleThreadMemory();
            EXPECT_EQ(request.account->used(), before) << "refused at allocation " << nth;
        }
        EXPECT_GT(thrown, 0u);
    }
}

// Made where no exception may pass, out of line so that the frames are real ones.
[[gnu::noinline]] size_t allocateInNoexcept(uint64_t bytes) noexcept {
    return block(bytes).size();
}
struct AllocatesWhenDestroyedNormally {
    uint64_t bytes;
    [[gnu::noinline]] ~AllocatesWhenDestroyedNormally() { (void)block(bytes); }
};
[[gnu::noinline]] void destroyOne(uint64_t bytes) {
    const AllocatesWhenDestroyedNormally going{bytes};
}

TEST(MemoryAccount, WhereNoExceptionMayPassTheRefusalIsNotedNotThrown) {
    struct Row {
        const char* where;
        std::function<void()> allocate;
    };
    const std::vector<Row> rows = {
        {"a noexcept function", [] { EXPECT_EQ(allocateInNoexcept(40 * kMiB), 40 * kMiB); }},
        {"a destructor", [] { destroyOne(40 * kMiB); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.where);
        for (const bool injected : {false, true}) {
            Accounted request(64);
            const MemoryAccountScope scope(request.account);
            const ArmedMemoryAccount armed;
            if (injected) {
                // Only one allocation would be refused: the block's.
                injectMemoryRefusal(1, MemoryRefusal::kNeverFits);
            }
            row.allocate();  // the process goes on
            stopMemoryRefusalInjection();
            EXPECT_EQ(request.account->refusal(), MemoryRefusal::kNeverFits);
            // Where a handler takes it, the next allocation past the share is refused.
            EXPECT_THROW(block(40 * kMiB), MemoryLimitExceeded);
            EXPECT_TRUE(recoverFromMemoryRefusal());
        }
    }
}

TEST(MemoryAccount, WorkCarriedToAnotherThreadIsChargedToTheRequest) {
    Accounted request(64);
    std::vector<char> kept;
    {
        const MemoryAccountScope scope(request.account);
        std::thread helper(carryMemoryAccount([&kept] { kept = block(10 * kMiB); }));
        helper.join();
    }
    EXPECT_GE(request.account->used(), static_cast<int64_t>(10 * kMiB));
    EXPECT_GE(request.budget.inUse(), 10 * kMiB);
    // Freed after the request, elsewhere: settled when the account closes.
    request.account.reset();
    EXPECT_EQ(request.budget.inUse(), 0u);
}

TEST(MemoryAccount, AnInjectedRefusalMeetsTheNthAllocationThatMayThrowOnly) {
    Accounted request(64);
    const MemoryAccountScope scope(request.account);
    // Eleven allocations, each large enough to be thrown for.
    auto smalls = [] {
        std::vector<std::unique_ptr<std::array<char, 100>>> kept;
        kept.reserve(16);
        for (int i = 0; i < 10; ++i) {
            kept.push_back(std::make_unique<std::array<char, 100>>());
        }
        return kept;
    };
    // Disarmed, suspended and unwinding allocations are neither counted nor refused.
    injectMemoryRefusal(1, MemoryRefusal::kNeverFits);
    EXPECT_NO_THROW(smalls());
    {
        const ArmedMemoryAccount armed;
        const MemoryThrowSuspended suspended;
        EXPECT_NO_THROW(smalls());
    }
    EXPECT_EQ(injectedMemoryRefusalCount(), 0u);
    // Counting only: each armed allocation counts once.
    const ArmedMemoryAccount armed;
    injectMemoryRefusal(0);
    EXPECT_NO_THROW(smalls());
    const uint64_t allocations = injectedMemoryRefusalCount();
    EXPECT_EQ(allocations, 11u);
    struct Row {
        uint64_t nth;
        MemoryRefusal refusal;
    };
    for (const Row row : {Row{1, MemoryRefusal::kBusy}, Row{5, MemoryRefusal::kNeverFits},
                          Row{allocations, MemoryRefusal::kBusy}}) {
        SCOPED_TRACE(row.nth);
        injectMemoryRefusal(row.nth, row.refusal);
        try {
            (void)smalls();
            ADD_FAILURE() << "not refused";
        } catch (const MemoryLimitExceeded& refused) {
            EXPECT_EQ(refused.refusal(), row.refusal);
        }
        EXPECT_EQ(injectedMemoryRefusalCount(), row.nth);
        EXPECT_TRUE(recoverFromMemoryRefusal());
        EXPECT_NO_THROW(smalls());  // once only
    }
    // A small allocation (a JSON value's own container, say) is never thrown for: noted only.
    // A direct call of operator new: an optimising compiler may leave out the allocation of a
    // new-expression whose result is never used, and the refusal would then meet the next one.
    const auto smallAllocation = [] {
        void* small = ::operator new(sizeof(int));
        asm volatile("" : : "g"(small) : "memory");
        ::operator delete(small);
    };
    injectMemoryRefusal(1);
    EXPECT_NO_THROW(smallAllocation());
    EXPECT_TRUE(recoverFromMemoryRefusal());
    // Past the last allocation, or stopped: nothing is refused.
    injectMemoryRefusal(allocations + 1);
    EXPECT_NO_THROW(smalls());
    stopMemoryRefusalInjection();
    injectMemoryRefusal(1);
    stopMemoryRefusalInjection();
    EXPECT_NO_THROW(smalls());
    EXPECT_FALSE(recoverFromMemoryRefusal());
    settleThreadMemory();
}

// Five other clients take all of a 64 MiB budget but its status reserve, and give it back.
void takeAllButTheReserve(RequestMemoryBudget& budget) {
    ASSERT_TRUE(budget.take(30 * kMiB, "10.0.0.2"));
    ASSERT_TRUE(budget.take(17 * kMiB, "10.0.0.3"));
    ASSERT_TRUE(budget.take(8 * kMiB, "10.0.0.4"));
    ASSERT_TRUE(budget.take(4 * kMiB, "10.0.0.5"));
    ASSERT_TRUE(budget.take(1 * kMiB, "10.0.0.6"));
}
void giveAllButTheReserve(RequestMemoryBudget& budget) {
    budget.give(30 * kMiB, "10.0.0.2");
    budget.give(17 * kMiB, "10.0.0.3");
    budget.give(8 * kMiB, "10.0.0.4");
    budget.give(4 * kMiB, "10.0.0.5");
    budget.give(1 * kMiB, "10.0.0.6");
}

// SQLite with the allocator of chargeSqliteMemoryToRequests, given before anything of the test
// process started SQLite.
bool sqliteMemoryCharged() {
    static const bool charged = chargeSqliteMemoryToRequests();
    return charged;
}

// One step of SQLite's `SELECT printf('%.*c', bytes, 'a')` on `db`: its status, and (for a row)
// what the request's account had used while SQLite held the value.
struct SqliteValue {
    int status = SQLITE_OK;
    int64_t used_while_held = 0;
};
SqliteValue sqliteValueOf(sqlite3* db, uint64_t bytes) {
    SqliteValue value;
    sqlite3_stmt* stmt = nullptr;
    value.status = sqlite3_prepare_v2(db, "SELECT printf('%.*c', ?, 'a')", -1, &stmt, nullptr);
    if (value.status == SQLITE_OK) {
        sqlite3_bind_int64(stmt, 1, static_cast<sqlite3_int64>(bytes));
        value.status = sqlite3_step(stmt);
        settleThreadMemory();
        const MemoryAccount* account = currentMemoryAccount();
        value.used_while_held = account != nullptr ? account->used() : 0;
    }
    sqlite3_finalize(stmt);
    return value;
}

TEST(MemoryAccount, SqliteAllocationsAreChargedAndRefusedWithoutThrowing) {
    ASSERT_TRUE(sqliteMemoryCharged());
    sqlite3* db = nullptr;  // opened for no request, as the daemon's connections are
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    struct Case {
        const char* name;
        bool budget_taken;  // five other clients hold all of it meanwhile
        bool armed;
        uint64_t want_mib;
        int status;
        MemoryRefusal refusal;
    };
    // As operator new (ThrowsOnlyWhereArmedAndAnswersByWhetherItCouldEverFit), but where it
    // would throw, SQLite is given nullptr and fails the statement. (SQLite's printf grows its
    // text to up to twice what it holds: 10 MiB of text take up to 20.)
    const Case cases[] = {
        {"within the share", false, true, 10, SQLITE_ROW, MemoryRefusal::kNone},
        {"beyond the share", false, true, 40, SQLITE_NOMEM, MemoryRefusal::kNeverFits},
        {"within the share, budget taken", true, true, 10, SQLITE_NOMEM, MemoryRefusal::kBusy},
        {"beyond the share, unarmed", false, false, 40, SQLITE_ROW, MemoryRefusal::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Accounted request(64);
        if (c.budget_taken) {
            takeAllButTheReserve(request.budget);
        }
        SqliteValue value;
        {
            const MemoryAccountScope scope(request.account);
            std::optional<ArmedMemoryAccount> armed;
            if (c.armed) {
                armed.emplace();
            }
            value = sqliteValueOf(db, c.want_mib * kMiB);
        }
        EXPECT_EQ(value.status, c.status) << sqlite3_errmsg(db);
        EXPECT_EQ(request.account->refusal(), c.refusal);
        if (value.status == SQLITE_ROW) {
            EXPECT_GE(value.used_while_held, static_cast<int64_t>(c.want_mib * kMiB));
        }
        // Freed with the statement; the connection serves on.
        EXPECT_LT(request.account->used(), static_cast<int64_t>(kMiB));
        EXPECT_EQ(sqliteValueOf(db, kMiB).status, SQLITE_ROW);
        request.account.reset();
        if (c.budget_taken) {
            giveAllButTheReserve(request.budget);
        }
        EXPECT_EQ(request.budget.inUse(), 0u);
    }
    // Without an account, nothing is counted.
    RequestMemoryBudget budget(64 * kMiB);
    {
        const ArmedMemoryAccount armed;
        EXPECT_EQ(sqliteValueOf(db, 40 * kMiB).status, SQLITE_ROW);
    }
    EXPECT_EQ(budget.inUse(), 0u);
    sqlite3_close(db);
}

TEST(MemoryAccount, TheCLibraryEntriesCountAsOperatorNewAndGiveNullWhereItWouldThrow) {
    Accounted request(64);
    const MemoryAccountScope scope(request.account);
    const ArmedMemoryAccount armed;
    const auto holds = [](const void* at, size_t bytes, char value) {
        const auto* bytes_at = static_cast<const char*>(at);
        return std::all_of(bytes_at, bytes_at + bytes, [value](char c) { return c == value; });
    };
    void* held = accountedMalloc(kMiB);
    ASSERT_NE(held, nullptr);
    std::memset(held, 'k', kMiB);
    // A growth past the share is refused before the block grows: it stays as it was.
    EXPECT_EQ(accountedRealloc(held, 40 * kMiB), nullptr);
    EXPECT_EQ(request.account->refusal(), MemoryRefusal::kNeverFits);
    EXPECT_TRUE(holds(held, kMiB, 'k'));
    EXPECT_TRUE(recoverFromMemoryRefusal());
    EXPECT_EQ(accountedMalloc(40 * kMiB), nullptr);
    EXPECT_TRUE(recoverFromMemoryRefusal());
    // Within it, a growth and a shrinking are counted as they go.
    void* grown = accountedRealloc(held, 20 * kMiB);
    ASSERT_NE(grown, nullptr);
    EXPECT_TRUE(holds(grown, kMiB, 'k'));
    settleThreadMemory();
    EXPECT_GE(request.account->used(), static_cast<int64_t>(20 * kMiB));
    void* shrunk = accountedRealloc(grown, kMiB);
    ASSERT_NE(shrunk, nullptr);
    settleThreadMemory();
    EXPECT_LT(request.account->used(), static_cast<int64_t>(3 * kMiB));
    accountedFree(shrunk);
    settleThreadMemory();
    EXPECT_LT(request.account->used(), static_cast<int64_t>(2 * kMiB));
    // An injected refusal meets them too, small ones included (nullptr is always handled).
    injectMemoryRefusal(1, MemoryRefusal::kBusy);
    EXPECT_EQ(accountedMalloc(8), nullptr);
    stopMemoryRefusalInjection();
    EXPECT_EQ(request.account->refusal(), MemoryRefusal::kBusy);
    EXPECT_TRUE(recoverFromMemoryRefusal());
    // Where operator new would not throw, nothing is refused: counted beyond the share. So too
    // where the library's refusals alone are suspended, while operator new is refused as before.
    {
        const MemoryThrowSuspended suspended;
        void* counted = accountedMalloc(40 * kMiB);
        EXPECT_NE(counted, nullptr);
        accountedFree(counted);
    }
    EXPECT_FALSE(recoverFromMemoryRefusal());
    {
        const LibraryRefusalSuspended unrefused;
        injectMemoryRefusal(1);
        void* counted = accountedMalloc(40 * kMiB);
        EXPECT_EQ(injectedMemoryRefusalCount(), 0u);
        stopMemoryRefusalInjection();
        EXPECT_NE(counted, nullptr);
        EXPECT_FALSE(recoverFromMemoryRefusal());
        EXPECT_THROW(block(40 * kMiB), MemoryLimitExceeded);
        EXPECT_TRUE(recoverFromMemoryRefusal());
        accountedFree(counted);
    }
    settleThreadMemory();
}

// An account's own injection counts only its C libraries' allocations, and only where they may
// be refused: operator new's, another account's and those made with the library's refusals
// suspended pass uncounted; the nth is refused once, with the refusal noted for the answer, and
// from then on the account's libraries are stopped as after any refusal.
TEST(MemoryAccount, AnAccountsOwnInjectionRefusesItsNthLibraryAllocation) {
    Accounted request(64);
    Accounted other(64, "10.0.0.2");
    request.account->injectRefusal(3);
    const ArmedMemoryAccount armed;
    {
        const MemoryAccountScope scope(other.account);
        void* others = accountedMalloc(64);
        EXPECT_NE(others, nullptr);
        accountedFree(others);
    }
    const MemoryAccountScope scope(request.account);
    const auto counted_block = [] {
        void* made = accountedMalloc(64);
        accountedFree(made);
        return made != nullptr;
    };
    EXPECT_TRUE(counted_block());
    {
        const LibraryRefusalSuspended unrefused;
        EXPECT_TRUE(counted_block());
    }
    EXPECT_NO_THROW(block(1024));
    EXPECT_EQ(request.account->injectionCount(), 1u);
    EXPECT_TRUE(counted_block());
    EXPECT_EQ(request.account->refusal(), MemoryRefusal::kNone);
    EXPECT_FALSE(counted_block());
    EXPECT_EQ(request.account->refusal(), MemoryRefusal::kBusy);
    EXPECT_FALSE(counted_block());  // stopped, as after a refusal of its limit
    EXPECT_TRUE(recoverFromMemoryRefusal());
    EXPECT_TRUE(counted_block());  // once: the count has passed it
    EXPECT_EQ(request.account->injectionCount(), 4u);
    settleThreadMemory();
}

// 40 MiB of text, made once.
const std::string& longText() {
    static const std::string text(40 * kMiB, 's');
    return text;
}

// Keeps an optimising compiler from leaving out an allocation whose block is never read.
void* kept(void* block) {
    asm volatile("" : : "g"(block) : "memory");
    return block;
}

TEST(MemoryAccount, TheProcessMallocFamilyIsChargedOnceAndRefusedWithNull) {
    if (!libraryMemoryCharged()) {
        GTEST_SKIP() << "a sanitizer brings its own malloc: only SQLite's entries are charged";
    }
    struct Form {
        const char* name;
        void* (*allocate)(size_t bytes);
    };
    const Form forms[] = {
        {"malloc", [](size_t bytes) { return kept(std::malloc(bytes)); }},
        {"calloc", [](size_t bytes) { return kept(std::calloc(bytes / 16, 16)); }},
        {"realloc of nothing", [](size_t bytes) { return kept(std::realloc(nullptr, bytes)); }},
        {"realloc growing a block",
         [](size_t bytes) {
             void* small = kept(std::malloc(64));
             void* grown = kept(std::realloc(small, bytes));
             if (grown == nullptr) {
                 std::free(small);  // a refused growth leaves the block
             }
             return grown;
         }},
        {"posix_memalign",
         [](size_t bytes) {
             void* block = nullptr;
             const int error = posix_memalign(&block, 64, bytes);
             errno = error != 0 ? error : errno;  // its error is its result
             return kept(error == 0 ? block : nullptr);
         }},
        {"aligned_alloc", [](size_t bytes) { return kept(aligned_alloc(4096, bytes)); }},
        {"memalign", [](size_t bytes) { return kept(memalign(4096, bytes)); }},
        {"valloc", [](size_t bytes) { return kept(valloc(bytes)); }},
        {"strndup", [](size_t bytes) { return kept(strndup(longText().c_str(), bytes)); }},
    };
    (void)longText();  // made for no account
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        Accounted request(64);
        const MemoryAccountScope scope(request.account);
        const ArmedMemoryAccount armed;
        void* held = form.allocate(8 * kMiB);
        ASSERT_NE(held, nullptr);
        settleThreadMemory();
        EXPECT_GE(request.account->used(), static_cast<int64_t>(8 * kMiB));
        EXPECT_LT(request.account->used(), static_cast<int64_t>(9 * kMiB));  // counted once
        std::free(held);
        settleThreadMemory();
        EXPECT_LT(request.account->used(), static_cast<int64_t>(kMiB));
        // Past the share: nullptr and ENOMEM, the refusal noted for the answer.
        errno = 0;
        EXPECT_EQ(form.allocate(40 * kMiB), nullptr);
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(request.account->refusal(), MemoryRefusal::kNeverFits);
        EXPECT_TRUE(recoverFromMemoryRefusal());
    }

    Accounted request(64);
    const MemoryAccountScope scope(request.account);
    const ArmedMemoryAccount armed;
    const auto used = [&request] {
        settleThreadMemory();
        return request.account->used();
    };
    // SQLite's entries and operator new are not counted a second time by the hook, and their
    // blocks may be freed by free.
    void* sqlite_block = accountedMalloc(8 * kMiB);
    EXPECT_LT(used(), static_cast<int64_t>(9 * kMiB));
    std::free(sqlite_block);
    EXPECT_LT(used(), static_cast<int64_t>(kMiB));
    {
        const std::vector<char> held = block(8 * kMiB);
        EXPECT_LT(used(), static_cast<int64_t>(9 * kMiB));
    }
    // Once a refusal is noted, each next library allocation is refused at once, however little
    // it asks, but the smallest (which C code may not be able to do without); operator new goes
    // on as the budget allows. Forgotten, the refusal stops nothing.
    EXPECT_EQ(kept(std::malloc(40 * kMiB)), nullptr);
    EXPECT_EQ(kept(std::malloc(4096)), nullptr);
    EXPECT_EQ(accountedMalloc(8), nullptr);
    void* smallest = kept(std::malloc(16));
    EXPECT_NE(smallest, nullptr);
    std::free(smallest);
    EXPECT_NO_THROW(block(4096));
    EXPECT_TRUE(recoverFromMemoryRefusal());
    void* after = kept(std::malloc(4096));
    EXPECT_NE(after, nullptr);
    std::free(after);
    // Stopped (its client gone, its time up): the same, with no refusal noted.
    request.account->stopLibraries();
    EXPECT_EQ(kept(std::malloc(4096)), nullptr);
    EXPECT_EQ(accountedMalloc(8), nullptr);
    EXPECT_NO_THROW(block(4096));
    EXPECT_EQ(request.account->refusal(), MemoryRefusal::kNone);
    // Where the library's refusals are suspended, or throwing is, nothing is refused: counted
    // beyond the share.
    for (const bool library_only : {true, false}) {
        SCOPED_TRACE(library_only ? "library refusals suspended" : "throwing suspended");
        std::optional<LibraryRefusalSuspended> unrefused;
        std::optional<MemoryThrowSuspended> suspended;
        if (library_only) {
            unrefused.emplace();
        } else {
            suspended.emplace();
        }
        void* counted = kept(std::malloc(40 * kMiB));
        ASSERT_NE(counted, nullptr);
        EXPECT_GE(used(), static_cast<int64_t>(40 * kMiB));
        std::free(counted);
    }
    EXPECT_FALSE(recoverFromMemoryRefusal());
    // What a service keeps is no request's.
    {
        const ServiceMemory service;
        void* kept_by_service = kept(std::malloc(40 * kMiB));
        EXPECT_NE(kept_by_service, nullptr);
        std::free(kept_by_service);
    }
    EXPECT_LT(used(), static_cast<int64_t>(kMiB));
}

TEST(MemoryAccount, WithoutAnAccountNothingIsCounted) {
    EXPECT_EQ(currentMemoryAccount(), nullptr);
    RequestMemoryBudget budget(64 * kMiB);
    const ArmedMemoryAccount armed;
    EXPECT_NO_THROW(block(100 * kMiB));
    EXPECT_EQ(budget.inUse(), 0u);
}

}  // namespace
}  // namespace korvax::data
