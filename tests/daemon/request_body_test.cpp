// Request bodies as the event loop reads them: each route's limit decided from the header block,
// upload bodies written to a file instead of memory, the shared budget of request bytes held in
// memory, and the ceiling of the whole-request deadline.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon/body_limits.h"
#include "daemon/http_request.h"

namespace korvax::data {
namespace {

std::string head(const std::string& target, uint64_t length, const std::string& method = "PUT") {
    return method + " " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
}

bool feedAll(RequestReader& reader, const std::string& bytes) {
    return reader.feed(bytes.data(), bytes.size());
}

// A policy as the daemon's, over the given budget, with bodies of "/file/..." going to memfds.
RequestBodyPolicy testPolicy(RequestMemoryBudget* budget) {
    RequestBodyPolicy policy;
    policy.budget = budget;
    policy.plan = [](const std::string& header_block) {
        BodyPlan plan;
        if (header_block.find(" /file/") != std::string::npos) {
            plan.to_file = true;
        } else {
            plan.limit = 1000;
            plan.too_large = "JSON body too large (limit 1000 bytes)";
        }
        return plan;
    };
    policy.open_body_file = [] { return memfd_create("body", MFD_CLOEXEC); };
    return policy;
}

TEST(RequestBody, RouteLimitRefusesFromTheDeclaredLengthBeforeAnyBody) {
    RequestMemoryBudget budget(1 << 20);
    const RequestBodyPolicy policy = testPolicy(&budget);
    struct Case {
        uint64_t declared;
        RequestReadStatus status;
    };
    const Case cases[] = {{1000, RequestReadStatus::kBodyIncomplete},
                          {1001, RequestReadStatus::kBodyRefused}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        RequestReader reader(RequestReadLimits(), &policy);
        feedAll(reader, head("/json", c.declared));
        reader.finish();
        EXPECT_EQ(reader.status(), c.status);
        if (c.status == RequestReadStatus::kBodyRefused) {
            EXPECT_EQ(reader.takeBody()->refusal_status, 413);
            EXPECT_EQ(reader.takeBody()->refusal, "JSON body too large (limit 1000 bytes)");
        }
    }
}

TEST(RequestBody, UploadBodiesGoToTheirFileAndHoldNoMemory) {
    RequestMemoryBudget budget(64 * 1024);
    const RequestBodyPolicy policy = testPolicy(&budget);
    const std::string body(1024 * 1024, 'u');  // far beyond the budget
    const std::string request_head = head("/file/a", body.size());
    RequestReader reader(RequestReadLimits(), &policy);
    feedAll(reader, request_head + body.substr(0, 100));
    for (size_t at = 100; at < body.size(); at += kReceiveChunkBytes) {
        reader.feed(body.data() + at, std::min(kReceiveChunkBytes, body.size() - at));
    }
    ASSERT_EQ(reader.status(), RequestReadStatus::kDispatchable);
    EXPECT_EQ(reader.request(), request_head) << "the text holds no body";
    const std::shared_ptr<ReceivedBody> received = reader.takeBody();
    ASSERT_GE(received->file, 0);
    EXPECT_EQ(received->file_bytes, body.size());
    std::string stored(body.size() + 1, '\0');
    EXPECT_EQ(pread(received->file, stored.data(), stored.size(), 0),
              static_cast<ssize_t>(body.size()));
    stored.resize(body.size());
    EXPECT_TRUE(stored == body);
    EXPECT_LE(budget.inUse(), request_head.size());
}

TEST(RequestBody, FileBodiesLeftToTheCallerAreWholeOnceWritten) {
    RequestMemoryBudget budget(4 * 1024 * 1024);
    RequestBodyPolicy policy = testPolicy(&budget);
    policy.write_files_elsewhere = true;
    struct Case {
        const char* name;
        int write_error;  // what every write reports
        RequestReadStatus status;
    };
    const Case cases[] = {
        {"written", 0, RequestReadStatus::kDispatchable},
        {"disk full", ENOSPC, RequestReadStatus::kBodyRefused},
    };
    // Several buffers' worth: a long upload is written through the same two buffers.
    const std::string body(9 * kSpoolBufferBytes / 2 + 7, 'w');
    const std::string request_head = head("/file/a", body.size());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestReader reader(RequestReadLimits(), &policy);
        feedAll(reader, request_head);
        size_t at = 0;
        std::string handed;
        // Every buffer handed over, kept alive here: a reader that made a fresh one for each
        // write would show as many as it made writes.
        std::set<std::shared_ptr<const std::string>> buffers;
        while (!reader.done()) {
            while (at < body.size() && reader.canTakeMore()) {
                const size_t piece = std::min(kReceiveChunkBytes, body.size() - at);
                reader.feed(body.data() + at, piece);
                at += piece;
            }
            // Its two buffers at most, counted at their room: a client that sends faster than
            // the disk takes fills both.
            EXPECT_LE(budget.inUse(),
                      request_head.size() + 2 * (kSpoolBufferBytes + kReceiveChunkBytes));
            if (at == body.size()) {
                reader.finish();  // the client is done sending; its last bytes are not written
                ASSERT_FALSE(reader.done()) << "whole only once written";
            }
            ASSERT_TRUE(reader.wantsWrite());
            const std::shared_ptr<const std::string> handed_buffer = reader.takeUnwritten();
            ASSERT_NE(handed_buffer, nullptr);
            buffers.insert(handed_buffer);
            const std::string& bytes = *handed_buffer;
            EXPECT_FALSE(reader.wantsWrite()) << "one write at a time";
            if (c.write_error == 0) {
                ASSERT_EQ(write(reader.takeBody()->file, bytes.data(), bytes.size()),
                          static_cast<ssize_t>(bytes.size()));
            }
            handed += bytes;
            reader.written(c.write_error);
        }
        EXPECT_EQ(reader.status(), c.status);
        EXPECT_LE(buffers.size(), 2u) << "the reader reuses its two buffers";
        const std::shared_ptr<ReceivedBody> received = reader.takeBody();
        if (c.write_error == 0) {
            EXPECT_TRUE(handed == body);
            EXPECT_EQ(received->file_bytes, body.size());
            EXPECT_EQ(reader.request(), request_head) << "the text holds no body";
        } else {
            EXPECT_EQ(received->refusal_status, 500);
            EXPECT_EQ(received->refusal,
                      "Failed to store the request body: No space left on device");
        }
        EXPECT_LE(budget.inUse(), request_head.size());
    }
}

// A body going to its file counts the room of its buffers in its client's share before they
// grow: with no room left the reader asks its caller to stop reading (no refusal) until some is
// given back, and a connection whose bytes are written as they come holds no buffer between
// them.
TEST(RequestBody, SpoolBuffersWaitForRoomInTheShareAndAreLetGoWhenWritten) {
    constexpr uint64_t kBudget = 1024 * 1024;  // one client holds 512 KiB at most
    RequestMemoryBudget budget(kBudget);
    RequestBodyPolicy policy = testPolicy(&budget);
    policy.write_files_elsewhere = true;
    const std::string request_head = head("/file/a", 1000 * 1000);
    RequestReader reader(RequestReadLimits(), &policy, "c1");
    feedAll(reader, request_head);
    const uint64_t head_held = budget.inUse();
    ASSERT_LE(head_held, 2 * request_head.size());
    // Another request of the same client holds all but the head's part of the share.
    BudgetHold other(&budget, "c1");
    ASSERT_TRUE(other.growTo(kBudget / 2 - head_held - 1));
    EXPECT_FALSE(reader.makeRoomToReceive()) << "no room for a receive";
    EXPECT_FALSE(reader.done()) << "waiting, not refused";
    EXPECT_EQ(budget.inUse(), head_held + other.bytes());
    // Another client is not held back by it.
    RequestReader stranger(RequestReadLimits(), &policy, "c2");
    feedAll(stranger, request_head);
    EXPECT_TRUE(stranger.makeRoomToReceive());
    stranger.giveBackUnusedRoom();
    other.release();
    struct Trickle {
        size_t bytes;
    };
    for (const Trickle trickle : {Trickle{4200}, Trickle{kReceiveChunkBytes}, Trickle{100}}) {
        SCOPED_TRACE(trickle.bytes);
        ASSERT_TRUE(reader.makeRoomToReceive());
        EXPECT_GE(budget.inUse(), 2 * head_held + kReceiveChunkBytes);
        const std::string piece(trickle.bytes, 't');
        reader.feed(piece.data(), piece.size());
        ASSERT_TRUE(reader.wantsWrite());
        const std::shared_ptr<const std::string> bytes = reader.takeUnwritten();
        EXPECT_EQ(*bytes, piece);
        ASSERT_TRUE(reader.makeRoomToReceive());
        reader.giveBackUnusedRoom();  // nothing more came meanwhile
        reader.written(0);
        EXPECT_EQ(budget.inUse(), 2 * head_held) << "no buffer held between pieces";
    }
    EXPECT_FALSE(reader.done());
}

// The spool budget counts body bytes as they come to be written, not declared lengths: a
// length that could fit holds nothing from the head, its bytes are refused once they would
// pass; only a length beyond what one client may ever hold is refused from the head. JSON
// documents past kMaxInMemoryDocumentBodyBytes go to a file too, and the worker reads them in.
TEST(RequestBody, TheSpoolCountsBytesTakenNotDeclaredLengths) {
    constexpr uint64_t kSpool = 4 * 1024 * 1024;  // one client holds 2 MiB at most
    RequestMemoryBudget budget(64 * 1024 * 1024);
    UploadSpoolBudget spool(kSpool);
    RequestBodyPolicy policy = testPolicy(&budget);
    policy.spool = &spool;
    policy.plan = [](const std::string& header_block) {
        BodyPlan plan;
        plan.to_file = header_block.find(" /file/") != std::string::npos;
        plan.kind = plan.to_file ? BodyKind::kFile : BodyKind::kDocument;
        return plan;
    };
    const RequestReadLimits limits;
    const uint64_t kDeclared = 3 * kSpool / 8;  // 1.5 MiB
    RequestReader first(limits, &policy, "c1");
    feedAll(first, head("/file/a", kDeclared));
    RequestReader second(limits, &policy, "c1");
    feedAll(second, head("/file/b", kDeclared));
    EXPECT_FALSE(second.done()) << "a declared length holds nothing yet";
    EXPECT_EQ(spool.inUse(), 0U);
    const std::string piece(kReceiveChunkBytes, 'p');
    for (uint64_t at = 0; at < kDeclared && !first.done(); at += piece.size()) {
        first.feed(piece.data(),
                   static_cast<size_t>(std::min<uint64_t>(piece.size(), kDeclared - at)));
    }
    ASSERT_EQ(first.status(), RequestReadStatus::kDispatchable);
    EXPECT_EQ(spool.inUse(), kDeclared);
    // The second's bytes pass the client's half once added to the first's.
    for (uint64_t at = 0; at < kDeclared && !second.done(); at += piece.size()) {
        second.feed(piece.data(), piece.size());
    }
    ASSERT_EQ(second.status(), RequestReadStatus::kBodyRefused);
    EXPECT_EQ(second.takeBody()->refusal_status, 503);
    EXPECT_EQ(second.takeBody()->refusal, kUploadSpoolBusy);
    // A length beyond the client's half could never be stored.
    RequestReader never(limits, &policy, "c2");
    feedAll(never, head("/file/c", kSpool / 2 + 1));
    ASSERT_EQ(never.status(), RequestReadStatus::kBodyRefused);
    EXPECT_EQ(never.takeBody()->refusal_status, 413);
    EXPECT_EQ(never.takeBody()->refusal,
              "Request body too large for the temporary upload space (at most 2 MiB per client "
              "of 4 MiB)");
    // A document body: small ones stay in the text, larger ones go to a file and are read into
    // memory by takeSpooledDocument.
    for (const uint64_t size : {kMaxInMemoryDocumentBodyBytes, kMaxInMemoryDocumentBodyBytes + 1}) {
        SCOPED_TRACE(size);
        const std::string body = "[" + std::string(static_cast<size_t>(size) - 2, ' ') + "]";
        const uint64_t held_before = budget.inUse();  // the earlier readers' head blocks
        RequestReader reader(limits, &policy, "c3");
        feedAll(reader, head("/json", size) + body);
        ASSERT_EQ(reader.status(), RequestReadStatus::kDispatchable);
        const std::shared_ptr<ReceivedBody> received = reader.takeBody();
        const bool spooled = size > kMaxInMemoryDocumentBodyBytes;
        EXPECT_EQ(received->spooled_document, spooled);
        EXPECT_EQ(received->file >= 0, spooled);
        const uint64_t text_bytes = head("/json", size).size();
        EXPECT_LE(budget.inUse() - held_before, text_bytes + (spooled ? 0 : size));
        // Read under the request's memory account, which counts it (the text's hold does not).
        const std::shared_ptr<MemoryAccount> account = requestMemoryAccount(received->memory);
        std::string text;
        std::string error;
        {
            const MemoryAccountScope accounted(account);
            EXPECT_EQ(takeSpooledDocument(*received, text, error), 0) << error;
            settleThreadMemory();
        }
        EXPECT_LE(received->memory.bytes(), text_bytes + (spooled ? 0 : size));
        if (spooled) {
            EXPECT_TRUE(text == body);
            EXPECT_EQ(received->file, -1);
            // (Net of the little the read let go: the file's hold of the spool, say.)
            EXPECT_GE(account->used() + 1024, static_cast<int64_t>(size)) << "charged once read";
        }
    }
}

TEST(RequestBody, BodyBytesCountAsProgressOnlyInPieces) {
    // A body that has all but stopped is treated as silent: a few bytes now and then are no
    // progress, a piece of kMinBodyProgressBytes (or a sixteenth of a small body) is.
    struct Case {
        uint64_t declared;
        size_t arrived;
        bool progress;
    };
    const Case cases[] = {
        {64 * 1024 * 1024, 1, false},
        {64 * 1024 * 1024, kMinBodyProgressBytes - 1, false},
        {64 * 1024 * 1024, kMinBodyProgressBytes, true},
        {320, 20, false},
        {320, 21, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.declared) + " " + std::to_string(c.arrived));
        RequestReader reader;
        feedAll(reader, head("/x", c.declared) + std::string(c.arrived, 'p'));
        ASSERT_FALSE(reader.done());
        EXPECT_EQ(reader.progressSince(0), c.progress);
    }
    RequestReader reader;
    feedAll(reader, "PUT /x HTTP/1.1\r\n");
    EXPECT_TRUE(reader.progressSince(0)) << "header bytes always count";
}

