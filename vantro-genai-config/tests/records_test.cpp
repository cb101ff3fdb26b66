// Reading genai_config.json into its typed records: the forms read and the exact refusals.
#include <gtest/gtest.h>

#include <string>

#include "vantro/genai_config/import.hpp"

namespace gc = vantro::genai_config;

namespace {

// Returns "read" when the text is accepted, so a case accepted by mistake shows that word against
// the expected error.
std::string refusal(const std::string& text) {
  auto r = gc::read_genai_config(text);
  return r ? std::string("read") : r.error();
}

// A document whose model holds `model_extra` beside an empty decoder.
std::string model_with(const std::string& model_extra, const std::string& root_extra = "") {
  // Builds {"model": {"decoder": {}, EXTRA}ROOT}, adding the comma only when EXTRA is non-empty.
  // Expected error columns rely on this exact text. For "search null" it gives {"model":
  // {"decoder": {}}, "search": null}, and column 41 is the last letter of null.
  std::string sep = model_extra.empty() ? "" : ", ";
  return R"({"model": {"decoder": {})" + sep + model_extra + "}" + root_extra + "}";
}

}  // namespace

// Each refusal names the dotted path to the bad value, with [n] for list positions, and the line
// and column where reading stopped. Keys are case-sensitive, and a repeated field is refused even
// after null. eos_token_id takes only an integer or a list of integers. A malformed value under an
// unknown key is still refused.
TEST(GenAiRecords, Refusals) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The list cases read records by position. An empty root list and a short model list fail on
  // their length, and a speech or joiner list with one value too many fails as trailing
  // characters.
  const Case cases[] = {
      {"no model", R"({"search": {}})", "missing field `model` at line 1 column 14"},
      {"capitalised model key", R"({"Model": {"decoder": {}}})", "missing field `model` at line 1 column 26"},
      {"no decoder", R"({"model": {}})", "model: missing field `decoder` at line 1 column 12"},
      {"model null", R"({"model": null})", "model: invalid type: null, expected struct GenAiModel at line 1 column 14"},
      {"decoder null", R"({"model": {"decoder": null}})",
       "model.decoder: invalid type: null, expected struct GenAiDecoder at line 1 column 26"},
      {"search null", model_with("", R"(, "search": null)"),
       "search: invalid type: null, expected struct GenAiSearch at line 1 column 41"},
      {"inputs null", R"({"model": {"decoder": {"inputs": null}}})",
       "model.decoder.inputs: invalid type: null, expected struct DecoderInputs at line 1 column 37"},
      {"root scalar", "3", "invalid type: integer `3`, expected struct GenAiConfig at line 1 column 1"},
      {"top_k float", model_with("", R"(, "search": {"top_k": 50.0}})"),
       "search.top_k: invalid type: floating point `50.0`, expected usize at line 1 column 51"},
      {"max_length negative", model_with("", R"(, "search": {"max_length": -1}})"),
       "search.max_length: invalid value: integer `-1`, expected usize at line 1 column 54"},
      {"i64 above range", model_with(R"("bos_token_id": 9223372036854775808)"),
       "model.bos_token_id: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 61"},
      {"i64 fraction", model_with(R"("pad_token_id": 1.5)"),
       "model.pad_token_id: invalid type: floating point `1.5`, expected i64 at line 1 column 45"},
      {"bool as string", model_with("", R"(, "search": {"do_sample": "yes"}})"),
       "search.do_sample: invalid type: string \"yes\", expected a boolean at line 1 column 56"},
      {"name as number", R"({"model": {"decoder": {"filename": 3}}})",
       "model.decoder.filename: invalid type: integer `3`, expected a string at line 1 column 36"},
      {"eos as string", model_with(R"("eos_token_id": "2")"),
       "model.eos_token_id: data did not match any variant of untagged enum EosTokenId at line 1 column 46"},
      {"eos float", model_with(R"("eos_token_id": 2.0)"),
       "model.eos_token_id: data did not match any variant of untagged enum EosTokenId at line 1 column 46"},
      {"eos list of strings", model_with(R"("eos_token_id": [1, "2"])"),
       "model.eos_token_id: data did not match any variant of untagged enum EosTokenId at line 1 column 51"},
      {"eos nested list", model_with(R"("eos_token_id": [[2]])"),
       "model.eos_token_id: data did not match any variant of untagged enum EosTokenId at line 1 column 48"},
      {"eos above i64", model_with(R"("eos_token_id": 9223372036854775808)"),
       "model.eos_token_id: data did not match any variant of untagged enum EosTokenId at line 1 column 62"},
      {"duplicate after null", model_with("", R"(, "search": {"do_sample": null, "do_sample": true}})"),
       "search: duplicate field `do_sample` at line 1 column 68"},
      {"pipeline null", R"({"model": {"decoder": {"pipeline": null}}})",
       "model.decoder.pipeline: invalid type: null, expected a sequence at line 1 column 39"},
      {"pipeline element array", R"({"model": {"decoder": {"pipeline": [[]]}}})",
       "model.decoder.pipeline[0]: invalid type: sequence, expected a map at line 1 column 36"},
      {"stage null", R"({"model": {"decoder": {"pipeline": [{"s": null}]}}})",
       "model.decoder.pipeline[0].s: invalid type: null, expected struct PipelineStageModel at line 1 column 46"},
      {"stage inputs null", R"({"model": {"decoder": {"pipeline": [{"s": {"inputs": null}}]}}})",
       "model.decoder.pipeline[0].s.inputs: invalid type: null, expected a sequence at line 1 column 57"},
      {"stage output null element", R"({"model": {"decoder": {"pipeline": [{"s": {"outputs": [null]}}]}}})",
       "model.decoder.pipeline[0].s.outputs[0]: invalid type: null, expected a string at line 1 column 59"},
      {"vision inputs null", model_with(R"("vision": {"inputs": null})"),
       "model.vision.inputs: invalid type: null, expected struct VisionInputs at line 1 column 51"},
      {"encoder scalar", model_with(R"("encoder": 1)"),
       "model.encoder: invalid type: integer `1`, expected struct GenAiEncoder at line 1 column 38"},
      {"patch size fraction", model_with(R"("vision": {"patch_size": 14.5})"),
       "model.vision.patch_size: invalid type: floating point `14.5`, expected usize at line 1 column 55"},
      {"empty root list", "[]", "invalid length 0, expected struct GenAiConfig with 2 elements at line 1 column 2"},
      {"short model list", R"({"model": ["t", 1]})",
       "model: invalid length 11, expected struct GenAiModel with 18 elements at line 1 column 18"},
      {"speech list too long", model_with(R"("speech": [null, {}, {}, 1])"), "model.speech: trailing characters at line 1 column 52"},
      {"joiner list too long", model_with(R"("joiner": ["j", {}, {}, 1])"), "model.joiner: trailing characters at line 1 column 51"},
      {"malformed unknown value", model_with(R"("kv_cache": [1,])"), "model.kv_cache: trailing comma at line 1 column 42"},
      {"empty file", "", "EOF while parsing a value at line 1 column 0"},
      {"trailing value", model_with("") + " {}", "trailing characters at line 1 column 28"},
  };
  // The text is printed beside the case name so a failing column can be counted against it.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.error) << c.name << ": " << c.text;
}

