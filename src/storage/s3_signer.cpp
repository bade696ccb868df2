/*
 * Turns a description of one HTTP request into its Authorization value. authorizationHeader drives
 * the chain: the request is put into canonical form, hashed into the string to sign, and that
 * string is authenticated with a key derived from the secret. The store rebuilds the same strings
 * from what it receives, so separators, ordering and encoding must match byte for byte. Header
 * names and values pass through one normalising helper wherever they are used, which keeps the
 * signed block, the name list and the timestamp lookup in agreement.
 */
#include "storage/s3_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>

#include "common/percent_decoding.h"
#include "storage/checksum.h"

namespace korvax::data::sigv4 {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kAmzDateFormat[] = "%Y%m%dT%H%M%SZ";
// 16 characters plus the literal's terminating NUL make 17, exactly what strftime needs; with less
// room it would return 0 and leave no usable text.
constexpr std::size_t kAmzDateBufferSize = sizeof("YYYYMMDDTHHMMSSZ");
constexpr std::size_t kHmacSha256Size = 32;

std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        // Only ASCII letters change, whatever the process locale, so the names sort the same on
        // every machine.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// Trims blanks at both ends and collapses every inner run of blanks to one space, which is
// how S3 canonicalises a header value on its side.
std::string trimAll(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    bool pending_space = false;
    for (char c : value) {
        if (isBlank(c)) {
            // A blank is only remembered here and written before the next non-blank, so trailing
            // blanks never reach the output; the empty check drops leading ones. "  a \t b "
            // becomes "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out.push_back(' ');
            pending_space = false;
        }
        out.push_back(c);
    }
    return out;
}

// Header names lower-cased, in byte order; a name given twice in different cases keeps both
// values, joined by "," as a repeated header would be.
std::map<std::string, std::string> lowerCasedHeaders(const std::map<std::string, std::string>& in) {
    std::map<std::string, std::string> out;
    for (const auto& [name, value] : in) {
        // emplace leaves an existing entry alone, so the first value stays in front. "X-A: 1" and
        // "x-a: 2" give "x-a" with "1,2", as upper case sorts first in the input map.
        auto [it, inserted] = out.emplace(lowerCase(name), trimAll(value));
        if (!inserted) {
            it->second += "," + trimAll(value);
        }
    }
    return out;
}

}  // namespace

std::string toHex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    // The unsigned type matters: a negative char would index outside the digit table. Byte 0xAF
    // gives "af".
    for (unsigned char c : bytes) {
        out.push_back(kHexLower[c >> 4]);
        out.push_back(kHexLower[c & 0x0F]);
    }
    return out;
}

std::string hmacSha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int out_len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &out_len);
    // Built with an explicit length because the digest is raw bytes and may contain NUL.
    return std::string(reinterpret_cast<const char*>(out),
                       std::min<std::size_t>(out_len, kHmacSha256Size));
}

std::string uriEncode(std::string_view text, bool keep_slash) {
    return percentEncodeUrlBytes(text, keep_slash);
}

std::string formatAmzDate(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buffer[kAmzDateBufferSize] = {};
    std::strftime(buffer, sizeof(buffer), kAmzDateFormat, &utc);
    return buffer;
}

std::string canonicalUri(std::string_view path) {
    std::string encoded = uriEncode(path, true);
    // The path is encoded once and not normalised, as S3 expects: a key holding "//" or ".." must
    // be signed as it stands.
    return encoded.empty() ? "/" : encoded;
}

std::string canonicalQueryString(const std::vector<std::pair<std::string, std::string>>& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) {
        encoded.emplace_back(uriEncode(name, false), uriEncode(value, false));
    }
    // Sorting has to follow encoding, which can change the order: "a" precedes "{" as raw bytes,
    // but "%7B" precedes "a".
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) {
            out += '&';
        }
        // The "=" is written even for an empty value, as the canonical form requires.
        out += name + "=" + value;
    }
    return out;
}

std::string canonicalHeaders(const std::map<std::string, std::string>& headers) {
    std::string out;
    for (const auto& [name, value] : lowerCasedHeaders(headers)) {
        out += name + ":" + value + "\n";
    }
    return out;
}

std::string signedHeaders(const std::map<std::string, std::string>& headers) {
    std::string out;
    for (const auto& entry : lowerCasedHeaders(headers)) {
        if (!out.empty()) {
            out += ';';
        }
        out += entry.first;
    }
    return out;
}

std::string canonicalRequest(const SigningRequest& request) {
    // Each header line already ends in a newline, so the one added after the block produces the
    // required blank line before the signed names. Nothing follows the payload hash.
    return request.method + "\n" + canonicalUri(request.path) + "\n" +
           canonicalQueryString(request.query) + "\n" + canonicalHeaders(request.headers) + "\n" +
           signedHeaders(request.headers) + "\n" + request.payload_hash;
}

std::string credentialScope(std::string_view date, std::string_view region) {
    return std::string(date) + "/" + std::string(region) + "/" + std::string(kServiceName) + "/" +
           std::string(kScopeTerminator);
}

std::string stringToSign(std::string_view timestamp, std::string_view scope,
                         std::string_view canonical_request) {
    return std::string(kAlgorithm) + "\n" + std::string(timestamp) + "\n" + std::string(scope) +
           "\n" + sha256Hex(std::string(canonical_request));
}

std::string signingKey(std::string_view secret_key, std::string_view date,
                       std::string_view region) {
    // Each step's raw digest, not its hexadecimal form, keys the next. The result depends on the
    // secret, date, region and service but not on the request.
    const std::string date_key = hmacSha256("AWS4" + std::string(secret_key), date);
    const std::string region_key = hmacSha256(date_key, region);
    const std::string service_key = hmacSha256(region_key, kServiceName);
    return hmacSha256(service_key, kScopeTerminator);
}

std::string signature(std::string_view signing_key, std::string_view string_to_sign) {
    return toHex(hmacSha256(signing_key, string_to_sign));
}

std::string authorizationHeader(const SigningRequest& request, const Credentials& credentials) {
    const auto headers = lowerCasedHeaders(request.headers);
    const auto date_header = headers.find("x-amz-date");
    const std::string timestamp = date_header != headers.end()
                                      ? date_header->second
                                      : formatAmzDate(std::chrono::system_clock::now());
    // The same date goes into the scope and the signing key; if they differed, the store would
    // derive another key and reject the signature.
    const std::string date = timestamp.substr(0, kDateLength);
    const std::string scope = credentialScope(date, credentials.region);
    const std::string to_sign = stringToSign(timestamp, scope, canonicalRequest(request));
    const std::string sig =
        signature(signingKey(credentials.secret_key, date, credentials.region), to_sign);
    return std::string(kAlgorithm) + " Credential=" + credentials.access_key + "/" + scope +
           ", SignedHeaders=" + signedHeaders(request.headers) + ", Signature=" + sig;
}

}  // namespace korvax::data::sigv4