TEST(RequestBody, BytesBeyondTheMemoryBudgetAre503UntilHeldBytesAreGiven) {
    RequestMemoryBudget budget(1500);
    const RequestBodyPolicy policy = testPolicy(&budget);
    const RequestReadLimits limits;
    // Most of the budget held by one request still arriving: the next one is refused.
    auto holder = std::make_unique<RequestReader>(limits, &policy);
    feedAll(*holder, head("/json", 900) + std::string(800, 'a'));
    EXPECT_FALSE(holder->done());
    RequestReader refused(limits, &policy);
    feedAll(refused, head("/json", 900) + std::string(800, 'b'));
    ASSERT_EQ(refused.status(), RequestReadStatus::kBodyRefused);
    EXPECT_EQ(refused.takeBody()->refusal_status, 503);
    EXPECT_EQ(refused.takeBody()->refusal, kRequestMemoryBusy);
    refused.takeBody()->memory.release();
    // Once the holder's request is answered and gone, its bytes are free again.
    holder.reset();
    EXPECT_EQ(budget.inUse(), 0U);
    RequestReader later(limits, &policy);
    feedAll(later, head("/json", 900) + std::string(900, 'c'));
    EXPECT_EQ(later.status(), RequestReadStatus::kDispatchable);
}

// Bytes already made that must be kept (an answer waiting for its client) are counted past the
// share: that client's next take is refused, another client still has the rest, and all of it
// comes back when they are let go.
TEST(RequestBody, BytesHeldAnywayCountPastTheShareUntilLetGo) {
    RequestMemoryBudget budget(1000);  // a client's share alone: 500
    {
        BudgetHold answer(&budget, "a");
        answer.growAnywayTo(800);
        EXPECT_EQ(budget.inUse(), 800U);
        EXPECT_FALSE(budget.take(1, "a"));
        EXPECT_TRUE(budget.take(100, "b")) << "half of the 200 that a leaves";
        EXPECT_FALSE(budget.take(1, "b")) << "past its share of what a leaves";
        budget.give(100, "b");
        answer.growAnywayTo(100);  // holds at least that already
        EXPECT_EQ(answer.bytes(), 800U);
    }
    EXPECT_EQ(budget.inUse(), 0U);
    EXPECT_TRUE(budget.take(500, "a"));
}

