// The import end to end: files and directories, strict and lossy imports, the synthesised
// document, and the messages of every error kind. The workflow author is a recording fake.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vantro/base/diagnostics.hpp"
#include "vantro/genai_config/import.hpp"
#include "vantro/metadata/metadata.hpp"

namespace gc = vantro::genai_config;
namespace md = vantro::metadata;
namespace fs = std::filesystem;
using Kind = gc::GenAiConfigImportError::Kind;

namespace {

// One recorded invocation of the workflow author, holding a copy of each of its four arguments.
struct AuthorCall {
  md::DecoderAbi abi;
  std::string file;
  std::optional<std::uint64_t> max_len;
  std::map<std::string, md::TensorContract> ports;
};

// Records its arguments and returns an empty workflow (or `refusal`).
struct FakeAuthor {
  // Calls accumulate across every import that used fn() from this object, in call order.
  std::vector<AuthorCall> calls;
  std::optional<std::string> refusal;
  // The lambda captures this, so the FakeAuthor must outlive every import run with the returned
  // function.
  gc::DecoderWorkflowAuthor fn() {
    return [this](const md::DecoderAbi& abi, const std::string& file, std::optional<std::uint64_t> max_len,
                  const std::map<std::string, md::TensorContract>& ports)
               -> std::expected<md::WorkflowSpecWire, std::string> {
      calls.push_back({abi, file, max_len, ports});
      // A refused call is still recorded before the refusal string is returned as the error.
      if (refusal) return std::unexpected(*refusal);
      return md::WorkflowSpecWire{};
    };
  }
};

// A scratch directory that exists for the object's lifetime and is removed, with its contents, on
// destruction.
class TempDir {
 public:
  TempDir() {
    // Process id plus a per-process counter keeps names apart both between TempDirs in one run and
    // between test processes running at once.
    path_ = fs::path(testing::TempDir()) / ("genai-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // LocatingTheFile strips every permission from a directory; owner rights come back first so
    // remove_all can enter it, and the error_code overloads keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path write(const std::string& text) const {
    // The temporary ofstream is flushed and closed at the end of this statement, so the file is
    // complete before its path is returned.
    std::ofstream(path_ / "genai_config.json", std::ios::binary) << text;
    return path_ / "genai_config.json";
  }

 private:
  // inline static gives a single counter shared by all TempDirs.
  static inline int counter_ = 0;
  fs::path path_;
};

// The smallest document that imports strictly (an empty decoder object would be a dropped key).
const char* kMinimal = R"({"model": {"eos_token_id": 2, "decoder": {"filename": "model.onnx"}}})";

// Writes text as genai_config.json into a fresh directory and parses it; the directory is removed
// on return, after parse_genai_config has already read the file.
gc::ImportResult<gc::GenAiConfigImport> import_text(const std::string& text, bool lossy, FakeAuthor& author,
                                                     const gc::GraphInterface* graph = nullptr) {
  TempDir dir;
  return gc::parse_genai_config(dir.write(text), graph, lossy, author.fn());
}

// Gives assertion messages a printable reason, or "imported" when the import succeeded.
std::string error_text(const gc::ImportResult<gc::GenAiConfigImport>& r) {
  return r ? std::string("imported") : r.error().message();
}

// value() throws when writing fails, which gtest reports as a failure of the calling test.
std::string json_of(const md::InferenceMetadata& m) { return md::write_metadata_json(m).value(); }

}  // namespace

// message() puts a fixed prefix per error kind in front of the payload; the unrepresented and
// missing kinds also append a Why and a remedy.
TEST(GenAiImportErrors, Messages) {
  EXPECT_EQ(gc::GenAiConfigImportError::read_failed("denied").message(), "failed to read genai_config.json: denied");
  EXPECT_EQ(gc::GenAiConfigImportError::parse_failed("x").message(), "failed to parse genai_config.json: x");
  EXPECT_EQ(gc::GenAiConfigImportError::unrepresented("a.b").message(),
            "genai_config.json carries facts the inference-metadata contract does not represent: a.b. Why: import is "
            "one-way and fail-closed, so a dropped key never silently changes what a package means. How to fix: "
            "re-export the package with a native inference_metadata.yaml that declares these facts, or re-run the "
            "import with --allow-lossy to accept and record the loss");
  EXPECT_EQ(gc::GenAiConfigImportError::missing("model.decoder.outputs.present_value_names").message(),
            "cannot synthesize compatibility pipeline metadata: missing required semantics: "
            "model.decoder.outputs.present_value_names. Why: compatibility loading is allowed only when "
            "genai_config.json, config.json, processor config, and ONNX graph interfaces explicitly describe every "
            "pipeline, preprocessing, position, KV-cache, and fixed-state behavior; the loader never guesses from "
            "model.type or a model name. How to fix: regenerate the package with native inference_metadata.json "
            "(preferred), or export a complete compatibility package that declares the missing facts");
}

// Pins the exact canonical JSON: a single eos_token_id becomes a one-element list, and with no
// search object there is no generation section.
TEST(GenAiImport, MinimalDocumentGolden) {
  FakeAuthor author;
  auto r = import_text(kMinimal, false, author);
  ASSERT_TRUE(r) << error_text(r);
  EXPECT_TRUE(r->dropped_keys.empty());
  EXPECT_EQ(json_of(r->metadata),
            R"({"schema_version":"v1.2","model":{"attention":{"type":"multi_head_attention"}},)"
            R"("pipeline":{"workflow":{"manifest":{"adapter_abis":{}},"inputs":{},"outputs":{},"components":{},"state":{},)"
            R"("effects":{},"steps":[]}},"package":{"tokenizer":{"byte_level":false,"artifacts":[],)"
            R"("special_tokens":{"eos_token_id":[2]}},"constraint_languages":[]},"profiles":{}})");
  ASSERT_EQ(author.calls.size(), 1u);
  const auto& call = author.calls[0];
  EXPECT_EQ(call.file, "model.onnx");
  // Without context_length or search.max_length no length is passed, and without a graph no port
  // contracts are passed.
  EXPECT_FALSE(call.max_len);
  EXPECT_TRUE(call.ports.empty());
  // With no inputs or outputs objects the decoder names default to input_ids and logits; with no
  // num_hidden_layers there are no key/value lists and no aliasing.
  EXPECT_EQ(call.abi.token_input, "input_ids");
  EXPECT_EQ(call.abi.logits_output, "logits");
  EXPECT_FALSE(call.abi.kv_inputs);
  EXPECT_FALSE(call.abi.aliasing);
}

// The same document is refused by a strict import and accepted by a lossy one, which reports
// exactly the keys it dropped.
TEST(GenAiImport, StrictAndLossy) {
  const char* realistic = R"({
    "model": {"eos_token_id": [2, 7, 2], "context_length": 4096, "vocab_size": 32000,
              "decoder": {"filename": "decoder.onnx", "hidden_size": 2048, "num_attention_heads": 32,
                          "num_key_value_heads": 8, "head_size": 64, "num_hidden_layers": 2,
                          "session_options": {"provider_options": [{"cuda": {}}], "log_id": "x"}}},
    "search": {"random_seed": -1, "top_k": 50, "temperature": 0.7, "past_present_share_buffer": true, "Zeta": {}}
  })";
  FakeAuthor strict_author;
  auto strict = import_text(realistic, false, strict_author);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().kind(), Kind::UnrepresentedFacts);
  // The payload joins dropped keys with ", ", some followed by a reason in parentheses;
  // search.Zeta precedes search.random_seed, the reverse of document order, matching a byte-wise
  // sort in which uppercase comes first.
  EXPECT_EQ(strict.error().payload(),
            "model.decoder.hidden_size (hidden width is a graph-visible tensor dimension; the contract declares "
            "attention shape and reads widths from the model's own ONNX ABI), model.decoder.session_options "
            "(execution provider, device, and session tuning are runtime deployment policy), search.Zeta, "
            "search.random_seed");
  // A strict refusal happens before the author is ever called.
  EXPECT_TRUE(strict_author.calls.empty());

  FakeAuthor author;
  auto lossy = import_text(realistic, true, author);
  ASSERT_TRUE(lossy) << error_text(lossy);
  EXPECT_EQ(lossy->dropped_keys, (std::vector<std::string>{"model.decoder.hidden_size", "model.decoder.session_options",
                                                            "search.Zeta", "search.random_seed"}));
  const auto& m = lossy->metadata;
  const auto& att = *m.model->attention;
  // 8 key/value heads against 32 attention heads gives group_query_attention, which also sets
  // key_sequence_lengths.
  EXPECT_EQ(att.type, "group_query_attention");
  EXPECT_EQ(att.num_kv_heads, 8u);
  EXPECT_EQ(att.head_dim, 64u);
  ASSERT_TRUE(att.key_sequence_lengths);
  EXPECT_EQ(m.model->max_sequence_length, 4096u);
  EXPECT_EQ(m.generation->defaults->temperature, 0.7f);
  EXPECT_EQ(m.generation->defaults->top_k, 50u);
  // The list [2, 7, 2] is stored without its repeat, first occurrences kept in order: {2, 7}.
  EXPECT_EQ(m.package->tokenizer->special_tokens->eos_token_id, (std::vector<vantro::TokenId>{2, 7}));
  EXPECT_EQ(m.package->tokenizer->vocab_size, 32000u);
  ASSERT_EQ(author.calls.size(), 1u);
  const auto& abi = author.calls[0].abi;
  EXPECT_EQ(author.calls[0].file, "decoder.onnx");
  // context_length 4096 is what reaches the author as the maximum length.
  EXPECT_EQ(author.calls[0].max_len, 4096u);
  // num_hidden_layers 2 with no name patterns expands the default past/present names for layers 0
  // and 1, key before value in each layer.
  EXPECT_EQ(abi.kv_inputs, (std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value",
                                                     "past_key_values.1.key", "past_key_values.1.value"}));
  EXPECT_EQ(abi.kv_outputs,
            (std::vector<std::string>{"present.0.key", "present.0.value", "present.1.key", "present.1.value"}));
  EXPECT_EQ(abi.aliasing.has_value(), true);
}