// An unknown root key and a repeated unknown key (kv_cache) are accepted, unlike a repeated known
// field. null leaves encoder absent, while an empty vad object gives a record with no filename.
TEST(GenAiRecords, ValuesAsWritten) {
  auto r = gc::read_genai_config(R"({
    "Extra": 1,
    "model": {"eos_token_id": [2, 32000, 2], "bos_token_id": -1, "encoder": null, "vad": {},
              "kv_cache": {"x": 1}, "kv_cache": 2,
              "decoder": {"num_hidden_layers": 0, "inputs": {}, "past_key_names": "k",
                          "pipeline": [{"z": {"filename": "z.onnx"}, "a": ["a.onnx", ["x"]], "a": {"inputs": ["y", "y"]}}]}},
    "search": {"temperature": 1, "top_p": 3.4028235e38, "max_length": 18446744073709551615}
  })");
  ASSERT_TRUE(r) << r.error();
  // The list keeps its order and its repeated 2.
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(*r->model.eos_token_id), (std::vector<std::int64_t>{2, 32000, 2}));
  EXPECT_EQ(r->model.bos_token_id, -1);
  EXPECT_FALSE(r->model.encoder);
  ASSERT_TRUE(r->model.vad);
  EXPECT_FALSE(r->model.vad->filename);
  // Zero layers is accepted by the reader.
  EXPECT_EQ(r->model.decoder.num_hidden_layers, 0u);
  EXPECT_FALSE(r->model.decoder.inputs.past_key_names);  // at the decoder level it is an unknown key
  ASSERT_EQ(r->model.decoder.pipeline.size(), 1u);
  const auto& stages = r->model.decoder.pipeline[0];
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages.begin()->first, "a");  // sorted by name; the later "a" replaces the earlier
  EXPECT_FALSE(stages.at("a").filename);
  // Repeated input names are kept as written.
  EXPECT_EQ(stages.at("a").inputs, (std::vector<std::string>{"y", "y"}));
  EXPECT_EQ(stages.at("z").filename, "z.onnx");
  // The integer 1 is read into the float field.
  EXPECT_EQ(r->search.temperature, 1.0f);
  EXPECT_EQ(*r->search.top_p, std::numeric_limits<float>::max());  // beyond it, the reader refuses
  // max_length holds values up to UINT64_MAX.
  EXPECT_EQ(r->search.max_length, UINT64_MAX);
  // An absent field stays empty rather than becoming false.
  EXPECT_FALSE(r->search.do_sample);
}

