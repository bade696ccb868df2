// The cost of keeping the secrets a request carried out of a 32 MiB peer reply: the reply masked
// as a text as it arrives (16 KiB pieces, as libcurl hands them over), and the strings of the
// parsed reply masked (the document the daemon writes out again). Parsing is measured apart, so
// the masking figures stand alone. Milliseconds per reply; MB/s of reply text.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>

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

void maskReplyAsItArrives(benchmark::State& state) {
    const PeerSecrets keys = secrets();
    const std::string& text = reply();
    for (auto _ : state) {
        SecretMaskStream stream;
        std::string out;
        for (size_t at = 0; at < text.size(); at += kPieceBytes) {
            const size_t size = std::min(kPieceBytes, text.size() - at);
            stream.write(keys, text.data() + at, size, out);
        }
        stream.finish(out);
        benchmark::DoNotOptimize(out.data());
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

}  // namespace

BENCHMARK_MAIN();
