#pragma once

// AWS Signature Version 4 for the S3 REST interface (header-based signing).
//
// Pure functions: nothing here reads a clock, touches the network or keeps state, so every step
// can be checked on its own against the published examples and against other signers. The S3
// backend builds one SigningRequest per HTTP request and sends authorizationHeader()'s result.

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvax::data::sigv4 {

// Service name that goes into the credential scope and the signing key.
inline constexpr std::string_view kServiceName = "s3";
inline constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";
inline constexpr std::string_view kScopeTerminator = "aws4_request";
// Length of the date part ("YYYYMMDD") that leads an x-amz-date timestamp.
inline constexpr std::size_t kDateLength = 8;

struct Credentials {
    std::string access_key;
    std::string secret_key;  // only ever fed to HMAC; never logged or returned
    std::string region;
};

// Everything of one HTTP request that the signature covers.
struct SigningRequest {
    std::string method;
    // Request path as the caller means it, not yet percent-encoded: "/" + bucket + "/" + key.
    std::string path;
    // Query pairs as the caller means them, not yet percent-encoded, in any order.
    std::vector<std::pair<std::string, std::string>> query;
    // Headers to sign, names in any case; must hold "x-amz-date".
    std::map<std::string, std::string> headers;
    // Lower-case hexadecimal SHA-256 of the body (the x-amz-content-sha256 value, sha256Hex of
    // storage/checksum.h).
    std::string payload_hash;
};

// Raw 32-byte HMAC-SHA256 of data under key.
std::string hmacSha256(std::string_view key, std::string_view data);

// Lower-case hexadecimal form of arbitrary bytes.
std::string toHex(std::string_view bytes);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (and "/" when keep_slash), as
// "%" and two upper-case hexadecimal digits. The URL, the copy source and the signature all use
// this one rule, so what is sent is always what was signed.
std::string uriEncode(std::string_view text, bool keep_slash);

// "YYYYMMDDTHHMMSSZ" of the time point in UTC, whole seconds.
std::string formatAmzDate(std::chrono::system_clock::time_point when);

// The encoded path ("/" when empty).
std::string canonicalUri(std::string_view path);

// Pairs encoded (slash included), sorted by encoded name then value, joined "name=value" by "&".
std::string canonicalQueryString(const std::vector<std::pair<std::string, std::string>>& query);

// "name:value\n" per header, names lower-cased and sorted, values trimmed with inner runs of
// spaces collapsed to one.
std::string canonicalHeaders(const std::map<std::string, std::string>& headers);

// Lower-cased header names, sorted, joined by ";".
std::string signedHeaders(const std::map<std::string, std::string>& headers);

std::string canonicalRequest(const SigningRequest& request);

// date + "/" + region + "/s3/aws4_request".
std::string credentialScope(std::string_view date, std::string_view region);

std::string stringToSign(std::string_view timestamp, std::string_view scope,
                         std::string_view canonical_request);

// Raw 32-byte key derived from the secret for one date and region.
std::string signingKey(std::string_view secret_key, std::string_view date, std::string_view region);

// Lower-case hexadecimal HMAC of the string to sign under the signing key.
std::string signature(std::string_view signing_key, std::string_view string_to_sign);

// The Authorization header value: "AWS4-HMAC-SHA256 Credential=<access key>/<scope>,
// SignedHeaders=<names>, Signature=<hex>". The timestamp is the request's x-amz-date header;
// a request without one is signed with the current time.
std::string authorizationHeader(const SigningRequest& request, const Credentials& credentials);

}  // namespace korvax::data::sigv4
