// The GGUF reader on files the tests write: exact records for well-formed files of both
// versions, every value type, the size, quantization and layer-range rules, and malformed
// files that must fail cleanly.
#include "models/gguf_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gguf_builder.h"

namespace korvax::pipeline {
namespace {

using namespace korvax::pipeline::testing;
using json = nlohmann::json;

// Checks the GGUF reader by comparing its routes with one another as well as with expected values.
// Most tests encode a model with the builder and hand the bytes to parse(), which writes them into
// a per-test temporary directory, reads them back by file and by buffer, then passes the file
// result to expectSummaryAgrees() for the summary and visitor route. A row in a table test
// therefore exercises the three routes at once, on failing input too. Two tests go round parse():
// the layer-range rules run on metadata built by hand, and the truncation test reads straight from
// memory.
class GGUFParserTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "kq-gguf-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and dir_ may be set only after it has succeeded. A fatal failure here makes
        // GoogleTest skip the test body.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // The error_code overload reports a failed removal through its argument instead of
        // throwing, so cleanup trouble does not turn into a test failure.
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string writeBytes(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary that dies at the end of this statement, which flushes and
        // closes the file before the path is returned. A named stream would still be open, perhaps
        // with unwritten bytes, while the return value is built. Binary mode keeps the encoded
        // bytes untranslated.
        std::ofstream(path(name), std::ios::binary | std::ios::trunc) << bytes;
        return path(name);
    }
    // Parses `bytes` written to a file named `name`, and checks that the buffer entry point
    // agrees with the file one, and the reading that holds no table (summary, then the tensors
    // visited) with both.
    bool parse(const std::string& bytes, GGUFModelMetadata& out,
               const std::string& name = "model.gguf") {
        // The file result goes into the caller's `out`, so the assertions in the tests look at
        // this route. The other routes are only compared with it.
        const bool from_file = GGUFParser::parseMetadata(writeBytes(name, bytes), out);
        GGUFModelMetadata from_memory;
        // The buffer route gets the same path as the file route, because the file name shows up in
        // the record and can decide the quantization. A different name would make the two records
        // differ for no real reason.
        const bool from_buffer =
            GGUFParser::parseBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                    dir_ + "/" + name, from_memory);
        EXPECT_EQ(from_file, from_buffer);
        // After a failure the two records are not compared, as only a successful parse promises a
        // full one.
        if (from_file && from_buffer) {
            EXPECT_EQ(out.toJson(), from_memory.toJson());
        }
        // Called for failed parses as well, since the summary route has to fail on the same input
        // and report the same limit_passed.
        expectSummaryAgrees(path(name), from_file, out);
        return from_file;
    }
    // parseSummary and visitTensors on the file at `file` give what a parse that holds the table
    // gave (`parsed`, `held`): the same outcome and limit, the same summary, the same tensors.
    static void expectSummaryAgrees(const std::string& file, bool parsed,
                                    const GGUFModelMetadata& held) {
        // One stream serves both steps: parseSummary fills `table` from it, and visitTensors later
        // uses that table with the same stream to read the records. The order cannot be swapped.
        // The helper returns void because the ASSERT macros need that, and a fatal failure leaves
        // only this helper, not the calling test.
        GGUFStream stream(file);
        GGUFModelMetadata summary;
        GGUFTensorTable table;
        ASSERT_EQ(GGUFParser::parseSummary(stream, file, summary, table), parsed);
        EXPECT_EQ(summary.limit_passed, held.limit_passed);
        if (!parsed) {
            return;
        }
        EXPECT_EQ(summary.summaryJson(), held.summaryJson());
        // By default the summary route keeps neither tensors nor layer ranges in the metadata.
        // Without these two checks it could hold the whole table and still pass the comparisons.
        EXPECT_TRUE(summary.tensors.empty());
        EXPECT_TRUE(summary.layer_ranges.empty());
        for (int pass = 0; pass < 2; ++pass) {  // the table reads again as often as asked
            // Started afresh in each pass, so the second pass must deliver the full list again and
            // not just what the first one left over.
            json visited = json::array();
            ASSERT_TRUE(GGUFParser::visitTensors(stream, table, [&](const GGUFTensorInfo& tensor) {
                visited.push_back(tensor.toJson());
                return true;
            }));
            // JSON arrays compare element by element, so the visitor must deliver the tensors in
            // the order of the held table, not merely the same set.
            EXPECT_EQ(visited, held.toJson().at("tensors"));
        }
        // With its layer ranges kept (a pull's reading), the same ranges as the held table's.
        GGUFStream again(file);
        GGUFModelMetadata with_ranges;
        ASSERT_TRUE(GGUFParser::parseSummary(again, file, with_ranges, table,
                                             GGUFParser::LayerRanges::kKept));
        EXPECT_EQ(with_ranges.summaryJson(), held.summaryJson());
        // The ranges need a comparison of their own because toJson() leaves them out, as the exact
        // record in the tiny model test shows.
        EXPECT_EQ(layerRangesOf(with_ranges), layerRangesOf(held));
    }
    // Turns the ranges into plain JSON so that one EXPECT_EQ compares them and prints both sides
    // on a mismatch. Each becomes an array of start, end, offset and size. Block 0 of the tiny
    // model gives [0, 1, d + 512, 2560], where d is the start of the data section. No ranges give
    // an empty array.
    static json layerRangesOf(const GGUFModelMetadata& metadata) {
        json ranges = json::array();
        for (const auto& range : metadata.layer_ranges) {
            ranges.push_back({range.layer_start, range.layer_end, range.offset, range.size});
        }
        return ranges;
    }