// An address's share is half of what the others leave of the budget: no number of addresses
// fills it before a newcomer comes, and an address beside others that hold little keeps nearly
// half of it.
TEST(RequestBody, AnAddressShareIsHalfOfWhatTheOthersLeave) {
    RequestMemoryBudget budget(1200);
    struct Step {
        const char* client;
        int64_t bytes;  // taken, or given back when negative
        bool taken;
    };
    const Step steps[] = {
        {"a", 600, true},                        // alone: half
        {"a", 1, false},                         // past half
        {"b", 301, false},                       // half of the 600 a leaves
        {"b", 300, true},   {"c", 151, false},   // half of the 300 a and b leave
        {"c", 150, true},                        // the newcomer's room: 150 stay free
        {"a", -600, false}, {"c", -149, false},  // c keeps a byte
        {"b", 300, false},                       // half of the 1199 c leaves: 599
        {"b", 299, true},   {"b", 1, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.client) + " " + std::to_string(step.bytes));
        if (step.bytes < 0) {
            budget.give(static_cast<uint64_t>(-step.bytes), step.client);
        } else {
            EXPECT_EQ(budget.take(static_cast<uint64_t>(step.bytes), step.client), step.taken);
        }
    }
    EXPECT_EQ(budget.inUse(), 600U);
    EXPECT_EQ(budget.mostForOneRequest("b"), 600U) << "413 only beyond the share of one alone";
}

