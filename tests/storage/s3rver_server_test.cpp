#include "s3rver_server.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace korvax::test {
namespace {

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// Status of an unsigned GET, or 0 when nothing answers.
long getStatus(const std::string& url, std::string* body) {
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    long status = 0;
    if (curl_easy_perform(curl) == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    }
    curl_easy_cleanup(curl);
    return status;
}

TEST(S3rverServer, ServesItsBucketOnLoopbackAndIsGoneAfterStop) {
    S3rverServer server;
    std::string error;
    ASSERT_TRUE(server.start("probe-bucket", &error)) << error;
    EXPECT_GT(server.port(), 0);
    std::string body;
    EXPECT_EQ(getStatus(server.endpoint() + "/probe-bucket", &body), 200);
    EXPECT_NE(body.find("<Name>probe-bucket</Name>"), std::string::npos) << body;
    const std::string endpoint = server.endpoint();
    server.stop();
    EXPECT_EQ(getStatus(endpoint + "/probe-bucket", &body), 0);
}

}  // namespace
}  // namespace korvax::test
