// The schema's edge cases with their exact texts and positions, kept as data.
#include <gtest/gtest.h>

#include "test_support.hpp"

using namespace vantro::metadata;
using metadata_test::json_error;
using metadata_test::yaml_error;

namespace {

// One document to read, as YAML or JSON, and the exact error string expected for it.
struct Case {
  bool yaml;
  const char* text;
  const char* expected;  // "(read)" when the document reads
};


// Takes the array by reference so its length is deduced. Every case runs rather than stopping at
// the first failure, and each failure shows its format and text.
template <std::size_t N>
void check_all(const Case (&cases)[N]) {
  for (const auto& c : cases) {
    // The returned string is compared whole, so path prefix, message and position must all match.
    std::string got = c.yaml ? yaml_error<InferenceMetadata>(c.text) : json_error<InferenceMetadata>(c.text);
    EXPECT_EQ(got, c.expected) << (c.yaml ? "YAML: " : "JSON: ") << c.text;
  }
}

}  // namespace

TEST(EdgeCases, Root) {
  // The root reads from an empty YAML document, an empty object or an empty array, so every root
  // field may be absent. The array form takes fields in declaration order; the unknown-field
  // message lists 11 fields, so a twelfth element is refused as trailing characters. A null model
  // reads in both formats, but a null profiles reads only as an empty YAML value, and the
  // duplicate YAML field has no position.
  const Case cases[] = {
      {true, "", "(read)"},
      {false, "{}", "(read)"},
      {false, "[]", "(read)"},
      {false, R"(["1.0"])", "(read)"},
      {false, "[null, null, null, null, null, null, null, null, null, {}, null, 1]",
       "trailing characters at line 1 column 66"},
      {true, "model: ~\n", "(read)"},
      {true, "model:\n", "(read)"},
      {true, "model: Null\n", "(read)"},
      {false, R"({"model": null})", "(read)"},
      {true, "profiles: ~\n", "profiles: profiles: invalid type: unit value, expected a map at line 1 column 11"},
      {true, "profiles:\n", "(read)"},
      {false, R"({"profiles": null})", "profiles: invalid type: null, expected a map at line 1 column 17"},
      {true, "schema_version: 1.0\nmodels: {}\n",
       "models: unknown field `models`, expected one of `schema_version`, `model`, `quantization`, `pipeline`, "
       "`adapters`, `hardware_requirements`, `preprocessing`, `package`, `generation`, `profiles`, `speculative` at "
       "line 2 column 1"},
      {false, R"({"model": {}, "model": {}})", "duplicate field `model` at line 1 column 21"},
      {true, "model: {}\nmodel: {}\n", "duplicate field `model`"},
      {true, "- 1.0\n", "invalid type: sequence, expected struct InferenceMetadata"},
      {true, "~\n", "invalid type: unit value, expected struct InferenceMetadata"},
  };
  check_all(cases);
  // An unquoted version is its text; two profiles of one name keep the second.
  auto m = vantro::document::read_yaml<InferenceMetadata>(
      "schema_version: 1.5\nprofiles:\n  p: {kind: a, version: '1'}\n  p: {kind: b, version: '2'}\n");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->schema_version, "1.5");
  // Duplicate keys inside a map keep the last one, whereas a duplicate struct field such as model
  // is refused above.
  EXPECT_EQ(m->profiles.at("p").kind, "b");
}