// A step of the turn tests: bytes taken (held by a connection, or made by a request's work),
// given back, a turn owed or ended, or the turns' clock moved on (`bytes` seconds; see
// turnClock).
enum class TurnOp { kHold, kWork, kGive, kOwe, kEnd, kWait };
struct TurnStep {
    TurnOp op;
    const char* client;
    uint64_t bytes;
    bool taken;  // whether a take succeeds
};

// The clock of the turns in the tests below, moved by hand.
std::chrono::steady_clock::time_point g_turn_clock;
std::chrono::steady_clock::time_point turnClock() {
    return g_turn_clock;
}

void runTurnSteps(RequestMemoryBudget& budget, const std::vector<TurnStep>& steps) {
    const char* const kOps[] = {"hold", "work", "give", "owe", "end", "wait"};
    for (const TurnStep& step : steps) {
        SCOPED_TRACE(std::string(kOps[static_cast<int>(step.op)]) + " " + step.client + " " +
                     std::to_string(step.bytes));
        switch (step.op) {
            case TurnOp::kHold:
                EXPECT_EQ(budget.take(step.bytes, step.client), step.taken);
                break;
            case TurnOp::kWork:
                EXPECT_EQ(budget.takeForWork(step.bytes, step.client, false), step.taken);
                break;
            case TurnOp::kGive:
                budget.give(step.bytes, step.client);
                break;
            case TurnOp::kOwe:
                budget.oweTurn(step.client);
                break;
            case TurnOp::kEnd:
                budget.endTurn(step.client);
                break;
            case TurnOp::kWait:
                g_turn_clock += std::chrono::seconds(step.bytes);
                break;
        }
    }
}