// Each case builds a document from its parts and checks fragments of the metadata's canonical
// JSON; also defaults to "", which find always matches.
TEST(GenAiImport, SynthesisFacts) {
  struct Case {
    const char* name;
    std::string decoder;  // the decoder object
    std::string search;
    std::string model_extra;
    std::string check;  // fragments of the canonical JSON of the metadata
    std::string also = "";
  };
  // Equal head counts still give group_query_attention, more key/value heads than attention heads
  // gives multi_head_attention without key_sequence_lengths, and search.max_length stands in for a
  // missing context_length in both max_sequence_length and generation defaults.
  const Case cases[] = {
      {"gqa", R"({"num_attention_heads": 32, "num_key_value_heads": 8})", "{}", "",
       R"("attention":{"type":"group_query_attention","num_kv_heads":8,"num_attention_heads":32,"key_sequence_lengths":{"scalar_broadcast":"unit_batch"}})"},
      {"equal heads", R"({"num_attention_heads": 32, "num_key_value_heads": 32})", "{}", "",
       R"("type":"group_query_attention")"},
      {"more kv heads", R"({"num_attention_heads": 32, "num_key_value_heads": 64})", "{}", "",
       R"("attention":{"type":"multi_head_attention","num_kv_heads":64,"num_attention_heads":32})"},
      {"only attention heads", R"({"num_attention_heads": 4})", "{}", "",
       R"("attention":{"type":"multi_head_attention","num_attention_heads":4})"},
      {"max_length fallback", "{}", R"({"max_length": 2048})", "",
       R"("max_sequence_length":2048})", R"("generation":{"defaults":{"max_length":2048},)"},
      {"no vocab", "{}", "{}", "", R"("tokenizer":{"byte_level":false,"artifacts":[],"special)"},
      {"vocab", "{}", "{}", R"("vocab_size": 9, )", R"("tokenizer":{"vocab_size":9,)"},
      {"special tokens", "{}", "{}", R"("pad_token_id": 0, "vision_start_token_id": 5, "bos_token_id": 1, )",
       R"("special_tokens":{"pad_token_id":0,"bos_token_id":1,"eos_token_id":[2],"vision_start_token_id":5})"},
      {"f32 defaults exact", "{}", R"({"top_p": 0.1, "do_sample": true, "early_stopping": false})", "",
       R"("defaults":{"do_sample":true,"top_p":0.1,"early_stopping":false})"},
      {"vad passes", "{}", "{}", R"("vad": {"filename": "v.onnx"}, )", R"("schema_version":"v1.2")"},
  };
  for (const auto& c : cases) {
    FakeAuthor author;
    // model_extra lands before eos_token_id, so every non-empty value must end with ", ".
    std::string text = R"({"model": {)" + c.model_extra + R"("eos_token_id": 2, "decoder": )" + c.decoder +
                       R"(}, "search": )" + c.search + "}";
    // A lossy import, so a key the contract does not represent only gets dropped instead of
    // failing the case.
    auto r = import_text(text, true, author);
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    std::string json = json_of(r->metadata);
    EXPECT_NE(json.find(c.check), std::string::npos) << c.name << "\n" << json;
    EXPECT_NE(json.find(c.also), std::string::npos) << c.name << "\n" << json;
    // A document with an empty search object must produce no generation section at all.
    if (std::string(c.search) == "{}") {
      EXPECT_EQ(json.find("\"generation\""), std::string::npos) << c.name;
    }
  }
}

