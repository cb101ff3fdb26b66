// Contract comparisons, port checks, the load error's texts and the speculative-sampling check.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vantro/metadata/contracts.hpp"
#include "vantro/metadata/load_error.hpp"

using namespace vantro::metadata;

namespace {

// Reads a TensorContract from YAML. On failure it records a non-fatal failure that shows the text
// and the read error, then returns a default-constructed contract so the calling comparison still
// runs.
TensorContract contract(const std::string& yaml) {
  auto c = vantro::document::read_yaml<TensorContract>(yaml);
  EXPECT_TRUE(c) << yaml << ": " << (c ? "" : c.error().text());
  return c ? *c : TensorContract{};
}

}  // namespace

// Checks which differences matter. The fp32/float32 and bf16/bfloat16 spellings are equal, but the
// match is case-sensitive and "float" is no alias. Symbolic dimensions of any name match each
// other, and Any matches a number. Concrete sizes and rank must agree. The optional flag is
// ignored. Batch layout presence, factor and level extent all count, and padding entries are
// compared in order.
TEST(Contracts, Equivalence) {
  struct Case {
    const char* a;
    const char* b;
    bool equivalent;
  };
  const Case cases[] = {
      {"{dtype: fp32, shape: [2]}", "{dtype: float32, shape: [2]}", true},
      {"{dtype: bf16, shape: []}", "{dtype: bfloat16, shape: []}", true},
      {"{dtype: FP32, shape: []}", "{dtype: float32, shape: []}", false},
      {"{dtype: float, shape: []}", "{dtype: float32, shape: []}", false},
      {"{dtype: f, shape: [batch, 4]}", "{dtype: f, shape: [seq, 4]}", true},
      {"{dtype: f, shape: [2, 4]}", "{dtype: f, shape: [3, 4]}", false},
      {"{dtype: f, shape: [2]}", "{dtype: f, shape: [2, 1]}", false},
      {"{dtype: f, shape: [Any]}", "{dtype: f, shape: [7]}", true},
      {"{dtype: f, shape: [1], optional: true}", "{dtype: f, shape: [1]}", true},
      {"{dtype: f, shape: [], batch_layout: {kind: request_aligned, axis: 0}}", "{dtype: f, shape: []}", false},
      {"{dtype: f, shape: [], batch_layout: {kind: request_expanded, axis: 0, factor: 2}}",
       "{dtype: f, shape: [], batch_layout: {kind: request_expanded, axis: 0, factor: 3}}", false},
      {"{dtype: f, shape: [], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: o, owner: w}]}}",
       "{dtype: f, shape: [], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: o, owner: w, extent: "
       "preserved}]}}",
       false},
      {"{dtype: f, shape: [], padding: [{dimension: a, valid_lengths: x}, {dimension: b, valid_lengths: y}]}",
       "{dtype: f, shape: [], padding: [{dimension: b, valid_lengths: y}, {dimension: a, valid_lengths: x}]}", false},
  };
  // Each pair is compared in one direction only, a against b.
  for (const auto& c : cases) EXPECT_EQ(tensor_contracts_equivalent(contract(c.a), contract(c.b)), c.equivalent) << c.a << " vs " << c.b;
  // Strict dimension equality and the list comparisons of n elements.
  auto any = contract("{dtype: f, shape: [Any, x, 3]}").shape;
  auto seven = contract("{dtype: f, shape: [7, x, 3]}").shape;
  // dimensions_identical compares the first n dimensions strictly, so Any does not match 7. With
  // n=1 the first dimensions differ; with n=0 nothing is compared and the result is true; with n=4
  // the count is past the rank of 3 and the result is false.
  EXPECT_FALSE(dimensions_identical(any, seven, 1));
  EXPECT_TRUE(dimensions_identical(any, any, 3));
  EXPECT_TRUE(dimensions_identical(any, seven, 0));
  EXPECT_FALSE(dimensions_identical(any, seven, 4));
  auto packed = contract("{dtype: f, shape: [], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: o0, "
                         "owner: w0}, {offsets: o1, owner: w1}]}}");
  // Levels are flattened in order, each giving its offsets name and then its owner name, tagged
  // with the level index. So two levels yield four entries, and a default layout yields none.
  EXPECT_EQ(ownership_companion_names(packed.batch_layout),
            (std::vector<OwnershipCompanion>{{"offsets", 0, "o0"}, {"owner", 0, "w0"}, {"offsets", 1, "o1"},
                                             {"owner", 1, "w1"}}));
  EXPECT_TRUE(ownership_companion_names(BatchLayout{}).empty());
}