// A client whose request others stopped before it showed its need is owed a turn: whose turn it
// is may take up to the share of an address alone, and the others leave it the room it lacks of
// that, until its turn ends; then the shares are as before.
TEST(RequestBody, AClientStoppedByOthersMayTakeTheShareOfOneAloneInItsTurn) {
    RequestMemoryBudget budget(1200);  // the share of an address alone: 600
    runTurnSteps(
        budget,
        {
            {TurnOp::kHold, "a", 500, true},
            {TurnOp::kHold, "b", 350, true},   // half of the 700 a leaves
            {TurnOp::kHold, "b", 1, false},    // past that
            {TurnOp::kOwe, "b", 0, false},     // its request was stopped: b's turn
            {TurnOp::kOwe, "c", 0, false},     // c's after it
            {TurnOp::kHold, "b", 250, true},   // up to the share of one alone
            {TurnOp::kHold, "b", 1, false},    // nothing past it
            {TurnOp::kGive, "b", 600, false},  // b's try ends, stopped again: still b's turn
            {TurnOp::kHold, "a", 101, false},  // b may yet take 600 of the 1200
            {TurnOp::kHold, "a", 100, true},
            {TurnOp::kHold, "c", 1, false},   // c's turn is not yet: b's 600 are kept
            {TurnOp::kHold, "b", 600, true},  // b's next try
            {TurnOp::kEnd, "b", 0, false},    // is answered: c's turn
            {TurnOp::kGive, "b", 600, false},
            {TurnOp::kHold, "b", 1, false},  // c's 600 are kept
            {TurnOp::kHold, "c", 600, true},
            {TurnOp::kEnd, "c", 0, false},  // no turns left: half of what the others leave
            {TurnOp::kGive, "c", 600, false},
            {TurnOp::kHold, "b", 301, false},  // half of the 600 a leaves
            {TurnOp::kHold, "b", 300, true},
        });
    EXPECT_EQ(budget.inUse(), 900U);
    EXPECT_TRUE(budget.take(1, "d", /*status_route=*/true)) << "the status routes are never kept";
}