// Checks how decoder name patterns and num_hidden_layers turn into the ABI's token, embeds and
// key/value names.
TEST(GenAiImport, DecoderAbiNames) {
  struct Case {
    const char* name;
    std::string decoder;
    std::optional<std::string> token_input;
    std::optional<std::string> embeds;
    std::optional<std::vector<std::string>> kv_inputs;
    std::optional<std::vector<std::string>> kv_outputs;
  };
  using V = std::vector<std::string>;
  // A single %d in a pattern is replaced by each layer index, as p%d becomes p0 and p1; a decoder
  // with only input patterns keeps the default present names for outputs, inputs_embeds alone
  // leaves no token input, and zero layers leaves both key/value lists unset rather than empty.
  const Case cases[] = {
      {"defaults", R"({"num_hidden_layers": 1})", "input_ids", {}, V{"past_key_values.0.key", "past_key_values.0.value"},
       V{"present.0.key", "present.0.value"}},
      {"embeds only", R"({"inputs": {"inputs_embeds": "e"}, "outputs": {"logits": "out"}})", {}, "e", {}, {}},
      {"combined names", R"({"num_hidden_layers": 2, "inputs": {"past_names": "p%d"}, "outputs": {"present_names": "q%d"}})",
       "input_ids", {}, V{"p0", "p1"}, V{"q0", "q1"}},
      {"named patterns", R"({"num_hidden_layers": 1, "inputs": {"past_key_names": "k%d", "past_value_names": "v%d"}})",
       "input_ids", {}, V{"k0", "v0"}, V{"present.0.key", "present.0.value"}},
      {"zero layers", R"({"num_hidden_layers": 0})", "input_ids", {}, {}, {}},
  };
  for (const auto& c : cases) {
    FakeAuthor author;
    auto r = import_text(R"({"model": {"eos_token_id": 2, "decoder": )" + c.decoder + "}}", true, author);
    ASSERT_TRUE(r) << c.name << ": " << error_text(r);
    // at(0) throws if the author was never called, failing the case.
    const auto& abi = author.calls.at(0).abi;
    EXPECT_EQ(abi.token_input, c.token_input) << c.name;
    EXPECT_EQ(abi.inputs_embeds_input, c.embeds) << c.name;
    EXPECT_EQ(abi.kv_inputs, c.kv_inputs) << c.name;
    EXPECT_EQ(abi.kv_outputs, c.kv_outputs) << c.name;
  }
}

