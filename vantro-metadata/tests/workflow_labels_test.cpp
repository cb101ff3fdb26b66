// Labels of workflow inputs.
#include <gtest/gtest.h>

#include "vantro/document/record.hpp"
#include "vantro/metadata/workflow_labels.hpp"

namespace vantro::metadata {
namespace {

// The three inputs mix runtime roles with an opaque literal-sourced input, so one spec covers both
// role wordings.
TEST(WorkflowLabels, InputRoles) {
  auto spec = document::read_yaml<WorkflowSpecWire>(R"(
manifest: {}
components: {}
inputs:
  ids: {contract: {dtype: int64, shape: [1]}, role: {kind: runtime, version: "1", role: prompt_tokens}, source: {kind: request}}
  seed: {contract: {dtype: int64, shape: [1]}, role: {kind: runtime, version: "1", role: seed}, source: {kind: request}}
  blob: {contract: {dtype: int64, shape: [1]}, role: {kind: opaque}, source: {kind: literal}}
steps: []
)");
  ASSERT_TRUE(spec.has_value()) << spec.error().text();
  // Labels come back sorted by input name, not in YAML order. Only the prompt_tokens input has the
  // third field set. The seed role prints as Seed while prompt_tokens keeps its snake-case form.
  const std::vector<InputLabel> expected = {
      {"blob", "workflow input 'blob' with opaque semantic role", false},
      {"ids", "workflow input 'ids' with runtime role prompt_tokens", true},
      {"seed", "workflow input 'seed' with runtime role Seed", false},
  };
  EXPECT_EQ(describe_input_role(*spec), expected);
  // Index 1 is 'ids' because definitions also follow name order (blob, ids, seed).
  EXPECT_EQ(describe_workflow_input(*spec)[1], (InputDefinition{"ids", {"workflow input 'ids'"}}));
  // quote_name sorts before quoting, so {"b", "a"} becomes 'a', 'b'.
  EXPECT_EQ(quote_name({"b", "a"}), (std::vector<std::string>{"'a'", "'b'"}));
  // A spec with no inputs yields no labels.
  EXPECT_TRUE(describe_input_role(WorkflowSpecWire{}).empty());
}

}  // namespace
}  // namespace vantro::metadata