TEST(EdgeCases, DeepFailuresCarryTheirPath) {
  const Case cases[] = {
      // Below the root the YAML reader writes its own path after the document's.
      {true, "schema_version: '1.0'\nmodel:\n  max_sequence_length: -1\n",
       "model.max_sequence_length: model.max_sequence_length: invalid value: integer `-1`, expected usize at line 3 "
       "column 24"},
      {false, R"({"model": {"max_sequence_length": -1}})",
       "model.max_sequence_length: invalid value: integer `-1`, expected usize at line 1 column 36"},
      {true,
       "pipeline:\n  workflow:\n    manifest: {}\n    components:\n      decoder:\n        implementation: {kind: onnx, "
       "artifact: d.onnx}\n        ports:\n          inputs:\n            input_ids: {dtype: int64, shape: [batch, "
       "-1]}\n    steps: []\n",
       "pipeline.workflow.components.decoder.ports.inputs.input_ids.shape[1]: "
       "pipeline.workflow.components.decoder.ports.inputs.input_ids.shape[1]: tensor dimensions must be non-negative "
       "at line 9 column 54"},
      {false,
       R"({"pipeline": {"workflow": {"manifest": {}, "components": {"d": {"implementation": {"kind": "onnx", "artifact": "x"},
           "ports": {"outputs": {"y": {"dtype": "f", "shape": [""]}}}}}, "steps": []}}})",
       "pipeline.workflow.components.d.ports.outputs.y.shape[0]: tensor symbols must not be empty at line 2 column 66"},
      {false, R"({"pipeline": {"workflow": {"manifest": {}, "components": {}, "steps": [{"kind": "loop", "steps": []}]}}})",
       "pipeline.workflow.steps[0]: missing field `continue_when` at line 1 column 101"},
      {true, "pipeline:\n  workflow:\n    manifest: {}\n    components: {}\n    steps:\n      - kind: emit\n        "
             "output: o\n        mode: append\n        axis: -2\n",
       "pipeline.workflow.steps[0]: pipeline.workflow.steps[0]: invalid value: integer `-2`, expected usize at line 6 "
       "column 9"},
      {true, "pipeline:\n  workflow:\n    manifest: {}\n    components: {}\n    steps: [{kind: jump}]\n",
       "pipeline.workflow.steps[0].kind: pipeline.workflow.steps[0].kind: unknown variant `jump`, expected one of "
       "`sequence`, `invoke`, `loop`, `branch`, `emit` at line 5 column 20"},
      {true,
       "pipeline:\n  workflow:\n    manifest: {}\n    components: {}\n    steps: []\n    state:\n      c:\n        "
       "contract: {dtype: bool, shape: []}\n        scope: session\n        initializer: i\n        recurrence: "
       "{kind: invariant}\n        session: {ttl_seconds: -5}\n",
       "pipeline.workflow.state.c.session.ttl_seconds: pipeline.workflow.state.c.session.ttl_seconds: invalid value: "
       "integer `-5`, expected u64 at line 12 column 32"},
  };
  check_all(cases);
}

// Values that can take several forms are tried against each. A value matching none reports the
// enum's name, while a dimension with a recognised form but a bad value gets its own message.
TEST(EdgeCases, UntaggedValues) {
  struct Value {
    const char* written;
    const char* expected;
  };
  // Tensor dimensions, in a YAML document.
  const Value dims[] = {
      {"0", "(read)"},
      {"Any", "(read)"},
      {"any", "(read)"},
      {"-1", "tensor dimensions must be non-negative"},
      {"''", "tensor symbols must not be empty"},
      {"2.0", "data did not match any variant of untagged enum Representation"},
      {"true", "data did not match any variant of untagged enum Representation"},
      {"9223372036854775808", "data did not match any variant of untagged enum Representation"},
  };
  for (const auto& d : dims) {
    std::string got = yaml_error<TensorContract>(std::string("dtype: f\nshape: [") + d.written + "]\n");
    std::string want = d.expected;
    if (want != "(read)") want = "shape[0]: shape[0]: " + want + " at line 2 column 9";
    EXPECT_EQ(got, want) << d.written;
  }
  // Scalar parameters: an unsigned integer above the signed range is refused, not made a float.
  EXPECT_EQ(json_error<ComponentContract>(R"({"id": "a", "version": "1", "parameters": {"p": 18446744073709551615}})"),
            "parameters.p: data did not match any variant of untagged enum ScalarValue at line 1 column 69");
  // Null is not a scalar parameter either.
  EXPECT_EQ(json_error<ComponentContract>(R"({"id": "a", "version": "1", "parameters": {"p": null}})"),
            "parameters.p: data did not match any variant of untagged enum ScalarValue at line 1 column 53");
  // Literal defaults: a nested list is no list of scalars.
  EXPECT_EQ(yaml_error<WorkflowInput>("contract: {dtype: f, shape: []}\nrole: {kind: opaque}\nsource: {kind: "
                                      "literal}\ndefault: [1, [2]]\n"),
            "default: default: data did not match any variant of untagged enum LiteralValue at line 4 column 10");
  // Vision sizes.
  EXPECT_EQ(yaml_error<VisionTransform>("op: resize\nsize: {width: 640}\n"),
            "size: size: data did not match any variant of untagged enum VisionSizeSpec at line 2 column 7");
  EXPECT_EQ(yaml_error<VisionTransform>("op: resize\nsize: 4294967296\n"),
            "size: size: data did not match any variant of untagged enum VisionSizeSpec at line 2 column 7");
  EXPECT_EQ(yaml_error<VisionTransform>("op: resize\nsize: [640, 480]\n"),
            "size: size: data did not match any variant of untagged enum VisionSizeSpec at line 2 column 7");
}