// Each document must fail, even in a lossy import, with the given kind and exact payload; parse
// errors carry line and column positions.
TEST(GenAiImport, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    Kind kind;
    std::string payload;
  };
  const std::string composite =
      "composite packages require native inference_metadata with pipeline.workflow; legacy genai_config pipeline "
      "synthesis has been removed";
  // model_extra precedes "decoder" and must end with ", "; the expected columns in the parse-error
  // payloads depend on this exact layout.
  auto doc = [](const std::string& model_extra, const std::string& decoder = "{}", const std::string& search = "{}") {
    return R"({"model": {)" + model_extra + R"("decoder": )" + decoder + R"(}, "search": )" + search + "}";
  };
  const std::string eos = R"("eos_token_id": 2, )";
  // The 128-level case nests 127 arrays inside the outer object; key/value head count 0,
  // context_length 0, max_length 0 and more than 65536 layers are refused as missing semantics,
  // and a pattern without %d over two layers names two tensors alike.
  const std::vector<Case> cases = {
      {"no model", R"({"search": {}})", Kind::ParseFailed, "missing field `model` at line 1 column 14"},
      {"decoder null", R"({"model": {"decoder": null}})", Kind::ParseFailed,
       "model.decoder: invalid type: null, expected struct GenAiDecoder at line 1 column 26"},
      {"inputs null", doc(eos, R"({"inputs": null})"), Kind::ParseFailed,
       "model.decoder.inputs: invalid type: null, expected struct DecoderInputs at line 1 column 56"},
      {"search null", R"({"model": {"decoder": {}}, "search": null})", Kind::ParseFailed,
       "search: invalid type: null, expected struct GenAiSearch at line 1 column 41"},
      {"top_k float", doc(eos, "{}", R"({"top_k": 50.0})"), Kind::ParseFailed,
       "search.top_k: invalid type: floating point `50.0`, expected usize at line 1 column 70"},
      {"max_length negative", doc(eos, "{}", R"({"max_length": -1})"), Kind::ParseFailed,
       "search.max_length: invalid value: integer `-1`, expected usize at line 1 column 73"},
      {"i64 above range", doc(R"("eos_token_id": 9223372036854775808, )"), Kind::ParseFailed,
       "model.eos_token_id: data did not match any variant of untagged enum EosTokenId at line 1 column 46"},
      {"eos string", doc(R"("eos_token_id": "2", )"), Kind::ParseFailed,
       "model.eos_token_id: data did not match any variant of untagged enum EosTokenId at line 1 column 30"},
      {"empty file", "", Kind::ParseFailed, "EOF while parsing a value at line 1 column 0"},
      {"trailing characters", std::string(kMinimal) + "x", Kind::ParseFailed, "trailing characters at line 1 column 70"},
      {"nesting 128", R"({"model": {"decoder": {}}, "x": )" + std::string(127, '[') + std::string(127, ']') + "}",
       Kind::ParseFailed, "recursion limit exceeded at line 1 column 159"},
      {"vision", doc(eos + R"("vision": {}, )"), Kind::MissingSemantics, composite},
      {"pipeline stage", doc(eos, R"({"pipeline": [{}]})"), Kind::MissingSemantics, composite},
      {"lstm without past", doc(eos, R"({"inputs": {"lstm_hidden_state": "h"}})"), Kind::MissingSemantics, composite},
      {"eos absent", doc(""), Kind::MissingSemantics,
       "an autoregressive package must declare at least one EOS token id in genai_config.json; inference metadata does "
       "not infer numeric token facts from tokenizer assets"},
      {"eos empty", doc(R"("eos_token_id": [], )"), Kind::MissingSemantics,
       "an autoregressive package must declare at least one EOS token id in genai_config.json; inference metadata does "
       "not infer numeric token facts from tokenizer assets"},
      {"eos negative", doc(R"("eos_token_id": [2, -1], )"), Kind::MissingSemantics,
       "genai_config.json declares invalid negative or out-of-range eos_token_id -1"},
      {"eos above u32", doc(R"("eos_token_id": 4294967296, )"), Kind::MissingSemantics,
       "genai_config.json declares invalid negative or out-of-range eos_token_id 4294967296"},
      {"pad negative", doc(eos + R"("pad_token_id": -1, )"), Kind::MissingSemantics,
       "genai_config.json declares invalid negative or out-of-range pad_token_id -1"},
      {"zero kv heads", doc(eos, R"({"num_key_value_heads": 0, "num_attention_heads": 4})"), Kind::MissingSemantics,
       "model.decoder.num_key_value_heads is 0; a decoder carries at least one key/value head"},
      {"f32 overflow", doc(eos, "{}", R"({"temperature": 1e39})"), Kind::ParseFailed,
       "search.temperature: invalid value: floating point `1e+39`, expected f32 at line 1 column 76"},
      {"context_length 0", doc(eos + R"("context_length": 0, )"), Kind::MissingSemantics,
       "model.context_length is 0; declare the number of tokens the model's context holds (at least 1)"},
      {"max_length 0", doc(eos, "{}", R"({"max_length": 0})"), Kind::MissingSemantics,
       "search.max_length is 0; declare the longest sequence a request may reach (at least 1), or leave the key "
       "out"},
      {"layer cap", doc(eos, R"({"num_hidden_layers": 65537})"), Kind::MissingSemantics,
       "model.decoder.num_hidden_layers is 65537, more than the 65536 layers a decoder may declare"},
      {"pattern without %d", doc(eos, R"({"num_hidden_layers": 2, "outputs": {"present_names": "present"}})"),
       Kind::MissingSemantics,
       "indexed tensor pattern 'present' gives the name 'present' to more than one tensor; write exactly one %d in "
       "each key/value name pattern"},
  };
  // Lossy mode shows these are refusals that dropping keys cannot get past.
  for (const auto& c : cases) {
    FakeAuthor author;
    auto r = import_text(c.text, true, author);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().payload(), c.payload) << c.name;
  }
  // 127 levels read.
  FakeAuthor author;
  // 126 arrays inside the outer object make 127 levels, one below the depth refused above, and
  // must import.
  EXPECT_TRUE(import_text(R"({"model": {"eos_token_id": 2, "decoder": {}}, "x": )" + std::string(126, '[') +
                              std::string(126, ']') + "}",
                          true, author));
}