    std::string dir_;
};

// Rounds up to a multiple of 32 by adding 31 and clearing the low five bits: 1000 becomes 1031 and
// then 1024, while 1024 becomes 1055 and then 1024 again. It is computed here independently of the
// parser, so the expected offsets do not lean on the code under test.
uint64_t alignedTo32(uint64_t position) {
    return (position + 31) & ~uint64_t{31};
}

TEST_F(GGUFParserTest, TinyModelGivesItsExactRecordInBothVersions) {
    for (uint32_t version : {2u, 3u}) {
        SCOPED_TRACE(version);
        const GGUFBuilder builder = tinyModel(version);
        // Tensor offsets in the file are relative to the data section, while the parser reports
        // them from the start of the file, so each expected offset below is d plus the builder's
        // figure.
        const int64_t d = static_cast<int64_t>(alignedTo32(builder.tableEnd()));
        GGUFModelMetadata m;
        // The last tensor ends 5888 + 144 = 6032 bytes into the data section and the padding
        // before it is at most 31 bytes, so 6100 zero bytes cover both.
        ASSERT_TRUE(parse(builder.bytes() + std::string(6100, '\0'), m, "tiny.gguf"));

        // Some fields are derived. The output size is the 256 bytes of output_norm plus the 144 of
        // output.weight, and its offset is the lower of the two. The file name holds no
        // quantization, so q4_0 comes from the tensor types: it occurs three times, f16 once, and
        // the three f32 tensors do not count.
        const json expected = {
            {"filename", "tiny.gguf"},
            {"architecture", "llama"},
            {"total_layers", 2},
            {"hidden_size", 64},
            {"head_count", 8},
            {"head_count_kv", 2},
            {"vocab_size", 4},
            {"context_length", 2048},
            {"file_size_bytes", builder.tableEnd() + 6100},
            {"quantization", "q4_0"},
            {"model_type", "tiny"},
            {"embed_offset", d},
            {"embed_size", 512},
            {"output_offset", d + 5632},
            {"output_size", 400},
            {"tensor_count", 7},
            {"tensors",
             {
                 {{"name", "token_embd.weight"},
                  {"offset", d},
                  {"size_bytes", 512},
                  {"type", "f16"},
                  {"dims", {64, 4}}},
                 {{"name", "blk.0.attn_q.weight"},
                  {"offset", d + 512},
                  {"size_bytes", 2304},
                  {"type", "q4_0"},
                  {"dims", {64, 64}}},
                 {{"name", "blk.0.attn_norm.weight"},
                  {"offset", d + 2816},
                  {"size_bytes", 256},
                  {"type", "f32"},
                  {"dims", {64}}},
                 {{"name", "blk.1.attn_q.weight"},
                  {"offset", d + 3072},
                  {"size_bytes", 2304},
                  {"type", "q4_0"},
                  {"dims", {64, 64}}},
                 {{"name", "blk.1.attn_norm.weight"},
                  {"offset", d + 5376},
                  {"size_bytes", 256},
                  {"type", "f32"},
                  {"dims", {64}}},
                 {{"name", "output_norm.weight"},
                  {"offset", d + 5632},
                  {"size_bytes", 256},
                  {"type", "f32"},
                  {"dims", {64}}},
                 {{"name", "output.weight"},
                  {"offset", d + 5888},
                  {"size_bytes", 144},
                  {"type", "q4_0"},
                  {"dims", {64, 4}}},
             }},
        };
        EXPECT_EQ(m.toJson(), expected);
        // Keys in byte order, compact, as replies write it.
        EXPECT_EQ(m.toJson().dump().substr(0, 40), R"({"architecture":"llama","context_length")");

        // A range runs from layer_start up to but not including layer_end. Each block holds 2304
        // bytes of attention weights and 256 of norm, 2560 together, so block 1 begins at 512 +
        // 2560 = 3072.
        ASSERT_EQ(m.layer_ranges.size(), 2u);
        EXPECT_EQ(m.layer_ranges[0].layer_start, 0);
        EXPECT_EQ(m.layer_ranges[0].layer_end, 1);
        EXPECT_EQ(m.layer_ranges[0].offset, d + 512);
        EXPECT_EQ(m.layer_ranges[0].size, 2560);
        EXPECT_EQ(m.layer_ranges[1].layer_start, 1);
        EXPECT_EQ(m.layer_ranges[1].layer_end, 2);
        EXPECT_EQ(m.layer_ranges[1].offset, d + 3072);
        EXPECT_EQ(m.layer_ranges[1].size, 2560);
    }
}

