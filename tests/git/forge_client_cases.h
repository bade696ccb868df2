#pragma once

// A table runner for the forge clients: each row scripts one reply of the recording stand-in
// server, calls one operation, checks what it made of the reply, and checks the one request it
// sent (method, path with query, and JSON document).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "git/forges/git_forge_factory.h"
#include "kq_test/stub_controller.h"

namespace korvax::git {

struct RestCase {
    std::string name;
    std::string method;
    std::string path;     // below the API base, query included
    nlohmann::json sent;  // the document sent; null: no body
    kq_test::StubReply reply;
    std::function<void(GitForge&)> check;  // calls the operation and checks its result
};

class ForgeClientTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.start()) << server_.error(); }

    std::shared_ptr<GitForge> makeClient(ForgeType type, const std::string& id = "f1") {
        ForgeConfig config;
        config.id = id;
        config.type = type;
        config.url = "https://forge.example";
        config.api_url = server_.url();
        config.auth.token = "tok";
        return GitForgeFactory::create(config);
    }

    // Requests that arrived since the previous call.
    std::vector<kq_test::RecordedRequest> newRequests() {
        auto all = server_.requests();
        std::vector<kq_test::RecordedRequest> fresh(all.begin() + static_cast<long>(seen_),
                                                    all.end());
        seen_ = all.size();
        return fresh;
    }

    static void expectRequest(const kq_test::RecordedRequest& request, const std::string& method,
                              const std::string& path, const nlohmann::json& sent) {
        EXPECT_EQ(request.method, method);
        EXPECT_EQ(request.path, path);
        if (sent.is_null()) {
            EXPECT_EQ(request.body, "");
        } else {
            EXPECT_EQ(nlohmann::json::parse(request.body, nullptr, false), sent) << request.body;
        }
    }

    void runCases(GitForge& forge, const std::vector<RestCase>& cases) {
        newRequests();
        for (const RestCase& c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_TRUE(server_.script(c.path, {c.reply}));
            c.check(forge);
            const auto sent = newRequests();
            ASSERT_EQ(sent.size(), 1u);
            expectRequest(sent[0], c.method, c.path, c.sent);
            ASSERT_TRUE(server_.script(c.path, {}));
        }
    }

    kq_test::StubController server_;
    size_t seen_ = 0;
};

inline kq_test::StubReply ok(const std::string& body, long status = 200) {
    return kq_test::StubReply{status, body};
}

}  // namespace korvax::git