// Field and variant names match exactly, case included, and each refusal names the accepted
// spellings. Several YAML refusals here carry no position.
TEST(EdgeCases, KeysAndValuesOfRecordsAndBodies) {
  EXPECT_EQ(yaml_error<TokenFacts>("pad_token: 1\n"),
            "pad_token: unknown field `pad_token`, expected one of `pad_token_id`, `bos_token_id`, `eos_token_id`, "
            "`sep_token_id`, `decoder_start_token_id`, `image_token_id`, `video_token_id`, `audio_token_id`, "
            "`vision_start_token_id`");
  EXPECT_EQ(yaml_error<TensorContract>("Dtype: f\n"),
            "Dtype: unknown field `Dtype`, expected one of `dtype`, `shape`, `optional`, `batch_layout`, `padding`");
  EXPECT_EQ(json_error<PoolingSpec>(R"({"kind": "Mean", "axis": 1})"),
            "kind: unknown variant `Mean`, expected one of `mean`, `max`, `cls`, `last_token` at line 1 column 15");
  EXPECT_EQ(json_error<MtpSharedWeights>(R"({"head": 1})"),
            "head: unknown field `head`, expected `embedding` or `lm_head` at line 1 column 7");
  EXPECT_EQ(yaml_error<SpeculativeAcceptedPath>("{kind: runtime, bindings: x}"),
            "unknown field `bindings`, expected `binding`");
  // Generation defaults skip unknown keys, spelt however.
  auto g = vantro::document::read_yaml<GenerationDefaults>("top_k: 3\nTop_k: 4\ntopk: 5\n");
  ASSERT_TRUE(g);
  // Only the exactly spelt top_k is taken; Top_k and topk are dropped.
  EXPECT_EQ(g->top_k, 3u);
  // Buffered bodies take a YAML integer key by position.
  EXPECT_TRUE(vantro::document::read_yaml<DFlashFeatureCombination>("{kind: concatenate, 0: 2}"));
  // The concatenate body has one field, so only index 0 (axis) exists.
  EXPECT_EQ(yaml_error<DFlashFeatureCombination>("{kind: concatenate, 1: 2}"),
            "invalid value: integer `1`, expected field index 0 <= i < 1");
  EXPECT_EQ(yaml_error<DFlashFeatureCombination>("{kind: concatenate, -1: 2}"),
            "invalid type: integer `-1`, expected field identifier");
  // In JSON a quoted 0 is a field name, not a position, and no field has that name.
  EXPECT_EQ(json_error<DFlashFeatureCombination>(R"({"kind": "concatenate", "0": 2})"),
            "unknown field `0`, expected `axis` at line 1 column 31");
  // Empty bodies refuse every key; unit variants drop them.
  EXPECT_EQ(yaml_error<StateUpdateWire>("{kind: append, x: 1}"), "unknown field `x`, there are no fields");
  EXPECT_TRUE(vantro::document::read_yaml<ShapeRecurrence>("{kind: invariant, x: 1}"));
  // Only the two named ratio variants are accepted.
  EXPECT_EQ(yaml_error<StateGroupProperties>("{kind: compressed_attention, ratio: ratio8, record_format: f32}"),
            "unknown variant `ratio8`, expected `ratio4` or `ratio128`");
  // The one-key object form of a string enum in JSON.
  EXPECT_TRUE(vantro::document::read_json<StateGroupContract>(R"({"kind": {"recurrent": null}, "layout": "x"})"));
  // A plain enumeration given a YAML mapping.
  EXPECT_EQ(yaml_error<StateGroupContract>("kind: {recurrent: ~}\nlayout: x\n"),
            "kind: kind: invalid type: map, expected a YAML tag starting with '!' at line 1 column 7");
  // The YAML tag form is the accepted spelling of the enum value that the mapping form above could
  // not give.
  EXPECT_TRUE(vantro::document::read_yaml<StateGroupContract>("kind: !recurrent\nlayout: x\n"));
}

