// The raw-document pass: retired keys and version-gated features, first finding only.
#include <gtest/gtest.h>

#include "vantro/metadata/load.hpp"

using namespace vantro::metadata;

namespace {

// The pass's finding on a YAML text, or "(pass)".
std::string pass(const std::string& text) {
  // A text the YAML reader rejects returns a string that starts with "(unreadable)"; it cannot
  // match any expected prefix, so the case still fails.
  auto tree = vantro::document::read_yaml_generic(text);
  if (!tree) return "(unreadable) " + tree.error().text();
  // The pass works on the generic tree, before any typed decoding, and reports at most one
  // finding.
  auto f = check_retired_keys(*tree);
  return f ? f->display() : std::string("(pass)");
}

// Quoted versions; the "rank before unquoted version" case below uses an unquoted 1.8 instead.
const std::string kV17 = "schema_version: 'v1.7'\n";
const std::string kV18 = "schema_version: 'v1.8'\n";

}  // namespace

// Findings are compared by prefix only, so a case pins the start of a message and leaves the rest
// of the wording free. "(pass)" is compared exactly.
TEST(RawPass, FindingsInOrder) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected_start;  // the finding starts with this ("(pass)" for none)
  };
  // Null handling differs by key: model.io set to null passes, while a null top-level tokens
  // fails. A mapping with dtype is treated as a tensor contract unless it also has name, and a
  // tagged mapping is not walked into. A tag on the root is looked through when a top-level key is
  // looked up. Version gates cut both ways: publication_mode is rejected below v1.7 and required
  // at v1.7, and a non-mapping workflow still lacks it.
  const Case cases[] = {
      {"model.io null passes", "model: {io: ~}\n", "(pass)"},
      {"model.io", "model: {io: {a: 1}}\n", "Parse error: this package declares the retired `model.io` block"},
      {"tokens null fails", "tokens: ~\n", "Parse error: top-level `tokens` is retired."},
      {"contract with name is not a contract", "x: {dtype: f, rank: 2, name: n}\n", "(pass)"},
      {"rank", "x: {y: [{dtype: f, rank: 2}]}\n",
       "Parse error: tensor contract at `x.y[0]` declares retired field `rank`;"},
      {"missing shape", "a: {dtype: f}\n", "Parse error: tensor contract at `a` is missing required `shape`;"},
      {"root contract", "dtype: f\n", "Parse error: tensor contract at `<root>` is missing required `shape`;"},
      {"tagged contract is not walked into", "a: !t {dtype: f}\n", "(pass)"},
      {"rank before unquoted version", "schema_version: 1.8\na: {dtype: f, rank: 1}\n",
       "Parse error: tensor contract at `a` declares retired field `rank`"},
      {"publication mode below v1.7", "schema_version: 'v1.6'\npipeline: {workflow: {publication_mode: commit_only}}\n",
       "Parse error: pipeline.workflow.publication_mode is not legal in authored schema version v1.6;"},
      {"publication mode required", kV17 + "pipeline: {workflow: {}}\n",
       "Parse error: pipeline.workflow.publication_mode is required in authored schema version v1.7; workflow "
       "transaction publication mode and typed commit/abort reconciliation begin at schema version v1.7. Declare "
       "`publication_mode: commit_only` or `publication_mode: provisional_revisions`."},
      {"workflow not a mapping at v1.7", kV17 + "pipeline: {workflow: 3}\n",
       "Parse error: pipeline.workflow.publication_mode is required"},
      {"no workflow at v1.8", kV18 + "pipeline: {}\n", "(pass)"},
      {"family null below v1.5", "schema_version: 'v1.4'\npipeline: {workflow: {outputs: {o: {family: ~}}}}\n",
       "Parse error: pipeline.workflow.outputs.o.family is not legal in authored schema version v1.4;"},
      {"family required at v1.5", "schema_version: 'v1.5'\npipeline: {workflow: {outputs: {o: {family: ~}}}}\n",
       "Parse error: pipeline.workflow.outputs.o.family is required in authored schema version v1.5; workflow output "
       "families, logical streams, and typed revision operations begin at schema version v1.5. Declare exactly one "
       "of `{ kind: materialized }`, `{ kind: events }`, or `{ kind: revisions, version: \"1\" }`."},
      {"emit stream below v1.5",
       "schema_version: 'v1.4'\npipeline: {workflow: {steps: [{kind: emit, stream: ~}]}}\n",
       "Parse error: pipeline.workflow.steps[0].stream is not legal in authored schema version v1.4;"},
      {"nested emit mode below v1.5",
       "schema_version: 'v1.4'\npipeline: {workflow: {steps: [a, b, {kind: loop, steps: [{kind: emit, mode: "
       "retract}]}]}}\n",
       "Parse error: pipeline.workflow.steps[2].steps[0].mode is not legal in authored schema version v1.4;"},
      {"emit append mode passes", "schema_version: 'v1.4'\npipeline: {workflow: {steps: [{kind: emit, mode: append}]}}\n",
       "(pass)"},
      {"compressed role at v1.7",
       kV17 + "pipeline: {workflow: {publication_mode: commit_only, serving: {state_service: {groups: {g: {ports: "
              "{dec: {kv: {role: compressed_kv}}}}}}}}}\n",
       "Parse error: pipeline.workflow.serving.state_service.groups.g is not legal in authored schema version v1.7; "
       "typed compressed-attention record/carry groups, roles, cadence, and formats require minimum schema version "
       "v1.8."},
      {"compressed role at v1.8",
       kV18 + "pipeline: {workflow: {publication_mode: commit_only, serving: {state_service: {groups: {g: {ports: "
              "{dec: {kv: {role: compressed_kv}}}}}}}}}\n",
       "(pass)"},
      {"streaming_emit in a component",
       kV18 + "pipeline: {workflow: {publication_mode: x, components: {c: {capabilities: [streaming_emit]}}}}\n",
       "Parse error: `pipeline.workflow.components.c.capabilities` declares retired capability `streaming_emit`."},
      {"streaming_emit in required_capabilities", "required_capabilities: [streaming_emit]\n",
       "Parse error: `required_capabilities` is retired."},
      {"flat ownership", "l: {kind: token_packed, offsets: o, owner: w}\n",
       "Parse error: the `token_packed` batch layout at `l` declares `offsets` and `owner` directly,"},
      {"flat owner only at the root", "kind: token_packed\nowner: w\n",
       "Parse error: the `token_packed` batch layout declares `owner` directly,"},
      {"continuous batching key", "model: {runtime_configurable: {continuous_batching: ~}}\n",
       "Parse error: `model.runtime_configurable.continuous_batching` is retired."},
      {"batch invariance", "profiles: {a: {}, b: {batch_invariance: true}}\n",
       "Parse error: `profiles.b.batch_invariance` is retired."},
      {"continuous_batching capability before the list", "required_capabilities: [continuous_batching]\n",
       "Parse error: `required_capabilities` contains retired capability `continuous_batching`."},
      {"manifest capabilities", kV18 + "pipeline: {workflow: {publication_mode: x, manifest: {capabilities: []}}}\n",
       "Parse error: `pipeline.workflow.manifest.capabilities` is retired."},
      {"tags looked through on lookup", "!doc {tokens: 1}\n", "Parse error: top-level `tokens` is retired."},
  };
  for (const auto& c : cases) {
    std::string got = pass(c.text);
    // An exact match is needed for "(pass)"; otherwise the output is cut to the expected prefix's
    // length, and the full text is printed on a mismatch.
    if (c.expected_start == "(pass)")
      EXPECT_EQ(got, "(pass)") << c.name;
    else
      EXPECT_EQ(got.substr(0, c.expected_start.size()), c.expected_start) << c.name << "\n got: " << got;
  }
}