// A port counts as compressed only when its entry is a map whose role is one of the scalar texts
// index_carry, compressed_kv or compression_carry. YAML tags on the role or on the entry do not
// change this. Uppercase, sequence, number and missing roles all give false, and so does a bare
// scalar entry.
TEST(Contracts, PortChecks) {
  struct Case {
    const char* entry;
    bool compressed;
  };
  const Case cases[] = {
      {"{input: a, role: index_carry}", true}, {"{input: a, role: !typed compressed_kv}", true},
      {"!alias {input: a, role: compression_carry}", true}, {"{input: a, role: combined}", false},
      {"{input: a, role: key}", false},      {"{input: a, role: INDEX_KEY}", false},
      {"{input: a}", false},                 {"{input: a, role: [index_key]}", false},
      {"{input: a, role: 5}", false},        {"index_key", false},
  };
  for (const auto& c : cases) {
    auto v = vantro::document::read_yaml_generic(c.entry);
    ASSERT_TRUE(v) << c.entry;
    EXPECT_EQ(port_has_compressed_attention_role(*v), c.compressed) << c.entry;
  }
  // The component "dec" offers kv as fp16 [b, 2], which is equivalent to expected, and mask as
  // int64 [b], which is not.
  std::map<std::string, PortContracts> components{
      {"dec", {{"kv", contract("{dtype: fp16, shape: [b, 2]}")}, {"mask", contract("{dtype: int64, shape: [b]}")}}}};
  TensorContract expected = contract("{dtype: float16, shape: [b, 2]}");
  using Table = std::map<std::string, PortBinding>;
  // None of these bindings report a mismatch: x binds the matching port, y names a component
  // absent from the map, z names a port "dec" lacks, and w names no component.
  std::vector<Table> fine{{{"x", {"dec", "kv"}}, {"y", {"other", "mask"}}, {"z", {"dec", "missing"}}},
                          {{"w", {std::nullopt, "mask"}}}};
  EXPECT_FALSE(find_port_contract_mismatch(components, expected, fine));
  EXPECT_FALSE(find_port_contract_mismatch(components, expected, {}));
  // The second table binds dec.mask, whose int64 [b] contract differs from expected, so a mismatch
  // is found.
  std::vector<Table> bad{{{"x", {"dec", "kv"}}}, {{"y", {"dec", "mask"}}}};
  EXPECT_TRUE(find_port_contract_mismatch(components, expected, bad));
}

// Supported versions span v1.0 to v1.8. A newer minor of the same major gets the "reads up to"
// text; a different major gets the major-version text. An absent path reads as "an in-memory
// source".
TEST(LoadError, Texts) {
  SupportedSchemaVersions supported{{1, 0}, {1, 8}};
  EXPECT_EQ(MetadataLoadError::parse("model: x").display(), "Parse error: model: x");
  // An IO error keeps its error_code as cause(), while a parse error has none.
  auto io = MetadataLoadError::io(std::make_error_code(std::errc::no_such_file_or_directory), "No such file");
  EXPECT_EQ(io.display(), "IO error: No such file");
  EXPECT_EQ(io.cause(), std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(MetadataLoadError::parse("x").cause());
  EXPECT_EQ(MetadataLoadError::unsupported_schema({{1, 9}, supported, {std::string("/p/inference_metadata.yaml")}})
                .display(),
            "inference-metadata document from file '/p/inference_metadata.yaml' declares unsupported schema version "
            "v1.9, and this build reads up to v1.8. The document is not malformed: upgrade the runtime, or re-emit the "
            "package within v1.0 through v1.8 without newer fields");
  EXPECT_EQ(MetadataLoadError::unsupported_schema({{2, 0}, supported, {}}).display(),
            "inference-metadata document from an in-memory source declares unsupported schema version v2.0, and this "
            "build reads major version 1 (v1.0 through v1.8). A major version is a different contract, not a longer "
            "one. The document is not malformed: use a runtime that declares 2.x support");
  // Gives the index in the fixed order of the eleven root keys, from schema_version at 0 to
  // speculative at 10. Lookup is case-sensitive, and an unknown key's error lists every key in
  // that order.
  EXPECT_EQ(root_key_position("schema_version"), 0u);
  EXPECT_EQ(root_key_position("speculative"), 10u);
  EXPECT_EQ(root_key_position("Model").error(),
            "unknown field `Model`, expected one of `schema_version`, `model`, `quantization`, `pipeline`, `adapters`, "
            "`hardware_requirements`, `preprocessing`, `package`, `generation`, `profiles`, `speculative`");
}

// The probabilities check runs first. Only once probabilities are present is
// distribution_preserving checked, and both must hold for success.
TEST(LoadError, SpeculativeSamplingCheck) {
  SpeculativeContract c;
  EXPECT_EQ(check_speculative_sampling(c).error(),
            "speculative sampling was requested, but speculative.verification.probabilities is absent. Declare both "
            "proposal and target probability outputs for distribution-preserving rejection sampling, or use greedy "
            "verification.");
  c.verification.probabilities = SpeculativeProbabilityOutputs{};
  EXPECT_EQ(check_speculative_sampling(c).error(),
            "speculative sampling was requested, but this contract does not claim distribution_preserving. Use greedy "
            "verification or re-export a proposer with exact proposal/target probability correction.");
  c.distribution_preserving = true;
  EXPECT_TRUE(check_speculative_sampling(c));
}