// An author's refusal becomes a MissingSemantics error whose payload prefixes the author's text.
TEST(GenAiImport, AuthoringRefusalAndReadBack) {
  FakeAuthor author;
  author.refusal = "the decoder has no logits output";
  auto r = import_text(kMinimal, false, author);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::MissingSemantics);
  EXPECT_EQ(r.error().payload(),
            "this genai_config.json describes a decoder that cannot be stated as a workflow: the decoder has no logits "
            "output");
  // A default-constructed author, passed as {}, also gives MissingSemantics; the temporary TempDir
  // lives until the end of this statement, so the file exists while it is parsed.
  EXPECT_EQ(gc::parse_genai_config(TempDir().write(kMinimal), nullptr, false, {}).error().kind(), Kind::MissingSemantics);
}

// The patterns name layer 0 but the graph has layer 3 ports; a graph whose ports fit the patterns
// supplies the real names, and one with no fitting port is discarded in favour of expansion over
// num_hidden_layers.
TEST(GenAiImport, GraphDiscoveryUsedOrDiscarded) {
  const std::string text = R"({"model": {"eos_token_id": 2, "decoder": {"num_hidden_layers": 1,
      "inputs": {"past_key_names": "past_key_values.%d.key", "past_value_names": "past_key_values.%d.value"},
      "outputs": {"present_key_names": "present.%d.key", "present_value_names": "present.%d.value"}}}})";
  gc::GraphInterface g;
  g.inputs = {{"input_ids", "int64", {std::nullopt, -1}},
              {"past_key_values.3.key", "float16", {1, 2, -1, 4}},
              {"past_key_values.3.value", "float16", {1, 2, -1, 4}},
              {"past_key_values.ssm", "float32", {1, 8}},
              {"logits", "float16", {1}}};
  g.outputs = {{"logits", "float32", {1, std::nullopt, 16}},
               {"present.3.key", "float16", {1, 2, -1, 4}},
               {"present.3.value", "float16", {1, 2, -1, 4}},
               {"present.ssm", "float32", {1, 8}}};
  // Diagnostic events are captured for this scope, so the first import can be shown to warn
  // nothing and the second to warn exactly once.
  auto events = std::make_shared<vantro::diag::CapturingSubscriber>();
  vantro::diag::ScopedSubscriber scope(events);

  FakeAuthor used;
  ASSERT_TRUE(import_text(text, false, used, &g));
  const auto& call = used.calls.at(0);
  EXPECT_EQ(call.abi.kv_inputs, (std::vector<std::string>{"past_key_values.3.key", "past_key_values.3.value"}));
  // past_key_values.ssm and present.ssm match no key/value pattern and become one state pair,
  // initialised with zeros and replaced each step.
  ASSERT_TRUE(call.abi.state_pairs);
  ASSERT_EQ(call.abi.state_pairs->size(), 1u);
  EXPECT_EQ((*call.abi.state_pairs)[0].input, "past_key_values.ssm");
  EXPECT_EQ((*call.abi.state_pairs)[0].init, "zeros");
  EXPECT_EQ((*call.abi.state_pairs)[0].update, "replace");
  EXPECT_TRUE(events->events().empty());
  // Port contracts: every port by name, the output winning a shared name, negative sizes unknown.
  ASSERT_EQ(call.ports.size(), 8u);
  const auto& logits = call.ports.at("logits");
  EXPECT_EQ(logits.dtype, "float32");
  // Both a -1 size and an empty optional become AnyDim; only non-negative sizes stay fixed.
  EXPECT_EQ(logits.shape, (std::vector<md::TensorDimension>{std::uint64_t{1}, md::AnyDim{}, std::uint64_t{16}}));
  EXPECT_EQ(call.ports.at("input_ids").shape, (std::vector<md::TensorDimension>{md::AnyDim{}, md::AnyDim{}}));
  // The graph's logits port is given a request-aligned batch layout on axis 0.
  EXPECT_EQ(logits.batch_layout, md::BatchLayout(md::RequestAligned{0}));

  // The graph has no port fitting the patterns: expansion over num_hidden_layers, with a warning.
  gc::GraphInterface unrelated;
  unrelated.inputs = {{"ids", "int64", {}}};
  FakeAuthor discarded;
  ASSERT_TRUE(import_text(text, false, discarded, &unrelated));
  EXPECT_EQ(discarded.calls.at(0).abi.kv_inputs,
            (std::vector<std::string>{"past_key_values.0.key", "past_key_values.0.value"}));
  // The discarded graph contributes no state pairs either.
  EXPECT_FALSE(discarded.calls.at(0).abi.state_pairs);
  auto warned = events->matching("key/value port discovery failed");
  ASSERT_EQ(warned.size(), 1u);
  // The warning's detail field names what discovery failed to find.
  EXPECT_EQ(*warned[0].field("detail"), "at least one actual decoder key/value graph-port pair");
}

