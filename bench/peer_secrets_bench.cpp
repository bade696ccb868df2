// The cost of keeping the secrets a request carried out of a 32 MiB peer reply: the reply masked
// as a text as it arrives (16 KiB pieces, as libcurl hands them over), and the strings of the
// parsed reply masked (the document the daemon writes out again). Parsing is measured apart, so
// the masking figures stand alone. Milliseconds per reply; MB/s of reply text.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

#include "common/bounded_json.h"
#include "common/peer_secrets.h"

namespace {

using korvax::data::PeerSecrets;
using korvax::data::SecretMaskStream;

constexpr size_t kReplyBytes = 32u << 20;  // one large provider reply
constexpr size_t kPieceBytes = 16u << 10;  // what libcurl hands over at a time

// A provider's search reply: records with numbers, texts, escapes and percent-encoded links,
// and now and then the key echoed, raw and escaped.
const std::string& reply() {
    static const std::string text = [] {
        std::string out = R"({"total":123456,"results":[)";
        for (size_t i = 0; out.size() < kReplyBytes; ++i) {
            if (i != 0) {
                out += ',';
            }
            out +=
                R"({"id":)" + std::to_string(i) + R"(,"score":0.)" + std::to_string(i * 7919) +
                R"(,"title":"Crystal structure of \u00e9nzyme )" + std::to_string(i) +
                R"( \u0026 co-factor","url":"https://example.org/q?x=a%20b%2Fc&n=)" +
                std::to_string(i) +
                R"(","abstract":"We report the structure at 2.1 \u00c5 resolution; the \"active\" )"
                R"(site binds two ions \/ per unit.","tags":["x-ray","protein","PDB"]})";
            if (i % 1000 == 0) {
                out += R"(,{"echo":"Bearer Zm9vYmFy\u002BK3y\/Q==","raw":"Zm9vYmFy+K3y/Q=="})";
            }
        }
        return out + "]}";
    }();
    return text;
}

PeerSecrets secrets() {
    PeerSecrets secrets;
    secrets.add("Zm9vYmFy+K3y/Q==");
    secrets.addUrl("https://user:pa55word@provider.example/v1?token=T0KEN");
    return secrets;
}

// `text` masked by a stream, given it in pieces as libcurl hands them over.
std::string maskedAsItArrives(const PeerSecrets& keys, const std::string& text) {
    SecretMaskStream stream;
    std::string out;
    for (size_t at = 0; at < text.size(); at += kPieceBytes) {
        const size_t size = std::min(kPieceBytes, text.size() - at);
        stream.write(keys, text.data() + at, size, out);
    }
    stream.finish(out);
    return out;
}

void maskReplyAsItArrives(benchmark::State& state) {
    const PeerSecrets keys = secrets();
    const std::string& text = reply();
    for (auto _ : state) {
        benchmark::DoNotOptimize(maskedAsItArrives(keys, text).data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(maskReplyAsItArrives)->Unit(benchmark::kMillisecond);

void parseReply(benchmark::State& state) {
    const std::string& text = reply();
    for (auto _ : state) {
        nlohmann::json document = korvax::data::parseBoundedJson(text);
        benchmark::DoNotOptimize(document);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(parseReply)->Unit(benchmark::kMillisecond);

void maskStringsOfParsedReply(benchmark::State& state) {
    const PeerSecrets keys = secrets();
    const std::string& text = reply();
    const nlohmann::json parsed = korvax::data::parseBoundedJson(text);
    for (auto _ : state) {
        state.PauseTiming();
        nlohmann::json document = parsed;
        state.ResumeTiming();
        document = keys.maskTexts(std::move(document));
        benchmark::DoNotOptimize(document);
        state.PauseTiming();
        document = nullptr;
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(maskStringsOfParsedReply)->Unit(benchmark::kMillisecond);

// Secrets whose spellings overlap themselves: 4,096 identical characters and a short period,
// each against a reply that repeats it (a secret ends at every byte past the first 4,096), and
// 4,096 random bytes against a reply of backslash escapes. The argument is the reply's size in
// KiB; masked as it arrives.
enum class LongSecret { kIdentical = 0, kShortPeriod = 1, kRandom = 2 };

constexpr size_t kLongSecretBytes = 4096;
constexpr std::string_view kPeriod = "abcab";

std::string longSecret(LongSecret kind) {
    std::string secret;
    std::mt19937 random(7);
    for (size_t i = 0; i < kLongSecretBytes; ++i) {
        switch (kind) {
            case LongSecret::kIdentical:
                secret += 'a';
                break;
            case LongSecret::kShortPeriod:
                secret += kPeriod[i % kPeriod.size()];
                break;
            case LongSecret::kRandom:
                secret += static_cast<char>('!' + random() % 90);
                break;
        }
    }
    return secret;
}

std::string replyFor(LongSecret kind, size_t bytes) {
    const std::string unit = kind == LongSecret::kIdentical     ? "a"
                             : kind == LongSecret::kShortPeriod ? std::string(kPeriod)
                                                                : R"(\\)";
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) {
        out += unit;
    }
    out.resize(bytes);
    return out;
}

void maskRepliesOfALongSecret(benchmark::State& state) {
    const auto kind = static_cast<LongSecret>(state.range(0));
    const std::string secret = longSecret(kind);
    PeerSecrets keys;
    keys.add(secret);
    const std::string text = replyFor(kind, static_cast<size_t>(state.range(1)) << 10);
    for (auto _ : state) {
        benchmark::DoNotOptimize(maskedAsItArrives(keys, text).data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(maskRepliesOfALongSecret)
    ->ArgNames({"secret", "KiB"})
    ->ArgsProduct({{0, 1, 2}, {32, 1024, 32768}})
    ->Unit(benchmark::kMillisecond);

// Hostile text: runs that keep every reading's escapes open and failing at each byte, against
// the secrets of a provider reply. The first argument picks the run (0: "&", 1: the prefix of
// HTML's longest reference name, 2: "&#", 3: "\\&bsol;", 4: random bytes of the escapes'
// alphabet); the second is the reply's size in KiB; masked as it arrives.
constexpr std::string_view kHostileRuns[] = {"&", "&CounterClockwiseContourIntegra", "&#",
                                             "\\\\&bsol;"};

std::string hostileReply(size_t kind, size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    if (kind < std::size(kHostileRuns)) {
        while (out.size() < bytes) {
            out += kHostileRuns[kind];
        }
    } else {
        static constexpr std::string_view kAlphabet = "&#;%\\+ux0123456789abcdefAmp";
        std::mt19937 random(11);
        while (out.size() < bytes) {
            out += kAlphabet[random() % kAlphabet.size()];
        }
    }
    out.resize(bytes);
    return out;
}

void maskHostileText(benchmark::State& state) {
    const PeerSecrets keys = secrets();
    const std::string text = hostileReply(static_cast<size_t>(state.range(0)),
                                          static_cast<size_t>(state.range(1)) << 10);
    for (auto _ : state) {
        benchmark::DoNotOptimize(maskedAsItArrives(keys, text).data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(maskHostileText)
    ->ArgNames({"run", "KiB"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1024, 8192}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