// A turn whose client needs it no more ends wherever it stands in the list (a stale one would
// keep the room of a share from everyone once it came to the head), and only the client's work
// keeps a turn from lapsing: bytes its connections hold (a slow upload's) do not.
TEST(RequestBody, ATurnEndsWhereverItStandsAndOnlyWorkKeepsItAlive) {
    g_turn_clock = std::chrono::steady_clock::now();
    RequestMemoryBudget budget(1200, 0, &turnClock);  // the share of an address alone: 600
    runTurnSteps(
        budget,
        {
            {TurnOp::kHold, "d", 300, true},
            {TurnOp::kOwe, "a", 0, false},
            {TurnOp::kOwe, "b", 0, false},
            {TurnOp::kEnd, "b", 0, false},    // b needs no turn now: gone, though not first
            {TurnOp::kEnd, "a", 0, false},    // no turn left
            {TurnOp::kHold, "c", 450, true},  // half of what d leaves: no stale turn keeps 600
            {TurnOp::kGive, "c", 450, false},
            {TurnOp::kOwe, "a", 0, false},
            {TurnOp::kHold, "c", 301, false},  // a's 600 are kept
            {TurnOp::kWait, "", 6, false},
            {TurnOp::kHold, "a", 1, true},  // its connection's bytes: the turn is not renewed
            {TurnOp::kWait, "", 6, false},
            {TurnOp::kHold, "c", 301, true},  // a's turn has lapsed
            {TurnOp::kGive, "c", 301, false},
            {TurnOp::kGive, "a", 1, false},
            {TurnOp::kOwe, "a", 0, false},
            {TurnOp::kWait, "", 6, false},
            {TurnOp::kWork, "a", 1, true},  // its request's work: the turn is renewed
            {TurnOp::kWait, "", 6, false},
            {TurnOp::kHold, "c", 301, false},  // still a's turn
            {TurnOp::kGive, "a", 1, false},
            {TurnOp::kEnd, "a", 0, false},
            {TurnOp::kHold, "c", 301, true},
        });
}