// Structs also read from arrays in field order, and a wrong length reports the struct's field
// count. The reported length can exceed the elements written: one element gives 2 for
// AdapterServiceContract and four give 9 for SpeculativeContract.
TEST(EdgeCases, ArrayForms) {
  EXPECT_EQ(json_error<AdapterServiceContract>(R"([{"targets": []}])"),
            "invalid length 2, expected struct AdapterServiceContract with 8 elements at line 1 column 17");
  EXPECT_EQ(json_error<SpeculativeContract>(R"(["a", "1", "p", "t"])"),
            "invalid length 9, expected struct SpeculativeContract with 14 elements at line 1 column 20");
  EXPECT_EQ(json_error<HardwareRequirements>("[1, null, null, 2, true]"),
            "invalid length 5, expected struct HardwareRequirements with 6 elements at line 1 column 24");
  EXPECT_EQ(json_error<ModelCapabilities>("[null, 1, null]"),
            "invalid length 3, expected struct ModelCapabilities with 6 elements at line 1 column 15");
  EXPECT_EQ(json_error<AttentionConfig>(R"(["gqa", 1, 2, 3, 4, 5, null])"),
            "invalid length 7, expected struct AttentionConfig with 8 elements at line 1 column 28");
  EXPECT_EQ(json_error<ServingServiceContract>(R"(["a"])"),
            "invalid length 1, expected struct ServingServiceContract with 4 elements at line 1 column 5");
  EXPECT_EQ(json_error<StateGroupContract>(R"(["recurrent", null])"),
            "invalid length 3, expected struct StateGroupContract with 12 elements at line 1 column 19");
  EXPECT_EQ(json_error<WorkflowCarry>(R"(["c"])"),
            "invalid length 2, expected struct WorkflowCarry with 3 elements at line 1 column 5");
  EXPECT_EQ(json_error<DFlashSelectorContract>(R"(["a", "b"])"),
            "invalid length 3, expected struct DFlashSelectorContract with 5 elements at line 1 column 10");
  EXPECT_EQ(json_error<TaskProfile>(R"(["embedding"])"),
            "invalid length 1, expected struct TaskProfile with 7 elements at line 1 column 13");
  EXPECT_EQ(json_error<SessionContinuation>(R"(["prompt_prefix", "p"])"),
            "invalid length 1, expected struct variant SessionContinuation::PromptPrefix with 2 elements at line 1 "
            "column 22");
  // These arrays read, the empty one and those ending in null included.
  EXPECT_TRUE(vantro::document::read_json<SessionLeaseContract>("[]"));
  EXPECT_TRUE(vantro::document::read_json<ShardingContract>("[{}, [], null]"));
  EXPECT_TRUE(vantro::document::read_json<AdapterWeightArtifact>(R"(["a", "b", null, "baked"])"));
  EXPECT_TRUE(vantro::document::read_json<MoERouterSpec>(R"(["s", "m", true, 1])"));
}

