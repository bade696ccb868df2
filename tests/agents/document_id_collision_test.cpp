// Generated document ids never replace an existing document: the route handlers run in-process on
// filesystem storage, with the random id source replaced so that draws collide.

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/document_ids.h"
#include "daemon/data_daemon.h"
#include "kq_test/http_client.h"
#include "storage/storage_service.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using korvax::data::ZaveVozava;

namespace {

using Handler = void (ZaveVozava::*)(int, const std::string&, const std::string&,
                                     const std::string&);

struct Kind {
    const char* name;
    Handler handler;
    std::string collection;
    std::string prefix;
    std::string taken_body;  // creates the document that the first draw names
};

const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = {
        {"workspaces", &ZaveVozava::handleWorkspacesApi, "/api/v1/workspaces", "ws-",
         R"({"id":"ws-data-aaa000000000","name":"first"})"},
        {"agents", &ZaveVozava::handleAgentsApi, "/api/v1/agents", "agent-",
         R"({"id":"agent-data-aaa000000000","name":"first"})"},
        {"skills", &ZaveVozava::handleSkillsApi, "/api/v1/skills", "skill-",
         R"({"id":"skill-data-aaa000000000","name":"first"})"},
        {"automations", &ZaveVozava::handleAutomationsApi, "/api/v1/automations", "auto-",
         R"({"id":"auto-data-aaa000000000","name":"first"})"},
    };
    return all;
}

class DocumentIdCollisionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kq-agents-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        korvax::data::StorageServiceConfig config;
        config.base_path = base_;
        auto service = std::make_shared<korvax::data::StorageService>();
        ASSERT_TRUE(service->initialize(config));
        ZaveVozava::storeService(daemon().storage_service, std::move(service));
    }
    void TearDown() override {
        korvax::data::setDocumentIdSource({});
        ZaveVozava::storeService(daemon().storage_service,
                                 std::shared_ptr<korvax::data::StorageService>());
        fs::remove_all(base_);
    }
    static ZaveVozava& daemon() { return ZaveVozava::getInstance(); }

    // Serves one request through `handler` on a socket pair and returns the parsed answer.
    kq_test::HttpResponse serve(Handler handler, const std::string& method, const std::string& path,
                                const std::string& body) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        (daemon().*handler)(fds[0], method, path, body);
        ::close(fds[0]);
        std::string raw;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[1], buffer, sizeof buffer)) > 0) {
            raw.append(buffer, static_cast<size_t>(n));
        }
        ::close(fds[1]);
        return kq_test::parseHttpResponse(raw);
    }

    // The draws of the replaced source, in turn; the last one repeats.
    void scriptDraws(std::vector<std::string> draws) {
        auto next = std::make_shared<size_t>(0);
        korvax::data::setDocumentIdSource([draws, next] {
            const std::string draw = draws[std::min(*next, draws.size() - 1)];
            ++*next;
            return draw;
        });
    }

    // Creates the document that the first scripted draw names; returns its stored text.
    std::string createTaken(const Kind& kind) {
        EXPECT_EQ(serve(kind.handler, "POST", kind.collection, kind.taken_body).status, 201);
        return readTaken(kind);
    }
    std::string readTaken(const Kind& kind) {
        return serve(kind.handler, "GET", kind.collection + "/" + kind.prefix + "data-aaa000000000",
                     "")
            .body;
    }

    std::string base_;
};

TEST_F(DocumentIdCollisionTest, ATakenDrawIsDrawnAgainAndTheExistingDocumentStays) {
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string before = createTaken(kind);

        scriptDraws({"data-aaa000000000", "data-aaa000000000", "data-bbb000000000"});
        const auto created = serve(kind.handler, "POST", kind.collection, "{}");
        ASSERT_EQ(created.status, 201) << created.body;
        EXPECT_EQ(json::parse(created.body)["id"], kind.prefix + "data-bbb000000000");
        EXPECT_EQ(readTaken(kind), before);
    }
}

TEST_F(DocumentIdCollisionTest, WhenEveryDrawIsTakenTheCreateFailsAndReplacesNothing) {
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        const std::string before = createTaken(kind);

        scriptDraws({"data-aaa000000000"});
        const auto refused = serve(kind.handler, "POST", kind.collection, R"({"name":"new"})");
        EXPECT_EQ(refused.status, 500);
        EXPECT_EQ(refused.body, R"({"error":"No unused id could be generated"})");
        EXPECT_EQ(readTaken(kind), before);
    }
}

// Creates at the same time, with a source whose draws collide all the time: the claim of an id
// lasts until its document is written, so no create takes an id another one is writing.
TEST_F(DocumentIdCollisionTest, ConcurrentCreatesNeverShareAGeneratedId) {
    constexpr int kThreads = 8;
    constexpr int kCreatesPerThread = 8;
    constexpr int kCreates = kThreads * kCreatesPerThread;
    static_assert(kCreates <= korvax::data::kMaxGeneratedIdDraws,
                  "one create's draws run through the whole pool");
    for (const Kind& kind : kinds()) {
        SCOPED_TRACE(kind.name);
        // Every thread draws the same sequence through a pool of exactly as many ids as there
        // are creates, so threads that start together race for the same ids.
        korvax::data::setDocumentIdSource([] {
            thread_local int next = 0;
            char digits[16];
            std::snprintf(digits, sizeof digits, "%012x", next++ % kCreates);
            return std::string("data-") + digits;
        });
        std::vector<std::string> ids[kThreads];
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kCreatesPerThread; ++i) {
                    const auto created = serve(kind.handler, "POST", kind.collection, R"({"n":1})");
                    if (created.status == 201) {
                        ids[t].push_back(json::parse(created.body)["id"].get<std::string>());
                    }
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        std::set<std::string> distinct;
        size_t answered = 0;
        for (const auto& list : ids) {
            answered += list.size();
            distinct.insert(list.begin(), list.end());
        }
        EXPECT_EQ(answered, static_cast<size_t>(kCreates));
        EXPECT_EQ(distinct.size(), answered);
    }
}

}  // namespace