// A request's account ends its client's turn when the request took memory without being stopped
// by others, and when it could never fit (413): its client needs no turn for it. A request stopped
// by others keeps the turn it is owed.
TEST(RequestBody, ARequestEndsItsClientsTurnUnlessOthersStoppedIt) {
    constexpr uint64_t kMiB = 1024 * 1024;
    struct Case {
        const char* name;
        uint64_t others_hold;  // bytes another client holds meanwhile
        uint64_t charge;
        MemoryRefusal refusal;
        bool still_owed;
    };
    const Case cases[] = {
        {"fits", 0, 2 * kMiB, MemoryRefusal::kNone, false},
        {"never fits", 0, 40 * kMiB, MemoryRefusal::kNeverFits, false},
        {"stopped by others", 63 * kMiB, 2 * kMiB, MemoryRefusal::kBusy, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestMemoryBudget budget(64 * kMiB);  // the share of an address alone: 32 MiB
        BudgetHold others(&budget, "b");
        others.growAnywayTo(c.others_hold);
        budget.oweTurn("a");
        budget.oweTurn("b");  // the turn "a" is owed is not the only one
        {
            BudgetHold text(&budget, "a");
            ASSERT_TRUE(text.growTo(1));
            const std::shared_ptr<MemoryAccount> account = requestMemoryAccount(text);
            EXPECT_EQ(account->charge(static_cast<int64_t>(c.charge), true),
                      c.refusal == MemoryRefusal::kNone);
            EXPECT_EQ(account->refusal(), c.refusal);
        }
        EXPECT_EQ(budget.owesTurn("a"), c.still_owed);
        EXPECT_TRUE(budget.owesTurn("b"));
    }
}

// A request stopped by others waits for its client's turn and the room of an address alone: not
// while others hold that room, and it goes on once they give it back; never beyond the requests
// that may wait, past its time, or while the daemon stops.
TEST(RequestBody, AStoppedRequestWaitsForItsTurnUntilTheRoomIsGivenBack) {
    RequestMemoryBudget budget(1200);  // the share of an address alone: 600
    const auto far = std::chrono::minutes(10);
    BudgetHold answers(&budget, "b");
    answers.growAnywayTo(800);  // answers waiting for b, say
    ASSERT_TRUE(budget.take(200, "c"));
    budget.oweTurn("c");  // c's turn comes first
    budget.oweTurn("a");
    EXPECT_FALSE(budget.awaitTurn("a", 1, std::chrono::milliseconds(0)))
        << "not a's turn, and no patience";
    EXPECT_FALSE(budget.awaitTurn("a", 0, far)) << "no request may wait";
    std::atomic<bool> waited{false};
    std::atomic<bool> ready{false};
    std::thread waiter([&] {
        ready = budget.awaitTurn("a", 1, far);
        waited = true;
    });
    budget.endTurn("c");  // c's request is answered: a's turn, but b holds the room a needs
    budget.give(200, "c");
    EXPECT_FALSE(waited.load()) << "b's 800 leave a 400 of the 600 it may need";
    answers.release();
    waiter.join();
    EXPECT_TRUE(ready.load());
    EXPECT_TRUE(budget.owesTurn("a")) << "its request's next run ends the turn";
    budget.stopWaits(true);  // the daemon stops
    EXPECT_FALSE(budget.awaitTurn("a", 1, far)) << "no wait while stopping, room or not";
    budget.stopWaits(false);
    EXPECT_TRUE(budget.awaitTurn("a", 1, far));
}

// A turn is the stopped request's: the client's other requests do not end it while that request
// waits for it or runs in it, and it is given up at once when that request leaves it or stops
// waiting (patience gone, client gone), so that the next turn begins without waiting out a
// turn's lifetime; a waiting request whose client has gone stops waiting.
TEST(RequestBody, ATurnIsGivenUpAsSoonAsItsRequestNoLongerNeedsIt) {
    g_turn_clock = std::chrono::steady_clock::now();
    RequestMemoryBudget budget(1200, 0, &turnClock);  // the share of an address alone: 600
    const auto far = std::chrono::minutes(10);
    const auto untilWaiting = [&budget](const char* client) {
        while (!budget.awaits(client)) {
            std::this_thread::yield();
        }
    };
    BudgetHold others(&budget, "x");
    others.growAnywayTo(800);  // the room of an address alone is not free yet
    budget.oweTurn("a");
    budget.oweTurn("b");

    // "a" waits: its client's other requests end meanwhile (one refused the wait is answered
    // 503), and its turn stays; then it runs in its turn, and the turn stays while it runs.
    std::atomic<bool> a_ready{false};
    std::thread a_waits([&] { a_ready = budget.awaitTurn("a", 4, far); });
    untilWaiting("a");
    EXPECT_FALSE(budget.awaitTurn("a", 4, far)) << "one request of a client waits";
    budget.endTurn("a");
    EXPECT_TRUE(budget.owesTurn("a"));
    others.release();
    a_waits.join();
    ASSERT_TRUE(a_ready.load());
    budget.endTurn("a");
    EXPECT_TRUE(budget.owesTurn("a"));
    ASSERT_TRUE(budget.take(550, "x"));
    EXPECT_FALSE(budget.take(600, "b")) << "a's share is still kept for it";
    budget.leaveTurn("a");  // its request is answered
    EXPECT_FALSE(budget.owesTurn("a"));
    EXPECT_TRUE(budget.take(600, "b")) << "b's turn at once, not a lifetime later";
    budget.give(600, "b");
    budget.give(550, "x");

    // "b" waits while the room is held, and its client hangs up: it stops waiting, and its turn
    // ends.
    others.growAnywayTo(800);
    std::atomic<bool> gone{false};
    std::atomic<bool> b_ready{true};
    std::thread b_waits(
        [&] { b_ready = budget.awaitTurn("b", 4, far, [&gone] { return gone.load(); }); });
    untilWaiting("b");
    gone = true;
    b_waits.join();
    EXPECT_FALSE(b_ready.load());
    EXPECT_FALSE(budget.owesTurn("b"));

    // A wait that runs out of patience gives its turn up too.
    budget.oweTurn("c");
    EXPECT_FALSE(budget.awaitTurn("c", 4, std::chrono::milliseconds(0)));
    EXPECT_FALSE(budget.owesTurn("c"));
    EXPECT_EQ(budget.inUse(), 800U);
}

TEST(RequestBody, BodyBytesExtendTheDeadlineOnlyUpToItsCeiling) {
    RequestReadLimits limits;
    limits.deadline = std::chrono::seconds(1);
    limits.min_body_bytes_per_second = 1024;
    limits.max_deadline = std::chrono::seconds(10);
    const auto start = std::chrono::steady_clock::now();
    RequestReader reader(limits);
    const auto made = std::chrono::steady_clock::now();  // the ceiling counts from about here
    // A megabyte at 1 KiB a second would earn about 17 minutes.
    feedAll(reader, head("/x", 10 * 1024 * 1024) + std::string(1024 * 1024, 'd'));
    ASSERT_FALSE(reader.done());
    EXPECT_GT(reader.deadline(), start + std::chrono::seconds(5)) << "bytes still earn time";
    EXPECT_LE(reader.deadline(), made + limits.max_deadline);
}

TEST(RequestBody, RoutesTakeTheirNamedLimits) {
    struct Case {
        const char* method;
        const char* path;
        uint64_t limit;
        bool to_file;
        bool streamed = false;  // read by its handler from the body's file
        bool held = false;      // ...which still holds about its length
    };
    const Case cases[] = {
        {"POST", "/api/v1/vector/ingest", kMaxLargeJsonBodyBytes, false, true, true},
        {"POST", "/api/v1/vector/documents/t1/ns1", kMaxLargeJsonBodyBytes, false, true},
        {"PUT", "/api/v1/outputs/task-1", kMaxLargeJsonBodyBytes, false, true},
        {"PUT", "/api/v1/swarms/t1/s1/result", kMaxLargeJsonBodyBytes, false, true},
        // Record writes read only their members, from the body's file; an agent's state is
        // stored as sent, from memory.
        {"POST", "/api/v1/agents", kMaxJsonBodyBytes, false, true, true},
        {"POST", "/api/v1/skills", kMaxJsonBodyBytes, false, true, true},
        {"PUT", "/api/v1/agents/a1", kMaxJsonBodyBytes, false, true, true},
        {"PUT", "/api/v1/skills/dir/s1", kMaxJsonBodyBytes, false, true, true},
        {"PUT", "/api/v1/automations/u1", kMaxJsonBodyBytes, false, true, true},
        // Creates that keep the texts they read (a name, a source's settings) beside nothing.
        {"POST", "/api/v1/workspaces", kMaxJsonBodyBytes, false, true, true},
        {"POST", "/api/v1/data/sources", kMaxJsonBodyBytes, false, true, true},
        {"PUT", "/api/v1/agents/a1/state", kMaxJsonBodyBytes, false},
        {"POST", "/api/v1/agents/a1/state", kMaxJsonBodyBytes, false},
        {"GET", "/api/v1/skills", kMaxJsonBodyBytes, false},
        {"POST", "/api/v1/agents-x", kMaxJsonBodyBytes, false},
        {"POST", "/api/v1/vector/search", kMaxJsonBodyBytes, false},
        {"PUT", "/api/v1/swarms/t1/s1", kMaxJsonBodyBytes, false},
        {"PUT", "/api/v1/storage/t1/a/b.bin", kMaxRequestBytes, true},
        {"POST", "/api/v1/storage/t1/a.bin?x=1", kMaxRequestBytes, true},
        {"PUT", "/api/v1/workspaces/w1/files/a.txt", kMaxRequestBytes, true},
        {"POST", "/api/v1/models/m1/upload", kMaxRequestBytes, true},
        {"DELETE", "/api/v1/storage/t1/a.bin", kMaxRequestBytes, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        const BodyPlan plan = bodyPlanFor(c.method, c.path);
        EXPECT_EQ(plan.limit, c.limit);
        EXPECT_EQ(plan.to_file, c.to_file);
        EXPECT_EQ(plan.streamed, c.streamed);
        EXPECT_EQ(plan.streamed_held, c.held);
        EXPECT_FALSE(plan.too_large.empty());
    }
}

}  // namespace
}  // namespace korvax::data