// Each number is checked against its own field's width, and one past that width's range is
// refused.
TEST(EdgeCases, NumbersOfTheirOwnWidth) {
  // The seventh block element, index [6], is unsigned 32-bit, and 4294967296 is 2^32.
  EXPECT_EQ(json_error<DFlashBlockLayout>(R"(["a", "b", "c", "d", 0, 1, 4294967296])"),
            "[6]: invalid value: integer `4294967296`, expected u32 at line 1 column 37");
  // 65536 is 2^16, one past the 16-bit channel count.
  EXPECT_EQ(json_error<MediaOutputContract>(R"({"container": "raw", "encoding": "pcm_s16_le", "channels": 65536})"),
            "channels: invalid value: integer `65536`, expected u16 at line 1 column 64");
  // 2147483648 is 2^31, one past the signed 32-bit range.
  EXPECT_EQ(yaml_error<QuantizationOverride>("layers: [2147483648]\nprecision: p\n"),
            "layers[0]: layers[0]: invalid value: integer `2147483648`, expected i32 at line 1 column 10");
  // A scale beyond the 32-bit float range is refused, not held as an infinity.
  EXPECT_EQ(json_error<TokenEmbeddingSource>(R"({"component": "c", "table": "t", "scale": 1e39})"),
            "scale: invalid value: floating point `1e+39`, expected f32 at line 1 column 46");
  // YAML writes the refused float in full decimal, where JSON writes 1e+39.
  EXPECT_EQ(yaml_error<TokenEmbeddingSource>("component: c\ntable: t\nscale: -1e39\n"),
            "scale: scale: invalid value: floating point `-1000000000000000000000000000000000000000.0`, expected f32 at line 3 column 8");
  // In the positional form the integer 2 reads as the float scale 2.0.
  auto s = vantro::document::read_json<TokenEmbeddingSource>(R"(["c", "t", 2])");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->scale, 2.0f);
}