// A scalar, a list (empty included) and a negative id are all accepted, and null leaves the field
// absent.
TEST(GenAiRecords, EosForms) {
  struct Case {
    const char* value;
    std::optional<gc::EosTokenId> expected;
  };
  const Case cases[] = {
      {"2", gc::EosTokenId(std::int64_t{2})},
      {"[2, 32000]", gc::EosTokenId(std::vector<std::int64_t>{2, 32000})},
      {"[]", gc::EosTokenId(std::vector<std::int64_t>{})},
      {"-7", gc::EosTokenId(std::int64_t{-7})},
      {"null", std::nullopt},
  };
  // Each value is placed as model.eos_token_id beside an empty decoder.
  for (const auto& c : cases) {
    auto r = gc::read_genai_config(model_with(std::string(R"("eos_token_id": )") + c.value));
    ASSERT_TRUE(r) << c.value << ": " << r.error();
    EXPECT_EQ(r->model.eos_token_id, c.expected) << c.value;
  }
}

TEST(GenAiRecords, ListForms) {
  // The root as [model]; the model reaching its decoder at the twelfth value; a joiner with a file name alone.
  auto r = gc::read_genai_config(
      R"([[null, 64, null, null, null, [2], null, null, null, null, null, ["d.onnx", 4], null, null, null, null, ["j.onnx"]]])");
  ASSERT_TRUE(r) << r.error();
  // Index 1 of the model list fills context_length, and the decoder list at index 11 gives the
  // filename, then head_size.
  EXPECT_EQ(r->model.context_length, 64u);
  EXPECT_EQ(r->model.decoder.filename, "d.onnx");
  EXPECT_EQ(r->model.decoder.head_size, 4u);
  // The joiner list at index 16 holds only a filename and is still accepted.
  ASSERT_TRUE(r->model.joiner);
  EXPECT_EQ(r->model.joiner->filename, "j.onnx");
  // With the root list holding only the model, search stays empty.
  EXPECT_FALSE(r->search.max_length);

  // A stage can also be written as a list: filename first, then inputs. Left-out outputs read as
  // an empty list.
  auto stage = gc::read_genai_config(R"({"model": {"decoder": {"pipeline": [{"s": ["s.onnx", ["a"]]}]}}})");
  ASSERT_TRUE(stage) << stage.error();
  EXPECT_EQ(stage->model.decoder.pipeline[0].at("s").inputs, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(stage->model.decoder.pipeline[0].at("s").outputs.empty());
}