// With offsets and no owner, the message names only `offsets`, while the offsets-plus-owner case
// above names both; this pins the whole migration text.
TEST(RawPass, FlatOwnershipFullText) {
  EXPECT_EQ(pass("l: {kind: token_packed, offsets: o}\n"),
            "Parse error: the `token_packed` batch layout at `l` declares `offsets` directly, which is the retired "
            "flat spelling of ownership. A packed axis now declares `levels`, an ownership chain innermost first, "
            "because an item can itself be a group. The flat pair is the one-level case: replace `offsets: <o>, "
            "owner: <w>` with `levels: [{ offsets: <o>, owner: <w> }]`, and add an outer entry if the items are "
            "themselves grouped. An emitted level also states `extent`. This spelling is not read, and no document "
            "is converted for you.");
}

// An unsupported version produces its own kind of finding, separate from a parse error, and
// carries the observed version as structured data.
TEST(RawPass, UnsupportedVersionIsItsOwnKind) {
  auto tree = vantro::document::read_yaml_generic("schema_version: 'v2.0'\n");
  ASSERT_TRUE(tree);
  auto f = check_retired_keys(*tree);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind(), MetadataLoadErrorKind::UnsupportedSchema);
  EXPECT_EQ(f->unsupported().observed, (SchemaVersion{2, 0}));
  // A tree read from text carries no document path.
  EXPECT_FALSE(f->unsupported().document.path);
}