TEST(EdgeCases, WorkflowRecords) {
  // A component needs only its implementation. Equality with a component built from
  // BindingImplementation alone shows the other fields take their defaults.
  auto binding = vantro::document::read_yaml<WorkflowComponent>("implementation: {kind: binding}\n");
  ASSERT_TRUE(binding);
  EXPECT_EQ(*binding, WorkflowComponent{BindingImplementation{}});
  // The one-element array form yields the same component.
  auto from_array = vantro::document::read_json<WorkflowComponent>(R"([{"kind": "binding"}])");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, *binding);
  struct Case {
    bool yaml;
    const char* text;
    const char* expected;
  };
  // Components refuse an empty array, an upper-case kind, a repeated contract even when the first
  // was null, a null implementation, the misspelt effect, and an empty document with no
  // implementation.
  const Case components[] = {
      {false, "[]", "invalid length 0, expected struct WorkflowComponent with 8 elements at line 1 column 2"},
      {true, "implementation: {kind: ONNX, artifact: a}\n",
       "implementation.kind: implementation.kind: unknown variant `ONNX`, expected one of `onnx`, `adapter`, "
       "`binding` at line 1 column 24"},
      {true, "implementation: {kind: binding}\ncontract: ~\ncontract: {id: a, version: '1'}\n",
       "duplicate field `contract`"},
      {true, "implementation: ~\n",
       "implementation: implementation: invalid type: unit value, expected internally tagged enum "
       "ComponentImplementation at line 1 column 17"},
      {true, "implementation: {kind: binding}\neffect: []\n",
       "effect: unknown field `effect`, expected one of `implementation`, `ports`, `contract`, "
       "`application_overridable`, `effects`, `row_scope`, `cache_affects_state`, `batch_capacity` at line 2 column 1"},
      {true, "", "missing field `implementation`"},
  };
  for (const auto& c : components) {
    std::string got = c.yaml ? yaml_error<WorkflowComponent>(c.text) : json_error<WorkflowComponent>(c.text);
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // For serving, the path reaches state_service.cache while the message itself names
  // state_service. A missing done and a two-element array are also refused.
  const Case serving[] = {
      {true, "active: a\ndone: d\nstate_service: {groups: {}, cache: 1}\n",
       "state_service.cache: state_service: unknown field `cache`, expected `groups` at line 3 column 29"},
      {true, "active: a\n", "missing field `done`"},
      {false, R"(["a", "d"])", "invalid length 3, expected struct ServingServiceContract with 4 elements at line 1 "
                               "column 10"},
  };
  for (const auto& c : serving) {
    std::string got = c.yaml ? yaml_error<ServingServiceContract>(c.text) : json_error<ServingServiceContract>(c.text);
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // State groups report a missing kind before a missing layout. update must be a tagged mapping,
  // not a bare string, and the checkpoint and properties bodies need version and kind.
  const Case groups[] = {
      {true, "sequence_axis: 1\n", "missing field `kind`"},
      {true, "kind: recurrent\n", "missing field `layout`"},
      {true, "kind: recurrent\nlayout: x\naliasing: optional\n",
       "aliasing: aliasing: unknown variant `optional`, expected one of `permitted`, `required`, `forbidden` at line 3 "
       "column 11"},
      {true, "kind: recurrent\nlayout: x\nupdate: append\n",
       "update: update: invalid type: string \"append\", expected internally tagged enum StateUpdateWire at line 3 "
       "column 9"},
      {true, "kind: recurrent\nlayout: x\ncheckpoint: {adapter: a}\n",
       "checkpoint: checkpoint: missing field `version` at line 3 column 13"},
      {true, "kind: recurrent\nlayout: x\nproperties: {ratio: ratio4, record_format: f32}\n",
       "properties: properties: missing field `kind` at line 3 column 13"},
      {false, R"(["full_attention"])",
       "invalid length 3, expected struct StateGroupContract with 12 elements at line 1 column 18"},
  };
  for (const auto& c : groups) {
    std::string got = c.yaml ? yaml_error<StateGroupContract>(c.text) : json_error<StateGroupContract>(c.text);
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // A continuation body needs a kind, and prompt_prefix is the only one.
  EXPECT_EQ(yaml_error<SessionLeaseContract>("continuation: {prompt_input: p, tokens_output: t}\n"),
            "continuation: continuation: missing field `kind` at line 1 column 15");
  EXPECT_EQ(yaml_error<SessionLeaseContract>("continuation: {kind: prefix}\n"),
            "continuation.kind: continuation.kind: unknown variant `prefix`, expected `prompt_prefix` at line 1 column "
            "22");
}

// A null recurrent list is refused, but null optional fields read. Inside tagged bodies, duplicate
// and misspelt keys and wrong array lengths are refused. The positional chained form reads with
// three elements but not with eight.
TEST(EdgeCases, SpeculativeBodiesInJson) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Proposal executions, read alone from JSON text (their bodies from the buffered value).
  const Case executions[] = {
      {R"({"kind": "mtp", "state": {"kind": "accepted_prefix"}})", "missing field `target_hidden`"},
      {R"({"kind": "chained", "token_embedding_input": "e", "logits_output": "l", "recurrent": null})",
       "invalid type: null, expected a sequence"},
      {R"({"kind": "chained", "token_embedding_input": "e", "logits_output": "l", "folded_carry_output": null,
           "folded_carry_seed": null, "token_embedding": null})",
       "(read)"},
      {R"({"kind": "chained"})", "missing field `token_embedding_input`"},
      {R"({"kind": "candidate_tree", "candidate_tokens": "c", "topology": {"kind": "parent_indices", "output": "a",
           "output": "b"}})",
       "duplicate field `output`"},
      {R"({"kind": "candidate_tree", "candidate_tokens": "c", "topology": {"kind": "parent_indices", "Output": "a"}})",
       "unknown field `Output`, expected `output`"},
      {R"({"kind": "candidate_tree", "candidate_tokens": "c", "topology": ["parent_indices"]})",
       "invalid length 0, expected struct variant CandidateTreeTopology::ParentIndices with 1 element"},
      {R"({"kind": "candidate_tree", "candidate_tokens": "c", "topology": ["parent_indices", "a", "b"]})",
       "invalid length 2, expected 1 element in sequence"},
      {R"(["chained", "e", "l"])", "(read)"},
      {R"(["chained", "e", "l", [], null, null, null, 1])", "invalid length 7, expected 6 elements in sequence"},
  };
  for (const auto& c : executions) {
    auto r = vantro::document::read_json<SpeculativeProposalExecution>(c.text);
    // Only the message is compared, leaving out path and position.
    std::string got = r ? "(read)" : r.error().message;
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // Nested records inside a flat-block body.
  auto flat = [](const std::string& change) {
    // The base body carries version "2", a positional block and a base structure; only its reading
    // is under test here.
    std::string body = R"({"kind": "dflash_flat_block", "version": "2",
      "conditioning": {"sources": [], "proposer_input": "p", "combination": {"kind": "concatenate", "axis": 0}},
      "block": ["n", "m", "p", "a", 0, 1, 7], "outputs": {"candidate_tokens": "c", "verifier_logits": ["t", "l"]},
      "shared_weights": {"input_embedding": {"component": "t", "table": "e"},
                         "output_projection": {"component": "t", "initializer": "i", "proposer_input": "q",
                                               "layout": "hidden_vocabulary"}},
      "accepted_prefix_state": {}, "structure": {"kind": "base"}})";
    // Finds the first occurrence of the key with its colon, so a proposer_input edit lands on the
    // conditioning's 'p', not the projection's 'q'. A key that is absent leaves the body
    // unchanged.
    auto at = body.find(change.substr(0, change.find(':') + 1));
    if (at != std::string::npos) {
      // The old value ends at the next comma or closing brace after the colon. For layout,
      // "hidden_vocabulary" ends at a brace, and the key with its value is replaced by the change
      // text.
      auto end = body.find_first_of(",}", body.find(':', at) + 1);
      // Looking two past the colon assumes one space after it. Values opening with { or [ are left
      // alone, so only scalar values such as layout and version are edited.
      if (body[body.find(':', at) + 2] == '{' || body[body.find(':', at) + 2] == '[') end = std::string::npos;
      if (end != std::string::npos) body.replace(at, end - at, change);
    }
    auto r = vantro::document::read_json<SpeculativeProposalExecution>(body);
    return r ? std::string("(read)") : r.error().message;
  };
  EXPECT_EQ(flat(R"("layout": null)"), "invalid type: null, expected string or map");
  EXPECT_EQ(flat(R"("layout": "Hidden_Vocabulary")"),
            "unknown variant `Hidden_Vocabulary`, expected `hidden_vocabulary` or `vocabulary_hidden`");
  // Replacing proposer_input with the same text shows the unedited body reads.
  EXPECT_EQ(flat(R"("proposer_input": "p")"), "(read)");
  // The one-entry map form of a value read from a buffered body.
  EXPECT_EQ(flat(R"("layout": {"vocabulary_hidden": {}})"), "(read)");
  // The one-entry map form needs exactly one key, and its value must be unit.
  EXPECT_EQ(flat(R"("layout": {})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(flat(R"("layout": {"vocabulary_hidden": 1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(flat(R"("layout": 3)"), "invalid type: integer `3`, expected string or map");
  // A version must be a string, so an unquoted 2 is refused.
  EXPECT_EQ(flat(R"("version": 2)"), "invalid type: integer `2`, expected a string");
}

// In YAML, {1: ~} picks the second variant, ratio128, since the variants are ratio4 then ratio128.
// Index 2 is out of range, a boolean key is refused, and a plain 4 is neither a name nor a map.
TEST(EdgeCases, EnumValuesInYamlBodies) {
  // Inside a tagged body a YAML integer key of the one-entry form selects the value by position.
  auto r = vantro::document::read_yaml<StateGroupProperties>(
      "{kind: compressed_attention, ratio: {1: ~}, record_format: f32}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(std::get<CompressedAttentionProperties>(*r).ratio, CompressionRatio::Ratio128);
  EXPECT_EQ(yaml_error<StateGroupProperties>("{kind: compressed_attention, ratio: {2: ~}, record_format: f32}"),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(yaml_error<StateGroupProperties>("{kind: compressed_attention, ratio: {true: ~}, record_format: f32}"),
            "invalid type: boolean `true`, expected variant identifier");
  EXPECT_EQ(yaml_error<StateGroupProperties>("{kind: compressed_attention, ratio: 4, record_format: f32}"),
            "invalid type: integer `4`, expected string or map");
}
