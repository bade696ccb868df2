// End-to-end: documents that hold very many containers side by side. Each is stored and read
// back whole on the routes that take them: the large document routes (swarm results, task
// outputs) with a million members, a 4 MiB route (skills) with two hundred thousand. A parse
// whose time grows with the square of the members holds a worker for hours over these; one in
// time proportional to the text answers in seconds.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kq_test/daemon_process.h"
#include "kq_test/http_client.h"
#include "kq_test/json_texts.h"
#include "kq_test/storage_daemon.h"

namespace {

using json = nlohmann::json;
using kq_test::callPatiently;
using kq_test::DaemonProcess;
using kq_test::HttpResponse;
using kq_test::siblingMembers;
using kq_test::startStorageDaemon;

constexpr int kLargeRouteMembers = 1000000;
constexpr int kSmallRouteMembers = 200000;

TEST(WideDocumentsE2E, AMillionMemberObjectsAreStoredAndReadBack) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    const std::string body = siblingMembers(kLargeRouteMembers, R"({"v":0})");
    struct Route {
        const char* path;
    };
    const Route routes[] = {
        {"/api/v1/swarms/default/s1/result"},
        {"/api/v1/outputs/task1"},
    };
    for (const Route& route : routes) {
        SCOPED_TRACE(route.path);
        const HttpResponse stored = callPatiently(daemon, "PUT", route.path, body);
        ASSERT_EQ(stored.status, 201) << stored.body.substr(0, 300);
        const HttpResponse read = callPatiently(daemon, "GET", route.path, "");
        ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
        EXPECT_EQ(read.body.size(), body.size());
        EXPECT_TRUE(read.body == body);  // compact, keys in ascending order: as sent
    }
}

TEST(WideDocumentsE2E, ASkillWithManyMemberObjectsIsStoredAndReadBack) {
    DaemonProcess daemon;
    startStorageDaemon(daemon);
    const std::string extra = siblingMembers(kSmallRouteMembers, "{}");
    const std::string body = R"({"id":"s","name":"n","description":"d","extra":)" + extra + "}";
    ASSERT_LT(body.size(), 4u * 1024 * 1024);
    const HttpResponse created = callPatiently(daemon, "POST", "/api/v1/skills", body);
    ASSERT_EQ(created.status, 201) << created.body.substr(0, 300);
    const HttpResponse read = callPatiently(daemon, "GET", "/api/v1/skills/s", "");
    ASSERT_EQ(read.status, 200) << read.body.substr(0, 300);
    const json skill = json::parse(read.body, nullptr, false);
    ASSERT_TRUE(skill.is_object());
    EXPECT_EQ(skill.value("name", ""), "n");
    ASSERT_TRUE(skill.contains("extra"));
    EXPECT_EQ(skill["extra"].size(), static_cast<size_t>(kSmallRouteMembers));
    EXPECT_TRUE(skill["extra"].dump() == extra);
    // The listing reads the same record.
    const HttpResponse listed = callPatiently(daemon, "GET", "/api/v1/skills", "");
    ASSERT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find(extra), std::string::npos);
}

}  // namespace