TEST_F(GGUFParserTest, RefusesWhatIsNotGGUFVersionTwoOrThree) {
    // Zero tensors and zero metadata entries: the smallest body that parses. The rows with a full
    // header thus differ only in magic or version.
    const std::string body = u64(0) + u64(0);
    struct Row {
        const char* name;
        std::string bytes;
        bool parses;
    };
    const std::vector<Row> rows = {
        {"version 1", "GGUF" + u32(1) + body, false},
        {"version 2", "GGUF" + u32(2) + body, true},
        {"version 3", "GGUF" + u32(3) + body, true},
        {"version 4", "GGUF" + u32(4) + body, false},
        {"wrong magic", "GGUG" + u32(3) + body, false},
        {"empty file", "", false},
        {"three bytes", "GGU", false},
        {"magic only", "GGUF", false},
        {"no counts", "GGUF" + u32(3), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GGUFModelMetadata m;
        EXPECT_EQ(parse(row.bytes, m), row.parses);
        // The file size is filled in even when the parse fails, down to 0 for the empty file.
        EXPECT_EQ(m.file_size_bytes, static_cast<int64_t>(row.bytes.size()));
    }
    GGUFModelMetadata m;
    // These two calls go to parseMetadata directly, because parse() would first write a file under
    // the name.
    EXPECT_FALSE(GGUFParser::parseMetadata(path("missing.gguf"), m));
    EXPECT_FALSE(GGUFParser::parseMetadata(dir_, m));  // a directory is no model file
}

TEST_F(GGUFParserTest, ReadsEveryValueTypeAsTextAndKeepsTheNextKey) {
    struct Row {
        uint32_t type;
        std::string value;
        std::string architecture;
    };
    // Only types 4, 5, 8 and 10 come out as text here; the others leave the field empty without
    // failing the parse. The row with -12 stores the bits of 4294967284, so it also proves that
    // type 5 is read as signed.
    const std::vector<Row> rows = {
        {0, u8(7), ""},
        {1, u8(0xff), ""},
        {2, u16(7), ""},
        {3, u16(7), ""},
        {4, u32(7), "7"},
        {4, u32(4294967295u), "4294967295"},
        {5, u32(static_cast<uint32_t>(-12)), "-12"},
        {6, f32(1.5f), ""},
        {7, u8(1), ""},
        {8, gstr("llama"), "llama"},
        {9, garray(8, 2, gstr("a") + gstr("b")), ""},
        {9, garray(9, 2, garray(4, 1, u32(1)) + garray(8, 1, gstr("x"))), ""},
        {10, u64(18446744073709551615ull), "18446744073709551615"},
        {11, u64(static_cast<uint64_t>(-3)), ""},
        {12, f64(2.5), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("type " + std::to_string(row.type));
        GGUFBuilder b;
        // The second entry guards the width of the first. If the reader consumed one byte too many
        // or too few, the next key would be read from the wrong place and "after" would not
        // arrive.
        b.entry("general.architecture", row.type, row.value).text("general.name", "after");
        GGUFModelMetadata m;
        ASSERT_TRUE(parse(b.bytes(), m));
        EXPECT_EQ(m.architecture, row.architecture);
        EXPECT_EQ(m.model_type, "after");
    }
}

TEST_F(GGUFParserTest, ReadsEveryValueTypeAsAnInteger) {
    struct Row {
        uint32_t type;
        std::string value;
        int32_t context_length;
    };
    // Integers keep their low 32 bits, read as signed: 4294967295 gives -1, and 4294967297, which
    // is 2^32 + 1, gives 1. Type 6 drops the fraction towards zero, stops at 2147483647 and turns
    // NaN into 0. The types that do not convert leave the field at 0, among them type 12, even
    // though its value 4096.0 would fit.
    const std::vector<Row> rows = {
        {0, u8(7), 0},
        {3, u16(7), 0},
        {4, u32(4096), 4096},
        {4, u32(4294967295u), -1},
        {5, u32(static_cast<uint32_t>(-5)), -5},
        {6, f32(4096.9f), 4096},
        {6, f32(-2.7f), -2},
        {6, f32(1e20f), 2147483647},
        {6, f32(std::nanf("")), 0},
        {7, u8(1), 0},
        {8, gstr("4096"), 0},
        {9, garray(4, 2, u32(1) + u32(2)), 0},
        {10, u64(4294967297ull), 1},
        {11, u64(static_cast<uint64_t>(-1)), -1},
        {12, f64(4096.0), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("type " + std::to_string(row.type));
        GGUFBuilder b;
        // The block count behind the tested value must still read as 3, which shows that the value
        // was consumed at its exact width.
        b.entry("llama.context_length", row.type, row.value).uint32("llama.block_count", 3);
        GGUFModelMetadata m;
        ASSERT_TRUE(parse(b.bytes(), m));
        EXPECT_EQ(m.context_length, row.context_length);
        EXPECT_EQ(m.total_layers, 3);
    }
}

TEST_F(GGUFParserTest, KeyRulesPickTheirFieldsAndLaterEntriesWin) {
    GGUFBuilder b;
    // Two different keys can feed one field: vocab_size says 1000, then the token array of three
    // strings replaces it with its count. A repeated embedding_length likewise ends at 20, not 10.
    // The _kv key comes before the shorter head_count, so mixing the two up would show in the
    // values 4 and 32.
    b.uint32("qwen2.attention.head_count_kv", 4)
        .uint32("qwen2.attention.head_count", 32)
        .uint32("qwen2.vocab_size", 1000)
        .uint32("general.quantization_version", 2)
        .uint32("qwen2.embedding_length", 10)
        .uint32("qwen2.embedding_length", 20)
        .entry("tokenizer.ggml.tokens", 9, stringArray({"x", "y", "z"}))
        .uint32("unrelated.key", 5);
    GGUFModelMetadata m;
    ASSERT_TRUE(parse(b.bytes(), m));
    EXPECT_EQ(m.head_count_kv, 4);
    EXPECT_EQ(m.head_count, 32);
    EXPECT_EQ(m.hidden_size, 20);
    EXPECT_EQ(m.vocab_size, 3);
}

TEST_F(GGUFParserTest, LongVocabularyIsCountedAndWhatFollowsIsRead) {
    std::vector<std::string> tokens;
    // The tokens encode to about 2.4 MB, far beyond what a small read buffer holds, so the reader
    // has to step through the array and still land exactly on the next key.
    for (int i = 0; i < 150000; ++i) {
        tokens.push_back("tok" + std::to_string(i));
    }
    GGUFBuilder b;
    b.entry("tokenizer.ggml.tokens", 9, stringArray(tokens))
        .text("general.architecture", "after")
        .uint32("x.block_count", 1)
        .tensor("blk.0.w", {2, 2}, 0, 0);
    GGUFModelMetadata m;
    ASSERT_TRUE(parse(b.bytes(), m));
    EXPECT_EQ(m.vocab_size, 150000);
    EXPECT_EQ(m.architecture, "after");
    ASSERT_EQ(m.tensors.size(), 1u);
    EXPECT_EQ(m.tensors[0].name, "blk.0.w");
}

TEST_F(GGUFParserTest, StringsOverOneMebibyteReadAsEmptyAndParsingGoesOn) {
    // Exactly 1048576 bytes is still kept; one byte more reads as empty. The long string's bytes
    // must still be skipped, or the entries and tensors after it would be misread. The same limit
    // applies to tensor names, and a tensor with an overlong name stays in the list.
    const std::string at_limit(1048576, 'a');
    const std::string over_limit(1048577, 'b');
    GGUFBuilder b;
    b.text("general.architecture", at_limit)
        .text("general.name", over_limit)
        .tensor(std::string(1048577, 'n'), {1}, 0, 0)
        .tensor("after", {1}, 0, 4);
    GGUFModelMetadata m;
    ASSERT_TRUE(parse(b.bytes(), m));
    EXPECT_EQ(m.architecture, at_limit);
    EXPECT_EQ(m.model_type, "");
    ASSERT_EQ(m.tensors.size(), 2u);
    EXPECT_EQ(m.tensors[0].name, "");
    EXPECT_EQ(m.tensors[1].name, "after");
}

TEST_F(GGUFParserTest, TensorSizesFollowTheTypeTable) {
    struct Row {
        std::vector<uint64_t> dims;
        uint32_t type;
        const char* name;
        int64_t size_bytes;
    };
    // Size is elements times bits per element over 8, rounded down: 16777216 * 4.5 / 8 = 9437184,
    // and 24.375 becomes 24. q2_k, iq1_m and the unknown ids come out at 16 bits an element, so 7
    // elements take 14 bytes. A tensor without dimensions has size 0, not the 1 element an empty
    // product would suggest.
    const std::vector<Row> rows = {
        {{}, 2, "q4_0", 0},
        {{4096, 4096}, 2, "q4_0", 9437184},
        {{4096, 4096}, 10, "q2_k", 33554432},
        {{4096, 4096}, 0, "f32", 67108864},
        {{10, 3}, 14, "q6_k", 24},  // 30 * 6.5 / 8 = 24.375
        {{7}, 4, "unknown", 14},
        {{7}, 29, "iq1_m", 14},
        {{7}, 30, "unknown", 14},
        {{7}, 4000000000u, "unknown", 14},
        {{5, 0}, 8, "q8_0", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GGUFBuilder b;
        b.tensor("t", row.dims, row.type, 0);
        GGUFModelMetadata m;
        ASSERT_TRUE(parse(b.bytes(), m));
        ASSERT_EQ(m.tensors.size(), 1u);
        EXPECT_EQ(m.tensors[0].type, row.name);
        EXPECT_EQ(m.tensors[0].size_bytes, row.size_bytes);
        EXPECT_EQ(m.tensors[0].dims.size(), row.dims.size());
    }
}

TEST_F(GGUFParserTest, DataSectionStartsAtTheNextMultipleOf32) {
    // Pad a metadata string so that the tensor table ends at exactly 1000, then at 1024.
    for (const auto& [table_end, data_start] :
         {std::pair<size_t, int64_t>{1000, 1024}, std::pair<size_t, int64_t>{1024, 1024}}) {
        // Measures the table with an empty pad. Each pad byte lengthens the table by one, so the
        // difference to the target is the pad length: the probe takes 80 bytes, which leaves 920
        // for 1000 and 944 for 1024. The second case shows that an already aligned table gets no
        // extra 32 bytes.
        GGUFBuilder probe;
        probe.text("pad", "").tensor("t", {1}, 0, 0);
        GGUFBuilder b;
        b.text("pad", std::string(table_end - probe.tableEnd(), 'p')).tensor("t", {1}, 0, 0);
        ASSERT_EQ(b.tableEnd(), table_end);
        GGUFModelMetadata m;
        ASSERT_TRUE(parse(b.bytes(), m));
        EXPECT_EQ(m.tensors[0].offset, data_start);
    }
}

TEST_F(GGUFParserTest, QuantizationComesFromTheNameElseTheCommonestTensorType) {
    struct Row {
        const char* filename;
        std::vector<std::pair<uint32_t, int>> tensor_types;  // type id, how many
        const char* quantization;
    };
    // A quantization found in the file name wins over the tensor types and is given in upper case;
    // one taken from the types keeps the lower-case type name. "bf16" must not be cut down to F16,
    // and q8_0 beats the f16 behind it. f32 tensors do not vote, so nine of them lose to two q4_k,
    // and a file with nothing but f32 gets an empty string.
    const std::vector<Row> rows = {
        {"chat-7b-q4_k_m.gguf", {{12, 3}}, "Q4_K_M"},
        {"model-bf16.gguf", {}, "BF16"},
        {"model-q8_0-f16.gguf", {}, "Q8_0"},
        {"model.gguf", {{12, 200}, {14, 50}, {0, 65}}, "q4_k"},
        {"model.gguf", {{0, 5}}, ""},
        {"model.gguf", {{14, 2}, {12, 2}, {0, 9}}, "q4_k"},  // equal counts: byte order
        {"model.gguf", {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.filename);
        GGUFBuilder b;
        int n = 0;
        for (const auto& [type, count] : row.tensor_types) {
            for (int i = 0; i < count; ++i) {
                // The running number keeps tensor names distinct across types. Sharing offset 0 is
                // harmless here, as only the type counts matter.
                b.tensor("t" + std::to_string(n++), {1}, type, 0);
            }
        }
        GGUFModelMetadata m;
        ASSERT_TRUE(parse(b.bytes(), m, row.filename));
        EXPECT_EQ(m.filename, row.filename);
        EXPECT_EQ(m.quantization, row.quantization);
    }
}

TEST_F(GGUFParserTest, LayerRangesCoverOnlyTheBlocksThatExist) {
    // computeLayerRanges needs only total_layers and the tensor list, so the metadata is built by
    // hand, with offsets no builder file would give.
    GGUFModelMetadata m;
    m.total_layers = 32;
    auto add = [&m](const std::string& name, int64_t offset, int64_t size) {
        GGUFTensorInfo t;
        t.name = name;
        t.offset = offset;
        t.size_bytes = size;
        m.tensors.push_back(t);
    };
    for (int block = 0; block < 30; ++block) {
        add("blk." + std::to_string(block) + ".attn_q.weight", 1000 + block * 100, 60);
        add("blk." + std::to_string(block) + ".ffn.weight", 1060 + block * 100, 40);
    }
    // This tensor lies far from the rest of block 7 and stretches its range, while its name must
    // not make it an output tensor. Blocks 40 and -1 fall outside the 32 declared, and a name
    // without a second dot is passed over without failing the call.
    add("blk.7.attn_output.weight", 50000, 10);
    add("blk.40.attn_q.weight", 60000, 10);
    add("blk.-1.attn_q.weight", 61000, 10);
    add("blk.nodot", 62000, 10);
    add("token_embd.weight", 100, 500);
    add("output_norm.weight", 70000, 4);
    add("output.weight", 65000, 100);
    ASSERT_TRUE(GGUFParser::computeLayerRanges(m));
    // Blocks 30 and 31 are declared but have no tensors, so they get no range at all rather than
    // an empty one.
    ASSERT_EQ(m.layer_ranges.size(), 30u);
    EXPECT_EQ(m.layer_ranges[7].layer_start, 7);
    EXPECT_EQ(m.layer_ranges[7].offset, 1700);
    // A layer range is a span from the lowest offset to the highest end, gaps included: 1700 to
    // 50010.
    EXPECT_EQ(m.layer_ranges[7].size, 50010 - 1700);
    EXPECT_EQ(m.layer_ranges[29].offset, 3900);
    EXPECT_EQ(m.layer_ranges[29].size, 100);
    EXPECT_EQ(m.embed_offset, 100);
    EXPECT_EQ(m.embed_size, 500);
    EXPECT_EQ(m.output_offset, 65000);
    // Output size is a sum, unlike the layer span: 100 + 4 = 104, although the two tensors lie
    // 5000 bytes apart. The offset is the lower one, whichever was added first.
    EXPECT_EQ(m.output_size, 104);
}

TEST_F(GGUFParserTest, NoBlockCountMeansNoRangesAtAll) {
    GGUFBuilder b;
    // An embedding tensor is present, and its absolute offset could not be 0 because the header
    // comes first. The zeros below therefore show that the embedding fields stay unset as well
    // when no block count is given.
    b.tensor("token_embd.weight", {4}, 0, 0).tensor("blk.0.w", {4}, 0, 16);
    GGUFModelMetadata m;
    ASSERT_TRUE(parse(b.bytes(), m));
    EXPECT_TRUE(m.layer_ranges.empty());
    EXPECT_EQ(m.embed_offset, 0);
    EXPECT_EQ(m.embed_size, 0);
    EXPECT_EQ(m.output_offset, 0);
    EXPECT_EQ(m.output_size, 0);
}

TEST_F(GGUFParserTest, BlockNumbersAreReadLikeLeadingIntegers) {
    struct Row {
        const char* name;
        bool parses;
        int32_t block;  // -1: no range expected
    };
    // Leading space, a plus sign, leading zeros and trailing characters are accepted, as in C
    // integer parsing. No digits, or a number outside int32, fails the whole parse. -2147483648
    // still fits, so that file parses, but the block lies outside the four declared and yields no
    // range.
    const std::vector<Row> rows = {
        {"blk.1.w", true, 1},
        {"blk. 1.w", true, 1},
        {"blk.+1.w", true, 1},
        {"blk.1x.w", true, 1},
        {"blk.01.w", true, 1},
        {"blk.x.w", false, -1},
        {"blk..w", false, -1},
        {"blk.-.w", false, -1},
        {"blk.2147483648.w", false, -1},
        {"blk.-2147483648.w", true, -1},
        {"blk.99999999999999999999.w", false, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GGUFBuilder b;
        b.uint32("a.block_count", 4).tensor(row.name, {4}, 0, 0);
        GGUFModelMetadata m;
        EXPECT_EQ(parse(b.bytes(), m), row.parses);
        if (row.parses) {
            ASSERT_EQ(m.layer_ranges.size(), row.block < 0 ? 0u : 1u);
            if (row.block >= 0) {
                EXPECT_EQ(m.layer_ranges[0].layer_start, row.block);
            }
        }
    }
}

TEST_F(GGUFParserTest, EveryTruncationOfAWellFormedFileFailsCleanly) {
    const std::string whole = tinyModel().bytes();
    // Cuts at each length from 0 to one byte short of the whole, so the end falls inside every
    // kind of field the model uses. It reads from memory to avoid writing a file per cut.
    for (size_t length = 0; length < whole.size(); ++length) {
        GGUFModelMetadata m;
        const std::string cut = whole.substr(0, length);
        EXPECT_FALSE(GGUFParser::parseBuffer(reinterpret_cast<const uint8_t*>(cut.data()),
                                             cut.size(), "cut.gguf", m))
            << "cut at " << length;
    }
    // The uncut bytes must parse, or the failures above would prove nothing. They end with the
    // tensor table, so the parser does not require the tensor data to be there.
    GGUFModelMetadata m;
    EXPECT_TRUE(GGUFParser::parseBuffer(reinterpret_cast<const uint8_t*>(whole.data()),
                                        whole.size(), "whole.gguf", m));
}

TEST_F(GGUFParserTest, HostileCountsTypesAndNestingFailCleanly) {
    // The largest int64 value: it survives a conversion to signed, so only a check against the
    // bytes left, or an overflow check on a sum, can refuse it.
    const uint64_t huge = 0x7fffffffffffffffull;
    const std::string header = "GGUF" + u32(3);
    // Depth 1 is an empty array, and each further level wraps it in an array of one element, so
    // nested(n) is exactly n arrays deep.
    auto nested = [](int depth) {
        std::string value = garray(4, 0, "");
        for (int i = 1; i < depth; ++i) {
            value = garray(9, 1, value);
        }
        return value;
    };
    // The header carries the tensor count before the entry count, hence 0 and then 1.
    auto one_entry = [&](uint32_t type, const std::string& value) {
        return header + u64(0) + u64(1) + gstr("k") + u32(type) + value;
    };
    struct Row {
        const char* name;
        std::string bytes;
        bool parses;
    };
    // The over-limit rows supply enough bytes that only the limit can refuse them. An all-zero
    // tensor record takes 8 + 4 + 4 + 8 = 24 bytes, and the dimension row adds 12 for type and
    // offset. Other rows aim at arithmetic: a length of ~0 wraps when added to a position, 2^32 *
    // 2^32 overflows the element count, 2^62 elements of 4 bytes exceed int64, and the last offset
    // fits until the data start is added. Nesting at the limit must pass, which pins the boundary
    // from both sides.
    const std::vector<Row> rows = {
        {"metadata count", header + u64(0) + u64(huge), false},
        {"tensor count", header + u64(huge) + u64(0), false},
        {"tensor count over the limit",
         header + u64(kMaxGGUFTensorCount + 1) + u64(0) +
             std::string((kMaxGGUFTensorCount + 1) * 24, '\0'),
         false},
        {"key length", header + u64(0) + u64(1) + u64(huge) + std::string(20, 'k'), false},
        {"key length wraps", header + u64(0) + u64(1) + u64(~0ull) + std::string(20, 'k'), false},
        {"string value length", one_entry(8, u64(huge) + "abc"), false},
        {"over-limit string past the end", one_entry(8, u64(2000000) + "abc"), false},
        {"array count", one_entry(9, garray(0, huge, "")), false},
        {"string array count", one_entry(9, garray(8, huge, "")), false},
        {"array of arrays count", one_entry(9, garray(9, huge, "")), false},
        {"value type 13", one_entry(13, u32(0)), false},
        {"value type 0xffffffff", one_entry(0xffffffffu, u32(0)), false},
        {"array element type 13", one_entry(9, garray(13, 0, "")), false},
        {"nesting at the limit", one_entry(9, nested(kMaxGGUFArrayDepth)), true},
        {"nesting beyond the limit", one_entry(9, nested(kMaxGGUFArrayDepth + 1)), false},
        {"vocabulary count",
         header + u64(0) + u64(1) + gstr("tokenizer.ggml.tokens") + u32(9) + garray(8, huge, ""),
         false},
        {"dimension count",
         header + u64(1) + u64(0) + gstr("t") + u32(0xffffffffu) + std::string(64, '\0'), false},
        {"dimension count over the limit",
         header + u64(1) + u64(0) + gstr("t") + u32(kMaxGGUFTensorDims + 1) +
             std::string((kMaxGGUFTensorDims + 1) * 8 + 12, '\0'),
         false},
        {"dimension above int64",
         header + u64(1) + u64(0) + gstr("t") + u32(1) + u64(~0ull) + u32(0) + u64(0), false},
        {"dimension product overflows",
         header + u64(1) + u64(0) + gstr("t") + u32(2) + u64(1ull << 32) + u64(1ull << 32) +
             u32(0) + u64(0),
         false},
        {"size beyond int64",
         header + u64(1) + u64(0) + gstr("t") + u32(1) + u64(1ull << 62) + u32(0) + u64(0), false},
        {"offset above int64",
         header + u64(1) + u64(0) + gstr("t") + u32(1) + u64(1) + u32(0) + u64(~0ull), false},
        {"offset plus data start overflows",
         header + u64(1) + u64(0) + gstr("t") + u32(1) + u64(1) + u32(0) + u64(huge), false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GGUFModelMetadata m;
        EXPECT_EQ(parse(row.bytes, m), row.parses);
    }
}

}  // namespace
}  // namespace korvax::pipeline