// import_genai_config returns an empty optional when the directory has no genai_config.json file,
// or only a directory of that name; parse_genai_config on a missing path is a ReadFailed error
// instead.
TEST(GenAiImport, LocatingTheFile) {
  FakeAuthor author;
  TempDir empty;
  auto none = gc::import_genai_config(empty.path(), nullptr, false, author.fn());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  TempDir with_dir;
  fs::create_directory(with_dir.path() / "genai_config.json");
  auto dir_entry = gc::import_genai_config(with_dir.path(), nullptr, false, author.fn());
  ASSERT_TRUE(dir_entry);
  EXPECT_FALSE(*dir_entry);

  TempDir present;
  present.write(kMinimal);
  auto found = gc::import_genai_config(present.path(), nullptr, false, author.fn());
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_TRUE(*found);

  auto missing_file = gc::parse_genai_config(empty.path() / "genai_config.json", nullptr, false, author.fn());
  ASSERT_FALSE(missing_file);
  EXPECT_EQ(missing_file.error().kind(), Kind::ReadFailed);

  // A failed check is an error, not "absent": a loop of links, and (for other users than root) no permission.
  TempDir looped;
  // A link pointing at itself makes the existence check fail with an error, which must surface as
  // ReadFailed rather than as no file.
  fs::create_symlink("genai_config.json", looped.path() / "genai_config.json");
  auto loop = gc::import_genai_config(looped.path(), nullptr, false, author.fn());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind(), Kind::ReadFailed);

  // Root bypasses permission bits, so the denied case would succeed and is skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "permission checks do not apply to root";
  TempDir locked;
  locked.write(kMinimal);
  // No permission on the directory makes even the existence check fail; TempDir's destructor
  // restores the owner rights before removal.
  fs::permissions(locked.path(), fs::perms::none);
  auto denied = gc::import_genai_config(locked.path(), nullptr, false, author.fn());
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), Kind::ReadFailed);
  EXPECT_NE(denied.error().payload().find("Permission denied"), std::string::npos) << denied.error().payload();
}

// Each fixture imports strictly with no dropped keys and gives group_query_attention; value_or
// treats unset key/value inputs as an empty list, which tiny-nokv expects.
TEST(GenAiImport, FixtureDirectoriesImportStrictly) {
  struct Case {
    const char* dir;
    std::vector<std::string> kv_inputs;
  };
  const Case cases[] = {
      {"tiny-nokv", {}},
      {"tiny-kv", {"past_key_values.0.key", "past_key_values.0.value", "past_key_values.1.key", "past_key_values.1.value"}},
  };
  for (const auto& c : cases) {
    FakeAuthor author;
    auto r = gc::import_genai_config(fs::path(VANTRO_FIXTURES_DIR) / c.dir, nullptr, false, author.fn());
    ASSERT_TRUE(r) << c.dir << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.dir;
    EXPECT_TRUE((*r)->dropped_keys.empty()) << c.dir;
    EXPECT_EQ(author.calls.at(0).abi.kv_inputs.value_or(std::vector<std::string>{}), c.kv_inputs) << c.dir;
    EXPECT_EQ((*r)->metadata.model->attention->type, "group_query_attention") << c.dir;
  }
}
