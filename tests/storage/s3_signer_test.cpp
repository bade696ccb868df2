#include "storage/s3_signer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "storage/checksum.h"

namespace korvax::data::sigv4 {
namespace {

// The credentials, host and time of the published S3 signing examples.
const Credentials kExampleCredentials{"AKIAIOSFODNN7EXAMPLE",
                                      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1"};
constexpr char kExampleHost[] = "examplebucket.s3.amazonaws.com";
constexpr char kExampleTime[] = "20130524T000000Z";
const std::string kEmptyPayloadHash = sha256Hex("");

std::string signatureOf(const std::string& authorization) {
    const auto at = authorization.find("Signature=");
    return at == std::string::npos ? "" : authorization.substr(at + 10);
}

TEST(SigV4Encoding, PercentEncodesEverythingButUnreservedBytes) {
    struct Case {
        std::string input;
        bool keep_slash;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"AZaz09-._~", false, "AZaz09-._~"},
        {"acme/my file.txt", true, "acme/my%20file.txt"},
        {"acme/my file.txt", false, "acme%2Fmy%20file.txt"},
        {"test$file.text", true, "test%24file.text"},
        {"a+b=c&d?e#f%", true, "a%2Bb%3Dc%26d%3Fe%23f%25"},
        {"<&>\"'", true, "%3C%26%3E%22%27"},
        {"\xC3\xA9\xFF", true, "%C3%A9%FF"},
        {"", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(uriEncode(c.input, c.keep_slash), c.expected);
    }
}

TEST(SigV4Canonical, UriOfAKeyWithASpaceAndOfNothing) {
    EXPECT_EQ(canonicalUri("/b/acme/my file.txt"), "/b/acme/my%20file.txt");
    EXPECT_EQ(canonicalUri(""), "/");
}

TEST(SigV4Canonical, QueryIsSortedAndEncodesSlashesInValues) {
    EXPECT_EQ(canonicalQueryString({{"list-type", "2"},
                                    {"prefix", "acme/my docs/"},
                                    {"max-keys", "1000"},
                                    {"delimiter", "/"}}),
              "delimiter=%2F&list-type=2&max-keys=1000&prefix=acme%2Fmy%20docs%2F");
    EXPECT_EQ(canonicalQueryString({}), "");
}

TEST(SigV4Canonical, HeaderNamesLowerCasedAndValuesTrimmed) {
    const std::map<std::string, std::string> headers = {
        {"Range", "bytes=0-9"},
        {"x-amz-meta-Owner", "  two  spaces   inside "},
        {"host", "h"},
    };
    EXPECT_EQ(canonicalHeaders(headers),
              "host:h\nrange:bytes=0-9\nx-amz-meta-owner:two spaces inside\n");
    EXPECT_EQ(signedHeaders(headers), "host;range;x-amz-meta-owner");
    // Names that differ only in case are one header to the store, its values joined in order.
    EXPECT_EQ(canonicalHeaders({{"x-amz-meta-A", "1"}, {"x-amz-meta-a", " 2 "}}),
              "x-amz-meta-a:1,2\n");
    EXPECT_EQ(signedHeaders({{"x-amz-meta-A", "1"}, {"x-amz-meta-a", "2"}}), "x-amz-meta-a");
}

TEST(SigV4Canonical, SignedHeadersOfARangedReadAndOfAWriteWithMetadata) {
    EXPECT_EQ(signedHeaders({{"host", "h"},
                             {"x-amz-content-sha256", "x"},
                             {"x-amz-date", "t"},
                             {"Range", "bytes=5-14"}}),
              "host;range;x-amz-content-sha256;x-amz-date");
    EXPECT_EQ(signedHeaders({{"host", "h"},
                             {"x-amz-content-sha256", "x"},
                             {"x-amz-date", "t"},
                             {"Content-Type", "text/plain"},
                             {"x-amz-meta-Owner", "x"}}),
              "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-owner");
}

// The published example of a GET of an object with a Range header, step by step.
TEST(SigV4DocumentedExamples, GetObjectWithRangeStepByStep) {
    SigningRequest request{"GET",
                           "/test.txt",
                           {},
                           {{"Host", kExampleHost},
                            {"Range", "bytes=0-9"},
                            {"x-amz-content-sha256", kEmptyPayloadHash},
                            {"x-amz-date", kExampleTime}},
                           kEmptyPayloadHash};
    const std::string canonical = canonicalRequest(request);
    EXPECT_EQ(canonical,
              "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
              "x-amz-content-sha256:" +
                  kEmptyPayloadHash +
                  "\nx-amz-date:20130524T000000Z\n\n"
                  "host;range;x-amz-content-sha256;x-amz-date\n" +
                  kEmptyPayloadHash);
    const std::string scope = credentialScope("20130524", "us-east-1");
    EXPECT_EQ(scope, "20130524/us-east-1/s3/aws4_request");
    EXPECT_EQ(stringToSign(kExampleTime, scope, canonical),
              "AWS4-HMAC-SHA256\n20130524T000000Z\n20130524/us-east-1/s3/aws4_request\n"
              "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972");
    EXPECT_EQ(authorizationHeader(request, kExampleCredentials),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/"
              "aws4_request, SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4DocumentedExamples, SignaturesOfThePublishedRequests) {
    struct Case {
        std::string name;
        SigningRequest request;
        std::string signature;
    };
    const std::string put_body = "Welcome to Amazon S3.";
    const std::string put_hash = sha256Hex(put_body);
    ASSERT_EQ(put_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    auto headers = [&](const std::string& payload_hash) {
        return std::map<std::string, std::string>{{"Host", kExampleHost},
                                                  {"x-amz-content-sha256", payload_hash},
                                                  {"x-amz-date", kExampleTime}};
    };
    std::vector<Case> cases;
    {
        SigningRequest r{"GET", "/test.txt", {}, headers(kEmptyPayloadHash), kEmptyPayloadHash};
        r.headers["Range"] = "bytes=0-9";
        cases.push_back({"GET object with Range", r,
                         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"});
    }
    {
        SigningRequest r{"PUT", "/test$file.text", {}, headers(put_hash), put_hash};
        r.headers["Date"] = "Fri, 24 May 2013 00:00:00 GMT";
        r.headers["x-amz-storage-class"] = "REDUCED_REDUNDANCY";
        cases.push_back(
            {"PUT object", r, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"});
    }
    cases.push_back(
        {"GET bucket lifecycle",
         {"GET", "/", {{"lifecycle", ""}}, headers(kEmptyPayloadHash), kEmptyPayloadHash},
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"});
    cases.push_back({"GET bucket listing",
                     {"GET",
                      "/",
                      {{"prefix", "J"}, {"max-keys", "2"}},
                      headers(kEmptyPayloadHash),
                      kEmptyPayloadHash},
                     "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(signatureOf(authorizationHeader(c.request, kExampleCredentials)), c.signature);
    }
}

TEST(SigV4Time, AmzDateIsUtcWhateverTheLocalZone) {
    // 2025-01-02 20:00:00 UTC is already 2025-01-03 in a zone fourteen hours ahead.
    const char* old_tz = getenv("TZ");
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "Pacific/Kiritimati", 1);
    tzset();
    const auto when = std::chrono::system_clock::from_time_t(1735848000);
    EXPECT_EQ(formatAmzDate(when), "20250102T200000Z");
    EXPECT_EQ(formatAmzDate(std::chrono::system_clock::from_time_t(1735787045)),
              "20250102T030405Z");
    if (old_tz) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(SigV4Time, RequestWithoutDateHeaderIsSignedForToday) {
    SigningRequest request{"GET", "/b/k", {}, {{"host", "h"}}, kEmptyPayloadHash};
    const std::string today =
        formatAmzDate(std::chrono::system_clock::now()).substr(0, kDateLength);
    const std::string header = authorizationHeader(request, kExampleCredentials);
    EXPECT_NE(header.find("Credential=AKIAIOSFODNN7EXAMPLE/" + today + "/us-east-1/s3/"),
              std::string::npos)
        << header;
}

TEST(SigV4Secrets, AuthorizationNeverCarriesTheSecret) {
    SigningRequest request{
        "GET", "/b/k", {}, {{"host", "h"}, {"x-amz-date", kExampleTime}}, kEmptyPayloadHash};
    const std::string header = authorizationHeader(request, kExampleCredentials);
    EXPECT_EQ(header.find(kExampleCredentials.secret_key), std::string::npos);
    EXPECT_EQ(header.find("wJalrXUtnFEMI"), std::string::npos);
}

// botocore signs the same requests (same time, keys and headers); every Authorization value
// must match byte for byte.
TEST(SigV4Oracle, MatchesBotocoreForKeysWithSpacesRangesMetadataAndListings) {
    const Credentials credentials{"AKIDEXAMPLE", "se/cr+et=key", "eu-central-1"};
    const std::string host = "127.0.0.1:9000";
    const std::string body = "hello, world\n";
    auto base = [&](const std::string& payload_hash) {
        return std::map<std::string, std::string>{{"host", host},
                                                  {"x-amz-content-sha256", payload_hash},
                                                  {"x-amz-date", "20250102T030405Z"}};
    };
    std::vector<SigningRequest> requests;
    {
        SigningRequest r{
            "GET", "/b/acme/my file.txt", {}, base(kEmptyPayloadHash), kEmptyPayloadHash};
        r.headers["Range"] = "bytes=5-14";
        requests.push_back(r);
    }
    {
        SigningRequest r{
            "GET", "/b/acme/open-ended.bin", {}, base(kEmptyPayloadHash), kEmptyPayloadHash};
        r.headers["Range"] = "bytes=10-";
        requests.push_back(r);
    }
    {
        SigningRequest r{"PUT",
                         "/b/acme/docs/report 2024 (final).pdf",
                         {},
                         base(sha256Hex(body)),
                         sha256Hex(body)};
        r.headers["Content-Type"] = "application/pdf";
        r.headers["x-amz-meta-Owner"] = "Ana  Maria ";
        r.headers["x-amz-meta-note"] = "caf\xC3\xA9";
        r.headers["x-amz-meta-NOTE"] = "upper";
        requests.push_back(r);
    }
    requests.push_back(
        {"HEAD", "/b/acme/a&b<c>\"d'e.txt", {}, base(kEmptyPayloadHash), kEmptyPayloadHash});
    requests.push_back(
        {"DELETE", "/b/acme/~tilde/x_y-z.1", {}, base(kEmptyPayloadHash), kEmptyPayloadHash});
    {
        SigningRequest r{
            "PUT", "/b/acme/copy of file.txt", {}, base(kEmptyPayloadHash), kEmptyPayloadHash};
        r.headers["x-amz-copy-source"] = "/b/" + uriEncode("acme/my file.txt", true);
        requests.push_back(r);
    }
    requests.push_back({"GET",
                        "/b/",
                        {{"list-type", "2"},
                         {"prefix", "acme/my docs & more/"},
                         {"max-keys", "1000"},
                         {"delimiter", "/"}},
                        base(kEmptyPayloadHash),
                        kEmptyPayloadHash});
    requests.push_back({"GET",
                        "/b/",
                        {{"list-type", "2"},
                         {"prefix", "acme/"},
                         {"max-keys", "1000"},
                         {"continuation-token", "1ueGcxLPRx1Tr/XYExHnhbYLgveDs2J/wm36Hy4vbOwM="}},
                        base(kEmptyPayloadHash),
                        kEmptyPayloadHash});

    nlohmann::json specs = nlohmann::json::array();
    for (const auto& r : requests) {
        nlohmann::json query = nlohmann::json::array();
        for (const auto& [name, value] : r.query) {
            query.push_back({name, value});
        }
        specs.push_back({{"method", r.method},
                         {"url", "http://" + host + canonicalUri(r.path)},
                         {"query", query},
                         {"headers", r.headers},
                         {"payload_hash", r.payload_hash},
                         {"access_key", credentials.access_key},
                         {"secret_key", credentials.secret_key},
                         {"region", credentials.region}});
    }
    char spec_path[] = "/tmp/kq-sigv4-oracle-XXXXXX";
    const int fd = mkstemp(spec_path);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(spec_path) << specs.dump();
    std::string output;
    const int code =
        korvax::test::runCommand({KQ_PYTHON3_PROGRAM, KQ_SIGV4_ORACLE, spec_path}, &output);
    unlink(spec_path);
    ASSERT_EQ(code, 0) << output;
    const auto expected = nlohmann::json::parse(output);
    ASSERT_EQ(expected.size(), requests.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE(requests[i].method + " " + requests[i].path);
        EXPECT_EQ(authorizationHeader(requests[i], credentials), expected[i].get<std::string>());
    }
}

}  // namespace
}  // namespace korvax::data::sigv4
