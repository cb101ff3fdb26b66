// The step-tree walk, the generation-loop EOS checks and the dataflow checks after the walk, on
// small YAML packages validated through the default services.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "vantro/metadata/lowering.hpp"
#include "vantro/metadata/metadata.hpp"
#include "vantro/metadata/step_queries.hpp"
#include "vantro/metadata/step_tree.hpp"
#include "vantro/metadata/workflow_pass.hpp"

namespace vantro::metadata {
namespace {

using Names = std::vector<std::string>;

// A package around `workflow`, which holds the keys below `pipeline.workflow` (indented 4) after
// the shared inputs, outputs and components; `version` and `package` replace the defaults.
struct Doc {
  // The YAML placed under pipeline.workflow after the shared keys. It must already be indented
  // four spaces, and components are added automatically unless it declares its own.
  std::string workflow;
  std::string version = "v1.8";
  // The default package declares one EOS id, so a generation_eos loop does not draw the EOS-id
  // finding unless a case overrides this line.
  std::string package = "package: {tokenizer: {special_tokens: {eos_token_id: [2]}}}\n";
  // Extra input entries spliced into the shared inputs map, indented six spaces.
  std::string inputs = "";  // more entries of `inputs`
};

// Shared inputs: x and ids are batch×4 and request-aligned; wide is batch×8 with no batch layout;
// n is an optional literal scalar with default 4; flag is bool [1]; image is rank 4. Cases rely on
// these differences in dtype, rank, extent and layout.
constexpr std::string_view kShared = R"(    manifest: {adapter_abis: {}}
    publication_mode: commit_only
    inputs:
      x: {contract: {dtype: float32, shape: [batch, 4], batch_layout: {kind: request_aligned, axis: 0}}, role: {kind: opaque}, source: {kind: application, name: x}}
      ids: {contract: {dtype: int64, shape: [batch, 4], batch_layout: {kind: request_aligned, axis: 0}}, role: {kind: opaque}, source: {kind: application, name: ids}}
      wide: {contract: {dtype: fp32, shape: [batch, 8]}, role: {kind: opaque}, source: {kind: application, name: wide}}
      n: {contract: {dtype: int64, shape: []}, role: {kind: opaque}, source: {kind: literal}, required: false, default: 4}
      flag: {contract: {dtype: bool, shape: [1]}, role: {kind: opaque}, source: {kind: application, name: flag}}
      image: {contract: {dtype: float32, shape: [1, 3, 8, 8]}, role: {kind: opaque}, source: {kind: application, name: image}}
    outputs:
      out: {contract: {dtype: float32, shape: [batch, 4], batch_layout: {kind: request_aligned, axis: 0}}, role: tensor, family: {kind: materialized}, stage: post_adapter}
      frames: {contract: {dtype: float32, shape: [1, 3, 8, 8]}, role: tensor, family: {kind: materialized}, stage: post_adapter}
)";

// f maps float32 batch×4 a to b. g declares no ports. stop takes a and yields a per-row bool go,
// and declares the token-policy contract that generation_eos loops accept.
constexpr std::string_view kComponents = R"(    components:
      f:
        implementation: {kind: onnx, artifact: f.onnx}
        ports:
          inputs: {a: {dtype: float32, shape: [batch, 4]}}
          outputs: {b: {dtype: float32, shape: [batch, 4], batch_layout: {kind: request_aligned, axis: 0}}}
      g:
        implementation: {kind: onnx, artifact: g.onnx}
      stop:
        implementation: {kind: binding}
        ports:
          inputs: {a: {dtype: float32, shape: [batch, 4]}}
          outputs: {go: {dtype: bool, shape: [batch], batch_layout: {kind: request_aligned, axis: 0}}}
        contract: {id: vantro.token-policy, version: "7"}
)";

// Builds a full package: version line, package line, pipeline.workflow with the shared keys,
// default components unless overridden, then the case's workflow. It returns the validation
// findings.
Names validate_yaml(const Doc& d) {
  std::string shared(kShared);
  // 12 is the length of "    inputs:\n", so extra inputs land right after that line and before x.
  shared.insert(shared.find("    inputs:\n") + 12, d.inputs);
  std::string text = fmt::format("schema_version: \"{}\"\n{}pipeline:\n  workflow:\n{}", d.version, d.package, shared);
  // A workflow that declares its own components replaces f, g and stop completely instead of
  // merging with them.
  if (d.workflow.find("    components:") == std::string::npos) text += kComponents;
  text += d.workflow;
  auto doc = read_inference_metadata_yaml(text);
  EXPECT_TRUE(doc) << doc.error().display() << "\n" << text;
  // The sentinels "(unreadable)" and "(error)" cannot equal any expected findings list, and a
  // failure has already been recorded above.
  if (!doc) return {"(unreadable)"};
  auto r = validate_inference_metadata(*doc, default_validation_services());
  EXPECT_TRUE(r);
  return r ? *r : Names{"(error)"};
}

struct Case {
  const char* name;
  Doc doc;
  Names findings;
};

// SCOPED_TRACE tags every failure with the case name; on a mismatch the document is validated a
// second time only to print the findings one per line.
void run_cases(std::span<const Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_yaml(c.doc), c.findings) << fmt::format("{}", fmt::join(validate_yaml(c.doc), "\n"));
  }
}

// The path prefix of root-step findings. Some passes report ".nodes[i]" under it and others "[i]",
// and the expectations below keep both spellings.
constexpr std::string_view P = "pipeline.workflow.steps";

// g declares no ports, so binding the made-up port names "anything" and "whatever" draws no
// finding.
TEST(StepTree, CleanWorkflowHasNoFindings) {
  run_cases(std::vector<Case>{
      {"invoke, transfer-free chain, emit",
       {R"(    steps:
      - {kind: invoke, component: f, inputs: {a: x}, outputs: {b: y}}
      - {kind: invoke, component: g, inputs: {anything: y}, outputs: {whatever: z}}
      - {kind: emit, value: y, output: out, mode: replace}
)"},
       {}},
  });
}

// Findings come in walk order. Within node 0 the unknown port and the read of 'later' (defined
// only in node 1) come before the missing ports. In the third case the int64 ids into float32 port
// a and the redefinition of y are both reported at node 1, and wide's extent 8 against port a's 4
// is reported at axis 1.
TEST(StepTree, InvokeAndSsaRules) {
  const std::string p = std::string(P);
  run_cases(std::vector<Case>{
      {"empty root sequence",
       {"    steps: []\n"},
       {p + ".nodes must not be empty"}},
      {"unknown port, undefined value, missing ports",
       {R"(    steps:
      - {kind: invoke, component: f, inputs: {z: later}, outputs: {}}
      - {kind: invoke, component: f, inputs: {a: x}, outputs: {b: later}}
)"},
       {p + ".nodes[0].inputs has unknown port 'z'", p + ".nodes[0].inputs.z references value 'later' before definition",
        p + ".nodes[0].inputs is missing port 'a'", p + ".nodes[0].outputs is missing port 'b'"}},
      {"a value defined twice; contracts of different dtype, alias and extent",
       {R"(    steps:
      - {kind: invoke, component: f, inputs: {a: x}, outputs: {b: y}}
      - {kind: invoke, component: f, inputs: {a: ids}, outputs: {b: y}}
      - {kind: invoke, component: f, inputs: {a: wide}, outputs: {b: w}}
)"},
       {p + ".nodes[1].inputs.a has incompatible tensor contracts: int64 rank 2 -> float32 rank 2",
        p + ".nodes[1].outputs.b redefines SSA value 'y'",
        p + ".nodes[2].inputs.a has incompatible dimensions at axis 1: 8 -> 4"}},
  });
}

// The full finding for an output family declared below v1.5; kShared gives both outputs a family,
// so every pre-v1.5 document draws it once per output.
std::string family_not_legal(std::string_view output, std::string_view version) {
  return fmt::format(
      "pipeline.workflow.outputs.{}.family is not legal in authored schema version {}; workflow output families, "
      "logical streams, and typed revision operations require minimum schema version v1.5. Remove the v1.5-only "
      "declaration to retain legacy output semantics, or migrate/re-emit the package with `schema_version: \"v1.5\"` "
      "and explicit output families",
      output, version);
}

// In the first case a Retract that names a value draws three findings from two passes, plus a
// family finding because out is Materialized. Appending the rank-4 image without an axis is
// rejected at v1.8. The second case shows that the same append at v1.0 draws only version
// findings. In the third case, rows with mixed batch layouts on out draw one output-level finding
// and one per mismatched emit.
TEST(StepTree, EmitRules) {
  // v1.0 family findings, used for the two shared outputs.
  auto kFamilyV10 = [](std::string_view o) { return family_not_legal(o, "v1.0"); };
  const std::string p = std::string(P);
  run_cases(std::vector<Case>{
      {"retract naming a value; rank-4 append without axis",
       {R"(    steps:
      - {kind: emit, value: x, output: out, mode: retract}
      - {kind: emit, value: image, output: frames, mode: append}
)"},
       {p + "[0].value names 'x' for payloadless Retract publication to output 'out' stream 'out'; remove the value "
            "because this operation cannot carry or discard a payload",
        p + "[0] selects Retract for output 'out', but its declared family Materialized does not permit that operation",
        p + ".nodes[0].value names 'x', but Retract carries no payload; remove `value` from this control publication",
        p + ".nodes[1] grows a rank-4 output but names no axis; the default final axis is a spatial extent for a value "
            "of this rank, so the axis it grows along must be stated"}},
      {"the same append under v1.0 grows silently",
       {R"(    steps:
      - {kind: emit, value: image, output: frames, mode: append}
)",
        "v1.0", ""},
       {"pipeline.workflow.publication_mode is not legal in authored schema version v1.0; `pipeline.workflow."
        "publication_mode` begins and is required in schema version v1.7. Remove `pipeline.workflow.publication_mode` "
        "to keep a pre-v1.7 document, or upgrade `schema_version` to \"v1.7\" and author a valid mode (`commit_only` "
        "or `provisional_revisions`)",
        kFamilyV10("frames"), kFamilyV10("out")}},
      {"axis outside the rank; a row-wise float guard on a shared value; an undeclared output; mixed layouts",
       {R"(    steps:
      - {kind: emit, value: n, output: out, axis: 0, mode: replace}
      - {kind: emit, value: wide, output: out, when: x, mode: replace}
      - {kind: emit, value: x, output: nowhere, mode: replace}
      - {kind: emit, value: x, output: out, mode: replace}
)"},
       {p + ".nodes[0].axis is 0, outside the rank 0 of value it emits",
        p + ".nodes[0].output has incompatible tensor contracts: int64 rank 0 -> float32 rank 2",
        p + ".nodes[1].when must have bool dtype",
        p + ".nodes[1].when must be a scalar or rank-one row tensor",
        p + ".nodes[1].when is row-wise but " + p + ".nodes[1].value declares no request_aligned batch_layout",
        p + ".nodes[1].output has incompatible dimensions at axis 1: 8 -> 4",
        p + ".nodes[2] emits undeclared output 'nowhere'",
        "pipeline.workflow output 'out' mixes batch layouts across emits; every emit for one output must agree so the "
        "runtime can associate result rows with requests",
        p + "[0] emits 'n' into output 'out' with a different batch_layout; the emitted value and the declared output "
            "must agree",
        p + "[1] emits 'wide' into output 'out' with a different batch_layout; the emitted value and the declared "
            "output must agree"}},
  });
}

// A state cell c with x's contract and initializer, so carrying it needs a body value of that same
// contract.
constexpr std::string_view kCell = R"(    state:
      c: {contract: {dtype: float32, shape: [batch, 4], batch_layout: {kind: request_aligned, axis: 0}}, scope: invocation, initializer: x, recurrence: {kind: invariant}}
)";

// Loop scope rules: continue_when sees only values defined before the loop, so go made in the body
// is undefined there. The body sees c only when the loop carries it. Values made in the body are
// not visible after the loop. max_iterations must be an integer scalar or rank-one tensor, and an
// iteration value must be int64. The third case carries c from go, a bool rank-1 value, against
// c's float32 rank-2 contract.
TEST(StepTree, LoopRules) {
  const std::string p = std::string(P);
  const std::string cell(kCell);
  run_cases(std::vector<Case>{
      {"a clean generation loop carrying a cell",
       {cell + R"(    steps:
      - kind: loop
        steps:
          - {kind: invoke, component: stop, inputs: {a: c}, outputs: {go: go}}
          - {kind: invoke, component: f, inputs: {a: c}, outputs: {b: c_next}}
        continue_when: flag
        max_iterations: n
        termination: generation_eos
        carried: [{cell: c, next: c_next}]
      - {kind: emit, value: c, output: out, mode: replace}
)"},
       {}},
      {"predicate from the body, float counter, a body value read after the loop",
       {cell + R"(    steps:
      - kind: loop
        steps:
          - {kind: invoke, component: stop, inputs: {a: c}, outputs: {go: go}}
        continue_when: go
        max_iterations: wide
        iteration: {value: i, contract: {dtype: int32, shape: []}}
      - {kind: emit, value: go, output: out, mode: replace}
)"},
       {p + ".nodes[0].max_iterations must have an integer dtype",
        p + ".nodes[0].max_iterations must be a scalar or rank-one tensor",
        p + ".nodes[0].iteration must declare int64 rank 0 or rank 1, got int32 rank 0",
        p + ".nodes[0].continue_when references value 'go' before definition",
        p + ".nodes[0].body.nodes[0].inputs.a references value 'c' before definition",
        p + ".nodes[1].value references value 'go' before definition"}},
      {"a body output of another shape than the cell",
       {cell + R"(    steps:
      - kind: loop
        steps:
          - {kind: invoke, component: stop, inputs: {a: c}, outputs: {go: go}}
        continue_when: flag
        max_iterations: n
        carried: [{cell: c, next: go}]
)"},
       {p + ".nodes[0].carried.body_output is incompatible with state contract float32 rank 2"}},
  });
}

// Branch rules: a float predicate is rejected on both dtype and rank. Output r must map every case
// key and the default whenever a default exists, and may not name case keys the branch lacks. A
// case-local value z is not visible after the branch, while the joined output r is. In the second
// case, arm b's bool rank-1 value cannot join arm a's float32 rank-2 one.
TEST(StepTree, BranchRules) {
  const std::string p = std::string(P);
  run_cases(std::vector<Case>{
      {"float predicate, an output missing a case and the default, a value read after the branch",
       {R"(    steps:
      - kind: branch
        predicate: x
        cases:
          "true": {kind: invoke, component: f, inputs: {a: x}, outputs: {b: y}}
          "false": {kind: invoke, component: f, inputs: {a: x}, outputs: {b: z}}
        default: {kind: invoke, component: f, inputs: {a: x}, outputs: {b: d}}
        outputs:
          r: {cases: {"true": y, "other": y}}
      - {kind: emit, value: z, output: out, mode: replace}
      - {kind: emit, value: r, output: out, mode: replace}
)"},
       {p + ".nodes[0].predicate must have a bool or integer dtype",
        p + ".nodes[0].predicate must be a scalar or rank-one broadcast tensor",
        p + ".nodes[0].outputs.r has no value for case 'false'",
        p + ".nodes[0].outputs.r references unknown case 'other'",
        p + ".nodes[0].outputs.r must map the default branch exactly when one is declared",
        p + ".nodes[1].value references value 'z' before definition"}},
      {"arms exporting contracts of different rank",
       {R"(    steps:
      - kind: branch
        predicate: flag
        cases:
          "a": {kind: invoke, component: f, inputs: {a: x}, outputs: {b: y}}
          "b": {kind: invoke, component: stop, inputs: {a: x}, outputs: {go: z}}
        outputs:
          r: {cases: {"a": y, "b": z}}
      - {kind: emit, value: r, output: out, mode: replace}
)"},
       {p + ".nodes[0].outputs.r.cases.b has incompatible tensor contracts: bool rank 1 -> float32 rank 2"}},
  });
}

// One loop template whose invoked component is filled in; it ends with a newline, which the
// re-indenting loop below relies on.
TEST(StepTree, GenerationEosLoops) {
  const std::string loop = R"(      - kind: loop
        steps:
          - {kind: invoke, component: COMPONENT, inputs: {a: x}, outputs: {go: go}}
        continue_when: flag
        max_iterations: n
        termination: generation_eos
)";
  auto with = [&](std::string component) {
    std::string s = loop;
    // 9 is the length of "COMPONENT"; only the first occurrence is replaced.
    s.replace(s.find("COMPONENT"), 9, component);
    return s;
  };
  const std::string no_stop =
      "a `generation_eos` workflow loop must invoke a component declaring `vantro.termination-predicate` or "
      "`vantro.token-policy`; EOS is executable semantics, not an implicit model-family behavior";
  const std::string no_eos =
      "a `generation_eos` workflow loop must declare non-empty `package.tokenizer.special_tokens.eos_token_id`";
  const std::string p(P);
  // The first case nests the loop inside a branch case's sequence and empties the EOS id list, so
  // both EOS findings are still reported at that depth. Invoking stop, whose contract is
  // token-policy version "7", clears the check whatever the version. At v1.1 only the version
  // findings remain.
  run_cases(std::vector<Case>{
      {"nested in a branch case, without package ids or a stop component",
       {"    steps:\n      - kind: branch\n        predicate: flag\n        cases:\n          \"true\":\n"
        "            kind: sequence\n            steps:\n" +
            [&] {
              std::string s = with("g");
              std::string indented;
              // Prefixes every line with eight spaces so the loop sits as a step of the nested
              // sequence; each find must hit a newline, so the template has to end in one.
              for (std::size_t i = 0; i < s.size();) {
                auto j = s.find('\n', i);
                indented += "        " + s.substr(i, j - i + 1);
                i = j + 1;
              }
              return indented;
            }(),
        "v1.8", "package: {tokenizer: {special_tokens: {eos_token_id: []}}}\n"},
       {no_eos, no_stop}},
      {"a stop component of any version", {"    steps:\n" + with("stop")}, {}},
      {"below v1.2 nothing is checked",
       {"    steps:\n" + with("g"), "v1.1", ""},
       {"pipeline.workflow.publication_mode is not legal in authored schema version v1.1; `pipeline.workflow."
        "publication_mode` begins and is required in schema version v1.7. Remove `pipeline.workflow.publication_mode` "
        "to keep a pre-v1.7 document, or upgrade `schema_version` to \"v1.7\" and author a valid mode (`commit_only` "
        "or `provisional_revisions`)",
        family_not_legal("frames", "v1.1"), family_not_legal("out", "v1.1")}},
  });
}

// media is an optional request input whose presence is the predicate has_media. Reads inside the
// "true" case are accepted at any depth, including inside a loop. A case keyed "True" is not
// treated as the presence case, and a read after the branch is flagged too.
TEST(StepTree, OptionalInputReads) {
  const std::string p(P);
  Doc d{R"(    steps:
      - kind: branch
        predicate: has_media
        cases:
          "true":
            kind: loop
            steps: [{kind: invoke, component: f, inputs: {a: media}, outputs: {b: y}}]
            continue_when: flag
            max_iterations: n
          "True": {kind: invoke, component: f, inputs: {a: media}, outputs: {b: z}}
        outputs:
          r: {cases: {"true": media, "True": media}}
      - {kind: invoke, component: f, inputs: {a: media}, outputs: {b: w}}
)"};
  d.inputs =
      "      media: {contract: {dtype: float32, shape: [batch, 4]}, role: {kind: runtime, version: \"1\", role: media}, "
      "source: {kind: request}, required: false, present_as: has_media}\n";
  // Shared tail of the read findings; the branch-output finding uses a different wording and does
  // not end with it.
  const std::string tail = " optional input 'media' outside the true case of its present_as predicate 'has_media'";
  run_cases(std::vector<Case>{
      {"the true case guards at any depth; 'True' does not; a branch output and a later read", d,
       {p + ".nodes[0].cases.True.inputs.a reads" + tail,
        p + ".nodes[0].outputs.r.cases.True reads optional input 'media' outside its presence branch",
        p + ".nodes[1].inputs.a reads" + tail}},
  });
}

// Keeps every finding containing the substring, preserving order, so a test can pin one kind of
// finding and ignore the rest.
Names keep_matching(const Names& all, std::string_view needle) {
  Names kept;
  for (const auto& f : all)
    if (f.find(needle) != std::string::npos) kept.push_back(f);
  return kept;
}

// pad pairs its padded data with lens and emits out with companion out_lens. Node 0 binds seqs
// with its declared seq_lens and node 3 binds o with ol from node 0, and neither is flagged. Node
// 1 swaps in other_lens, node 2 omits lens, node 4 pairs o with seq_lens, node 5 passes q from the
// unpadded port plain, and node 7 reads a branch join whose lineage is one of two case outputs.
TEST(StepTree, PaddedCarrierLineage) {
  const std::string p(P);
  Doc d{R"(    components:
      pad:
        implementation: {kind: onnx, artifact: pad.onnx}
        ports:
          inputs:
            data: {dtype: float32, shape: [batch, T], padding: [{dimension: T, valid_lengths: lens}]}
            lens: {dtype: int64, shape: [batch]}
          outputs:
            out: {dtype: float32, shape: [batch, T], padding: [{dimension: T, valid_lengths: out_lens}]}
            out_lens: {dtype: int64, shape: [batch]}
            plain: {dtype: float32, shape: [batch, T]}
    steps:
      - {kind: invoke, component: pad, inputs: {data: seqs, lens: seq_lens}, outputs: {out: o, out_lens: ol, plain: q}}
      - {kind: invoke, component: pad, inputs: {data: seqs, lens: other_lens}, outputs: {}}
      - {kind: invoke, component: pad, inputs: {data: seqs}, outputs: {}}
      - {kind: invoke, component: pad, inputs: {data: o, lens: ol}, outputs: {}}
      - {kind: invoke, component: pad, inputs: {data: o, lens: seq_lens}, outputs: {}}
      - {kind: invoke, component: pad, inputs: {data: q, lens: ol}, outputs: {}}
      - kind: branch
        predicate: flag
        cases:
          "a": {kind: invoke, component: pad, inputs: {data: seqs, lens: seq_lens}, outputs: {out: o2, out_lens: ol2}}
          "b": {kind: invoke, component: pad, inputs: {data: seqs, lens: seq_lens}, outputs: {out: o3, out_lens: ol3}}
        outputs:
          joined: {cases: {"a": o2, "b": o3}}
      - {kind: invoke, component: pad, inputs: {data: joined, lens: seq_lens}, outputs: {}}
)"};
  d.inputs =
      "      seqs: {contract: {dtype: float32, shape: [batch, T], padding: [{dimension: T, valid_lengths: seq_lens}]}, "
      "role: {kind: opaque}, source: {kind: application, name: seqs}}\n"
      "      seq_lens: {contract: {dtype: int64, shape: [batch]}, role: {kind: opaque}, source: {kind: application, "
      "name: seq_lens}}\n"
      "      other_lens: {contract: {dtype: int64, shape: [batch]}, role: {kind: opaque}, source: {kind: application, "
      "name: other_lens}}\n";
  // Tail shared by the lineage-mismatch findings; the missing-companion and unproved-provenance
  // findings do not end with it.
  const std::string tail =
      "; bind the companion declared by the carrier's typed padding dataflow so repeated, reordered, and shrunk row "
      "plans cannot pair lengths with another request";
  EXPECT_EQ(keep_matching(validate_yaml(d), "padded carrier"),
            (Names{p + ".nodes[1].inputs.data binds padded carrier 'seqs' whose valid_lengths lineage is workflow input "
                       "'seq_lens', but companion port 'lens' binds 'other_lens' from workflow input 'other_lens'" + tail,
                   p + ".nodes[2].inputs.data binds padded carrier 'seqs', but component 'pad' declares valid_lengths "
                       "companion port 'lens' and the invocation does not bind that input; bind the typed companion so "
                       "the carrier and its row plan cannot diverge",
                   p + ".nodes[4].inputs.data binds padded carrier 'o' whose valid_lengths lineage is " + p +
                       ".nodes[0] component 'pad' output port 'out_lens', but companion port 'lens' binds 'seq_lens' "
                       "from workflow input 'seq_lens'" + tail,
                   p + ".nodes[5].inputs.data binds padded carrier 'q', but its typed dataflow provenance does not prove "
                       "a valid_lengths companion for padded axis 1; preserve the carrier through transfer or declare "
                       "the transformed component output's companion before binding it to component 'pad'",
                   p + ".nodes[7].inputs.data binds padded carrier 'joined' whose valid_lengths lineage is ambiguous "
                       "sources (" + p + ".nodes[6].cases[a] component 'pad' output port 'out_lens' or " + p +
                       ".nodes[6].cases[b] component 'pad' output port 'out_lens'), but companion port 'lens' binds "
                       "'seq_lens' from workflow input 'seq_lens'" + tail}));
}

// tc's ids port is declared token_ids. Node 0's prompt (runtime prompt_tokens) passes. Node 1's
// negative prompt and node 3's position_ids output are flagged. A branch output is accepted only
// if every case supplies a proven token source: good mixes prompt with posgen's token_ids output
// and passes, while bad includes the opaque input ids, so node 6 lists both provenances.
TEST(StepTree, TokenIdentityProvenance) {
  const std::string p(P);
  Doc d{R"(    components:
      tc:
        implementation: {kind: onnx, artifact: tc.onnx}
        ports:
          inputs:
            ids: {dtype: int64, shape: [batch, seq]}
            embeds: {dtype: float32, shape: [batch, seq, 4]}
          roles: {ids: token_ids, embeds: inputs_embeds}
        contract: {id: vantro.token-context, version: "1"}
      posgen:
        implementation: {kind: onnx, artifact: pos.onnx}
        ports:
          outputs: {pos: {dtype: int64, shape: [batch, seq]}, ids: {dtype: int64, shape: [batch, seq]}}
          roles: {pos: position_ids, ids: token_ids}
    steps:
      - {kind: invoke, component: tc, inputs: {ids: prompt, embeds: emb}, outputs: {}}
      - {kind: invoke, component: tc, inputs: {ids: negative, embeds: emb}, outputs: {}}
      - {kind: invoke, component: posgen, inputs: {}, outputs: {pos: positions, ids: made}}
      - {kind: invoke, component: tc, inputs: {ids: positions, embeds: emb}, outputs: {}}
      - kind: branch
        predicate: flag
        cases:
          "a": {kind: invoke, component: posgen, inputs: {}, outputs: {pos: p2, ids: i2}}
          "b": {kind: invoke, component: posgen, inputs: {}, outputs: {pos: p3, ids: i3}}
        outputs:
          good: {cases: {"a": prompt, "b": i3}}
          bad: {cases: {"a": prompt, "b": ids}}
      - {kind: invoke, component: tc, inputs: {ids: good, embeds: emb}, outputs: {}}
      - {kind: invoke, component: tc, inputs: {ids: bad, embeds: emb}, outputs: {}}
)"};
  d.inputs =
      "      prompt: {contract: {dtype: int64, shape: [batch, seq]}, role: {kind: runtime, version: \"1\", role: "
      "prompt_tokens}, source: {kind: request}}\n"
      "      negative: {contract: {dtype: int64, shape: [batch, seq]}, role: {kind: runtime, version: \"1\", role: "
      "negative_prompt_tokens}, source: {kind: request}}\n"
      "      emb: {contract: {dtype: float32, shape: [batch, seq, 4]}, role: {kind: opaque}, source: {kind: "
      "application, name: emb}}\n";
  // Tail appended to each token-identity finding.
  const std::string tail =
      ". Bind a value originating from runtime prompt_tokens or a component output declared token_ids; dtype, rank, "
      "and shape cannot distinguish token identity from position IDs";
  EXPECT_EQ(keep_matching(validate_yaml(d), "binds token-context"),
            (Names{p + ".nodes[1] binds token-context component 'tc' token_ids port 'ids' to SSA value 'negative', whose "
                       "semantic provenance is workflow input 'negative' with runtime role NegativePromptTokens" + tail,
                   p + ".nodes[3] binds token-context component 'tc' token_ids port 'ids' to SSA value 'positions', "
                       "whose semantic provenance is component 'posgen' output port 'pos' declared position_ids" + tail,
                   p + ".nodes[6] binds token-context component 'tc' token_ids port 'ids' to SSA value 'bad', whose "
                       "semantic provenance is workflow input 'prompt' with runtime role prompt_tokens or workflow "
                       "input 'ids' with opaque semantic role" + tail}));
}

// Effect names are not trimmed: the component's "" is an empty domain and " kv" is an undescribed
// one, while the effects key " " counts as an empty domain name. A rewindable max_depth of 0 is
// rejected. In the serving case, an empty group map, an undefined active value, a done value with
// no request-aligned layout (flag) and a float accepted_len are each reported.
TEST(StepTree, EffectsAndServing) {
  const std::string p(P);
  run_cases(std::vector<Case>{
      {"component effect domains and effect declarations",
       {R"(    components:
      f:
        implementation: {kind: onnx, artifact: f.onnx}
        effects: ["", kv, " kv"]
    effects:
      kv: {retry: pure, speculation_safety: {kind: rewindable, max_depth: 0}}
      " ": {retry: pure, speculation_safety: {kind: none}}
    steps:
      - {kind: invoke, component: f, inputs: {}, outputs: {}}
)"},
       {"workflow component 'f' declares an empty effect domain",
        "workflow component 'f' declares effect domain ' kv' that pipeline.workflow.effects does not describe; every "
        "effect must declare its retry class and speculation safety",
        "pipeline.workflow.effects contains an empty domain name",
        "pipeline.workflow.effects.kv.speculation_safety rewindable max_depth must be greater than zero; use kind "
        "'none' to forbid speculation"}},
      {"serving without groups; undefined active, shared done, float accepted_len",
       {R"(    serving:
      active: nothing
      done: flag
      accepted_len: x
      state_service: {groups: {}}
    steps:
      - {kind: invoke, component: f, inputs: {a: x}, outputs: {b: y}}
)"},
       {"pipeline.workflow.serving.state_service.groups must declare at least one bound state group",
        "pipeline.workflow.serving.active references value 'nothing' before definition",
        "pipeline.workflow.serving.done '" "flag' must declare a request_aligned batch_layout on axis 0",
        "pipeline.workflow.serving.accepted_len must have an integer dtype",
        "pipeline.workflow.serving.accepted_len must be a scalar or rank-one tensor"}},
  });
}


// Per-row serving inputs: live as a request-aligned bool and taken as a request-aligned int64,
// which satisfy the active, done and accepted_len checks.
constexpr std::string_view kServedInputs =
    "      live: {contract: {dtype: bool, shape: [batch], batch_layout: {kind: request_aligned, axis: 0}}, role: "
    "{kind: opaque}, source: {kind: application, name: live}}\n"
    "      taken: {contract: {dtype: int64, shape: [batch], batch_layout: {kind: request_aligned, axis: 0}}, role: "
    "{kind: opaque}, source: {kind: application, name: taken}}\n";

// A Doc that adds the serving inputs and keeps the default version, package and components.
Doc served(std::string workflow) {
  Doc d{std::move(workflow)};
  d.inputs = std::string(kServedInputs);
  return d;
}

// Leaves the groups mapping open; each case appends its own group entries indented ten spaces.
constexpr std::string_view kServing = R"(    serving:
      active: live
      done: live
      accepted_len: taken
      state_service:
        groups:
)";

// The first case breaks one rule per group key: layout, logical_lengths, sequence_axis with
// replace, cascade, rollback_positions, port aliases and the checkpoint adapter. The second case
// breaks the indexed_scatter rules, including a write cursor that is advisory and therefore not
// restored with its buffer. The third case gives k1 and k2 the same key layer 1 and has only value
// layer 0, so value layer 1 is reported missing.
TEST(StateGroups, GroupRules) {
  const std::string serving(kServing);
  run_cases(std::vector<Case>{
      {"checkpoint, layout, lengths, replace with a sequence axis, capabilities and aliases",
       served(R"(    state:
      k0: {contract: {dtype: float32, shape: [batch, 4], batch_layout: {kind: request_aligned, axis: 0}}, scope: invocation, initializer: x, recurrence: {kind: bounded, axis: 1, max: n}, management: runtime, release_boundary: invocation, service_group: kv}
      lens: {contract: {dtype: float32, shape: [batch, 1]}, class: advisory, scope: invocation, initializer: x, recurrence: {kind: invariant}}
)" + serving + R"(          kv:
            kind: recurrent
            layout: " "
            sequence_axis: 1
            update: {kind: replace}
            logical_lengths: lens
            total_length: k0_total
            capabilities: {rollback_positions: 0, cascade: [other]}
            checkpoint: {adapter: vantro.kv-checkpoint, version: "1"}
            ports:
              f: {k0: {input: past, output: present}, ghost: {input: a, access: read_only}, lens: {input: a}}
              h: {k0: {input: a}}
    steps:
      - {kind: invoke, component: f, inputs: {a: x}, outputs: {b: y}}
)"),
       {"pipeline.workflow.serving.state_service.groups.kv.checkpoint (state kind Recurrent) requires known "
        "extension 'vantro.kv-checkpoint@1', but its authoritative registry status is 'known, but "
        "unavailable (fail closed)' at consumer 'vantro_metadata::validation::validate_checkpoint_extension' "
        "(scope: portable state checkpoint adapters on every backend/profile). Refusing before "
        "artifact/session/state allocation. Use an exact registered checkpoint adapter/version implemented "
        "by the selected runtime, or omit checkpoint to keep the state private.",
        "state service group 'kv' layout must not be empty",
        "state service group 'kv' logical_lengths state 'lens' must have an integer dtype",
        "state service group 'kv' logical_lengths state 'lens' must be a scalar or rank-one tensor",
        "state service group 'kv' logical_lengths state 'lens' must be rank one with one value per row",
        "state service group 'kv' logical_lengths state 'lens' must be semantic for checkpoint/replay",
        "state service group 'kv' total_length references value 'k0_total' before definition",
        "state service group 'kv' uses replace for fixed-size state but declares sequence_axis",
        "workflow state 'k0' binds replace-updated group 'kv' but declares a varying shape; replacement "
        "state must remain fixed-size",
        "state service group 'kv' cascades to unknown group 'other'",
        "state service group 'kv' rollback_positions must be greater than zero when present; omit it to "
        "declare that rollback is impossible",
        "state service group 'kv' port alias references unknown state 'ghost'",
        "state service group 'kv' component 'f' input alias 'past' is not a declared port",
        "state service group 'kv' component 'f' output alias 'present' is not a declared port",
        "state service group 'kv' port alias references state 'lens' bound to another service group",
        "state service group 'kv' component 'f' read-write alias for input 'a' declares no output; only a "
        "read_only borrow may omit one",
        "state service group 'kv' binds unknown component 'h'"}},
      {"indexed scatter",
       served(R"(    state:
      buf: {contract: {dtype: float32, shape: [batch, 4], batch_layout: {kind: request_aligned, axis: 0}}, scope: invocation, initializer: x, recurrence: {kind: growing, axis: 1, increment: taken, max: n}, management: runtime, release_boundary: invocation, service_group: kv}
      cursor: {contract: {dtype: float32, shape: [batch, 1]}, class: advisory, scope: invocation, initializer: x, recurrence: {kind: invariant}}
)" + serving + R"(          kv:
            kind: full_attention
            layout: bnsh
            sequence_axis: 1
            update: {kind: indexed_scatter, write_indices: cursor, capacity: wide, write_indices_ports: {f: nope, h: a}, kv_length_ports: {}}
            ports:
              f: {buf: {input: a, output: b, role: key, layer: 0}}
    steps:
      - {kind: invoke, component: f, inputs: {a: x}, outputs: {b: y}}
)"),
       {"state service group 'kv' declares an indexed_scatter update but no logical_lengths; the valid "
        "prefix of a fixed-capacity buffer is not derivable from its shape",
        "state service group 'kv' write_indices state 'cursor' must have an integer dtype",
        "state service group 'kv' write_indices state 'cursor' must be a scalar or rank-one tensor",
        "state service group 'kv' write_indices state 'cursor' must be rank one with one destination per row",
        "state service group 'kv' write_indices state 'cursor' must be semantic: a write cursor that is not "
        "restored with its buffer would overwrite live positions",
        "state service group 'kv' capacity 'wide' must have an integer dtype",
        "state service group 'kv' capacity 'wide' must be a scalar or rank-one tensor",
        "state service group 'kv' component 'f' write_indices port 'nope' is not a declared port",
        "state service group 'kv' binds write_indices to unknown component 'h'",
        "state service group 'kv' gives component 'f' key/value cache ports but declares no kv_length port "
        "for it; the valid prefix of a capacity-sized buffer is not recoverable from its shape, so the cache "
        "ABI it advertises cannot be bound",
        "workflow state 'buf' binds indexed_scatter group 'kv' but declares a varying shape; a scattered "
        "buffer's capacity is constant, and its length is carried by logical_lengths",
        "state service group 'kv' component 'f' must bind exactly one key and one value alias for the same "
        "attention layers; key layers are {0}, value layers are {}, missing value layers are [0], missing "
        "key layers are []",
        "pipeline.workflow state 'buf' flows from 'x' into 'f:a' as binding 'x', but their tensor "
        "representations are incompatible; insert an explicit typed, versioned conversion component before "
        "this reader",
        "pipeline.workflow component 'f' changes state 'buf' representation from input 'a' to output 'b' "
        "without a versioned component contract; declare the conversion protocol id and version"}},
      {"per-layer aliases and the key/value pairing",
       served(R"(    state:
      k0: {contract: {dtype: float32, shape: [batch, 4], batch_layout: {kind: request_aligned, axis: 0}}, scope: invocation, initializer: x, recurrence: {kind: invariant}, management: runtime, release_boundary: invocation, service_group: kv}
      k1: {contract: {dtype: float32, shape: [batch, 4], batch_layout: {kind: request_aligned, axis: 0}}, scope: invocation, initializer: x, recurrence: {kind: invariant}, management: runtime, release_boundary: invocation, service_group: kv}
      k2: {contract: {dtype: float32, shape: [batch, 4], batch_layout: {kind: request_aligned, axis: 0}}, scope: invocation, initializer: x, recurrence: {kind: invariant}, management: runtime, release_boundary: invocation, service_group: kv}
      v0: {contract: {dtype: float32, shape: [batch, 4], batch_layout: {kind: request_aligned, axis: 0}}, scope: invocation, initializer: x, recurrence: {kind: invariant}, management: runtime, release_boundary: invocation, service_group: kv}
)" + serving + R"(          kv:
            kind: full_attention
            layout: bnsh
            ports:
              f:
                k0: {input: a, output: b, role: key, layer: 0}
                k1: {input: a, output: b, role: key, layer: 1}
                k2: {input: a, output: b, role: key, layer: 1}
                v0: {input: a, output: b, role: value, layer: 0}
    steps:
      - {kind: invoke, component: f, inputs: {a: x}, outputs: {b: y}}
)"),
       {"state service group 'kv' binds 'k2' to layer 1 for component 'f', which another 'key' port already "
        "claims; one buffer would shadow the other",
        "state service group 'kv' component 'f' must bind exactly one key and one value alias for the same "
        "attention layers; key layers are {0, 1}, value layers are {0}, missing value layers are [1], "
        "missing key layers are []",
        "pipeline.workflow state 'k0' flows from 'x' into 'f:a' as binding 'x', but their tensor "
        "representations are incompatible; insert an explicit typed, versioned conversion component before "
        "this reader",
        "pipeline.workflow component 'f' changes state 'k0' representation from input 'a' to output 'b' "
        "without a versioned component contract; declare the conversion protocol id and version",
        "pipeline.workflow state 'k1' flows from 'x' into 'f:a' as binding 'x', but their tensor "
        "representations are incompatible; insert an explicit typed, versioned conversion component before "
        "this reader",
        "pipeline.workflow component 'f' changes state 'k1' representation from input 'a' to output 'b' "
        "without a versioned component contract; declare the conversion protocol id and version",
        "pipeline.workflow state 'k2' flows from 'x' into 'f:a' as binding 'x', but their tensor "
        "representations are incompatible; insert an explicit typed, versioned conversion component before "
        "this reader",
        "pipeline.workflow component 'f' changes state 'k2' representation from input 'a' to output 'b' "
        "without a versioned component contract; declare the conversion protocol id and version",
        "pipeline.workflow state 'v0' flows from 'x' into 'f:a' as binding 'x', but their tensor "
        "representations are incompatible; insert an explicit typed, versioned conversion component before "
        "this reader",
        "pipeline.workflow component 'f' changes state 'v0' representation from input 'a' to output 'b' "
        "without a versioned component contract; declare the conversion protocol id and version"}},
  });
}

TEST(StateGroups, CompressedAttentionLayers) {
  const std::string serving(kServing);
  // Builds one state cell line bound to a group; the doubled braces are literal braces in fmt, and
  // layout lets the odd cell use a batch axis outside its rank.
  auto cell = [](std::string name, std::string group, std::string layout = "{kind: request_aligned, axis: 0}") {
    return fmt::format("      {}: {{contract: {{dtype: float32, shape: [batch, 4], batch_layout: {}}}, scope: invocation, "
                       "initializer: x, recurrence: {{kind: invariant}}, management: runtime, release_boundary: "
                       "invocation, service_group: {}}}\n",
                       name, layout, group);
  };
  // records appends compressed_kv and index_key cells; carries replaces the compression_carry and
  // index_carry cells. Both groups are on layer 0 of f, with their ratios passed separately, and
  // extra_groups is appended after them.
  auto doc = [&](std::string ratio_a, std::string ratio_b, std::string extra_groups) {
    return served("    state:\n" + cell("ckv", "records") + cell("ikey", "records") + cell("carry", "carries") +
                  cell("icarry", "carries") + cell("odd", "odd", "{kind: request_aligned, axis: 2}") + serving +
                  "          records:\n            kind: compressed_attention\n            layout: l\n"
                  "            sequence_axis: 1\n"
                  "            properties: {kind: compressed_attention, ratio: " + ratio_a +
                  ", record_format: f32, recurrence: standard}\n"
                  "            ports: {f: {ckv: {input: a, output: b, role: compressed_kv, layer: 0}, "
                  "ikey: {input: a, output: b, role: index_key, layer: 0}}}\n"
                  "          carries:\n            kind: compressed_attention\n            layout: l\n"
                  "            update: {kind: replace}\n"
                  "            properties: {kind: compressed_attention, ratio: " + ratio_b +
                  ", record_format: f32, recurrence: standard}\n"
                  "            ports: {f: {carry: {input: a, output: b, role: compression_carry, layer: 0}, "
                  "icarry: {input: a, output: b, role: index_carry, layer: 0}}}\n" +
                  extra_groups + "    steps:\n      - {kind: invoke, component: f, inputs: {a: x}, outputs: {b: y}}\n");
  };
  // Keeps findings mentioning "compress" but drops those starting with "workflow state", so only
  // the compressed-attention checks are compared.
  auto findings = [](Doc d) {
    Names all = validate_yaml(d), kept;
    for (auto& f : all)
      if (f.find("compress") != std::string::npos && !f.starts_with("workflow state")) kept.push_back(f);
    return kept;
  };
  // ratio4 in both groups gives a complete set of roles. At ratio128 the index roles are reported
  // as unexpected, so that ratio expects no index records or carries.
  EXPECT_EQ(findings(doc("ratio4", "ratio4", "")), Names{});
  EXPECT_EQ(findings(doc("ratio128", "ratio128", "")),
            Names{"compressed-attention layer 0 for component 'f' with ratio 'Ratio128' has incomplete roles; missing "
                  "[], unexpected [IndexKey, IndexCarry]"});
  // The first contributing group in name order ("carries") sets the layer's properties.
  EXPECT_EQ(findings(doc("ratio4", "ratio128", "")),
            (Names{"compressed-attention layer 0 for component 'f' has contradictory properties across state groups "
                   "(including 'records')",
                   "compressed-attention layer 0 for component 'f' with ratio 'Ratio128' has incomplete roles; missing "
                   "[], unexpected [IndexKey, IndexCarry]"}));
  // odd declares compressed properties under a full_attention kind. zz uses FP4 for compressed-KV
  // records, an undefined recurrence, a carry role in an append group, a cell with no role, a cell
  // with no layer and a batch axis outside rank 2. zz also contradicts layer 0's properties and
  // repeats CompressionCarry.
  EXPECT_EQ(
      findings(doc("ratio4", "ratio4",
                   "          odd:\n            kind: full_attention\n            layout: l\n"
                   "            properties: {kind: compressed_attention, ratio: ratio4, record_format: "
                   "fp4_e2m1_block32, recurrence: multi_token_prediction}\n"
                   "          zz:\n            kind: compressed_attention\n            layout: l\n"
                   "            properties: {kind: compressed_attention, ratio: ratio4, record_format: "
                   "fp4_e2m1_block32, recurrence: multi_token_prediction}\n"
                   "            ports: {f: {ckv: {input: a, output: b, role: compression_carry, layer: 0}, odd: "
                   "{input: a, output: b, role: compressed_kv}, ikey: {input: a, output: b}}}\n")),
      (Names{"state service group 'odd' declares compressed_attention properties but its kind is 'FullAttention'",
             "state service group 'zz' declares fp4_e2m1_block32 as its compressed-KV record format; FP4 is reserved "
             "for index_key records",
             "state service group 'zz' declares multi_token_prediction compression recurrence, which this contract "
             "does not define",
             "compressed-attention state group 'zz' cell 'ckv' role 'CompressionCarry' is incompatible with update "
             "'Append'; record roles append and carry roles replace",
             "compressed-attention state group 'zz' component 'f' cell 'ikey' must declare a typed state role",
             "compressed-attention state group 'zz' cell 'odd' must declare its layer index",
             "compressed-attention state group 'zz' cell 'odd' declares batch axis Some(2) outside rank 2",
             "compressed-attention layer 0 for component 'f' has contradictory properties across state groups "
             "(including 'zz')",
             "compressed-attention layer 0 for component 'f' declares role 'CompressionCarry' more than once ('carry' "
             "and 'ckv')"}));
}

// a and b both name a continuation, kept is semantic session state nothing reaches, and hint is
// advisory and draws no finding. The partition below then places a and b as continuation carries
// and the other two as uncarried.
TEST(StateGroups, SessionCellsNothingCarriesAndTwoConversations) {
  auto session = [](std::string name, std::string extra) {
    return fmt::format("      {}: {{contract: {{dtype: int64, shape: [batch, 4], batch_layout: {{kind: request_aligned, "
                       "axis: 0}}}}, scope: session, initializer: ids, recurrence: {{kind: bounded, axis: 1, max: n}}, "
                       "management: runtime, release_boundary: session{}}}\n",
                       name, extra);
  };
  // prompt_prefix continuation reading the ids input and producing the out output.
  const std::string cont = ", session: {continuation: {kind: prompt_prefix, prompt_input: ids, tokens_output: out}}";
  Doc d{"    state:\n" + session("a", cont) + session("b", cont) + session("kept", "") +
        session("hint", ", class: advisory") +
        "    steps:\n      - {kind: invoke, component: f, inputs: {a: x}, outputs: {b: y}}\n"};
  Names kept;
  for (auto& f : validate_yaml(d))
    if (f.find("session continuations") != std::string::npos || f.find("nothing in this document") != std::string::npos)
      kept.push_back(f);
  EXPECT_EQ(kept, (Names{"pipeline.workflow.state.kept is session-scoped and semantic, but no loop carries it, no state "
                         "service group holds it, and its lease names no continuation; nothing in this document says "
                         "how the next invocation reaches the value the lease keeps",
                         "pipeline.workflow.state declares 2 session continuations (a, b); a package has one "
                         "conversation, and two cells claiming it leaves no answer about which one a turn continues"}));
  // Read without a version or package line; only the partition is checked here, not validation.
  auto doc = read_inference_metadata_yaml(fmt::format("pipeline:\n  workflow:\n{}{}{}", kShared, kComponents, d.workflow));
  ASSERT_TRUE(doc) << doc.error().display();
  auto p = partition_fixed_shape_values(doc->pipeline->workflow);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->carried, (std::map<std::string, SessionCarry>{{"a", SessionCarry::Continuation},
                                                            {"b", SessionCarry::Continuation}}));
  EXPECT_EQ(p->uncarried, (std::set<std::string>{"hint", "kept"}));
}

// Builds a pipeline with no version line and empty steps, and runs only the packed-value checks on
// the parsed workflow, so these tests see none of the step-tree findings.
Names packed_findings(const std::string& workflow, const std::string& inputs = "") {
  std::string shared(kShared);
  // The same splice as validate_yaml, with extra inputs inserted after the inputs line.
  shared.insert(shared.find("    inputs:\n") + 12, inputs);
  auto doc = read_inference_metadata_yaml(fmt::format("pipeline:\n  workflow:\n{}{}    steps: []\n", shared, workflow));
  EXPECT_TRUE(doc) << doc.error().display();
  if (!doc) return {"(unreadable)"};
  Findings out;
  check_packed_values(doc->pipeline->workflow, out);
  return out;
}

// Findings run through the ports in name order (deep, none, rows, side, wide), not in declaration
// order. A valid_lengths value needs rank equal to the number of axes outside its padded
// dimension: h is axis 2 of rows, so rl needs rank 2; d is axis 1 of wide, so dl needs rank 1. A
// packed value may have between one and two ownership levels, and axis 0 is the only packed axis
// accepted.
TEST(Packing, PackedValuesAndPadding) {
  const std::string C = "workflow component 'c'";
  const std::string tail_p2 = "; a packed axis must be axis 0, because only then is each request's span a contiguous "
                              "range that can be aliased rather than gathered";
  Names got = packed_findings(R"(    components:
      c:
        implementation: {kind: onnx, artifact: c.onnx}
        ports:
          inputs:
            wide: {dtype: float32, shape: [n, d], batch_layout: {kind: token_packed, axis: 2, levels: []}, padding: [{dimension: d, valid_lengths: dl}]}
            side: {dtype: float32, shape: [n, d], batch_layout: {kind: token_packed, axis: 1, levels: [{offsets: o, owner: o}]}}
            deep: {dtype: float32, shape: [n], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: a, owner: b}, {offsets: a, owner: b}, {offsets: a, owner: b}]}}
            none: {dtype: float32, shape: [n], batch_layout: {kind: token_packed, axis: 0, levels: []}}
            rows: {dtype: float32, shape: [batch, t, h], batch_layout: {kind: request_aligned, axis: 0}, padding: [{dimension: h, valid_lengths: rl}, {dimension: h, valid_lengths: rl}]}
            rl: {dtype: int32, shape: [batch]}
            dl: {dtype: int64, shape: []}
            o: {dtype: int64, shape: [n]}
)");
  EXPECT_EQ(got, (Names{
      C + " input 'deep' declares 3 ownership levels, more than the 2 a packed value may carry; parts in items in rows "
          "is the deepest chain this schema states, and a deeper one is a schema change rather than something a "
          "package asserts into existence",
      C + " input 'none' packs items but declares no ownership levels; a packed run is only attributable to requests "
          "through at least one offsets/owner pair",
      C + " input 'rows' valid_lengths 'rl' is int32 but must be int64; it counts real entries of dimension 'h'",
      C + " input 'rows' valid_lengths 'rl' declares shared but must declare request_aligned on axis 0; it has one "
          "entry per position of the axes outer to 'h' and must preserve the owning value's request-row layout exactly "
          "when that request axis is outer to the padded dimension",
      C + " input 'rows' valid_lengths 'rl' has rank 1 but dimension 'h' is axis 2, so it must have rank 2: one entry "
          "per position of the axes outer to 'h'",
      C + " input 'rows' declares padding on dimension 'h' more than once; one dimension has one padded extent, so two "
          "companions would be two truths about one fact",
      C + " input 'side' packs items along axis 1" + tail_p2,
      C + " input 'side' names 'o' as both its level 0 offsets and its level 0 owner; the two are different vectors of "
          "different lengths, so one value cannot be both",
      C + " input 'side' packs 'd' items on axis 1 but its level 0 owner map 'o' is 'n' long; the owner map has "
          "exactly one entry per packed item, so both must name the same extent",
      C + " input 'side' declares level 0 offsets 'o' and owner map 'o' with the same extent 'n'; offsets carries one "
          "entry per parent plus a final total while the owner map carries one entry per unit, so the two are never "
          "equal",
      C + " input 'wide' packs items along axis 2, outside its rank 2",
      C + " input 'wide' valid_lengths 'dl' has rank 0 but dimension 'd' is axis 1, so it must have rank 1: one entry "
          "per position of the axes outer to 'd'"}));
}

// row_scope axis 2 exceeds the ranks of mask, made and out. An input may not declare an extent, a
// produced output level needs offsets the component itself outputs, and one offsets vector must
// pair with the same owner and resolve to the same extents everywhere, across components too.
// Budget entries must name a count-rooted path of distinct dimensions with a nonzero bound; the
// duplicated ['rows', 'rows'] entry is reported once per entry and once as a repeat.
TEST(Packing, LevelsPairsCapacityAndOwners) {
  const std::string C = "workflow component 'c'";
  const std::string L = C + " batch_capacity";
  Names got = packed_findings(R"(    components:
      c:
        implementation: {kind: onnx, artifact: c.onnx}
        effects: [kv]
        row_scope: {axis: 2}
        batch_capacity:
          uniform_dimensions: [h, h, items, ghost]
          budgets: [{dimensions: [], max_total: 0}, {dimensions: [h], max_total: 4}, {dimensions: [rows, rows], max_total: 0}, {dimensions: [rows, rows], max_total: 8}]
        ports:
          inputs:
            packed: {dtype: float32, shape: [items, h, w], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: offs, owner: own, extent: produced}]}}
            offs: {dtype: int64, shape: [runs]}
            own: {dtype: int64, shape: [items]}
            mask: {dtype: bool, shape: [rows, 4], batch_layout: {kind: request_aligned, axis: 0}}
          outputs:
            out: {dtype: float32, shape: [items, h], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: offs, owner: own, extent: preserved}]}}
            made: {dtype: float32, shape: [items2], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: offs, owner: own2, extent: produced}, {offsets: offs3, owner: own3}]}}
            own2: {dtype: int64, shape: [items2]}
      d:
        implementation: {kind: onnx, artifact: d.onnx}
        ports:
          inputs:
            again: {dtype: float32, shape: [many], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: offs, owner: own}]}}
            offs: {dtype: int64, shape: [other_runs]}
            own: {dtype: int64, shape: [many]}
)");
  // The symbol list in the 'ghost' finding holds only c's own port dimensions, sorted; d's 'many'
  // and 'other_runs' are not in it.
  EXPECT_EQ(got, (Names{
      C + " declares row_scope axis 2 but input port 'mask' has rank 2",
      C + " input port 'mask' is request-aligned on a different axis than the declared row_scope axis 2",
      C + " declares row_scope axis 2 but output port 'made' has rank 1",
      C + " declares row_scope axis 2 but output port 'out' has rank 2",
      C + " input 'packed' declares level 0 extent produced; every count of a value a component consumes is one its "
          "caller assembled, so only an output states where a level came from",
      C + " output 'made' names 'offs3' as its level 1 offsets, which is not a declared value or port in that scope",
      C + " output 'made' names 'own3' as its level 1 owner map, which is not a declared value or port in that scope",
      C + " output 'made' declares level 0 extent produced but its offsets 'offs' is not an output port of the same "
          "component; a level the graph decides is described by companions the graph emits",
      C + " output 'made' packs items but declares no extent for level 1; a level either preserves an input level's "
          "units one for one or produces its own, and a runtime that guessed would split the result at the wrong "
          "boundaries",
      C + " output 'made' pairs offsets 'offs' with owner map 'own2', but workflow component 'c' input 'packed' pairs "
          "the same offsets with 'own'; one offsets vector describes one grouping, so the two cannot both be right",
      "workflow component 'd' input 'again' resolves the offsets 'offs' of the level pairing 'offs' with 'own' to "
      "extent 'other_runs', but workflow component 'c' input 'packed' resolves the same companion to 'runs'; a pair "
      "is one mapping wherever it is named, so its counts cannot differ by the port that names it",
      "workflow component 'd' input 'again' resolves the owner map 'own' of the level pairing 'offs' with 'own' to "
      "extent 'many', but workflow component 'c' input 'packed' resolves the same companion to 'items'; a pair is one "
      "mapping wherever it is named, so its counts cannot differ by the port that names it",
      L + " declares a budgets entry naming no dimension; a bound with nothing to bind cannot be evaluated against a "
          "group",
      L + " budgets ['h'], whose outermost dimension 'h' is a property of one item rather than a count of them; a "
          "budget is a nesting path read outermost first, and one that never reaches a quantity the scheduler chooses "
          "bounds nothing about the group. Root it at 'items', 'items2', 'rows', or compose it as a path beginning "
          "there",
      L + " budgets ['rows', 'rows'] at 0; every budget is an upper bound on an assembled group, and a bound of zero "
          "forbids the single-item invocation the component is otherwise required to serve",
      L + " budgets ['rows', 'rows'], which names 'rows' twice; a composed budget multiplies distinct extents, and "
          "squaring one is not a footprint",
      L + " budgets ['rows', 'rows'], which names 'rows' twice; a composed budget multiplies distinct extents, and "
          "squaring one is not a footprint",
      L + " budgets ['rows', 'rows'] more than once; two bounds on one footprint is two numbers for one fact, and a "
          "runtime honouring either would be honouring neither",
      L + " lists uniform dimension 'h' twice; the list states which extents must agree, and stating one twice states "
          "nothing further",
      L + " requires uniform dimension 'items', which is the packed extent of port 'packed' rather than a property of "
          "one item; a uniform dimension says what must agree between items for them to share an invocation, and "
          "pinning a count would forbid the very raggedness the packed layout declares. Bound it with a budget "
          "instead, or drop the ownership level and declare a fixed group",
      L + " requires uniform dimension 'ghost', which no port of the component declares; declared symbols are 'h', "
          "'items', 'items2', 'rows', 'runs', 'w'",
      L + " declares no budget for 'items', the units input 'packed' packs at ownership level 0; a scheduler chooses "
          "how many of those to group, so an unbudgeted level is unbounded in exactly the quantity it controls",
      L + " leaves 'w' free on input 'packed' axis 2 but declares neither a padding entry on it nor a packed axis that "
          "consumes it; a dimension items may differ on has to say how the difference is reconciled",
      L + " declares row_scope on axis 2, which no port of the component declares as its request axis; per-row state "
          "is selected by row position, so the axis has to be one the component's rows actually stack along"}));
}

// tokens fixes its packed axis at 8, which a packed extent (the sum of the group's items) cannot
// be. The owner map of a level comes from a workflow input marked externally_suppliable, which is
// rejected. The preserved level on pooled and the budget on parts draw no finding.
TEST(Packing, PreservedLevelsFixedPackedAxesAndSuppliedOwners) {
  const std::string L = "workflow component 'c' batch_capacity";
  Names got = packed_findings(R"(    components:
      c:
        implementation: {kind: onnx, artifact: c.onnx}
        batch_capacity: {uniform_dimensions: [], budgets: [{dimensions: [parts], max_total: 64}]}
        ports:
          inputs:
            tokens: {dtype: float32, shape: [8], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: item_offsets, owner: owner}, {offsets: part_offsets, owner: part_owner}]}}
            item_offsets: {dtype: int64, shape: [rows_plus_one]}
            part_offsets: {dtype: int64, shape: [items_plus_one]}
            part_owner: {dtype: int64, shape: [parts]}
          outputs:
            pooled: {dtype: float32, shape: [parts], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: part_offsets, owner: part_owner, extent: preserved}]}}
      d:
        implementation: {kind: onnx, artifact: d.onnx}
        ports:
          inputs:
            again: {dtype: float32, shape: [items], batch_layout: {kind: token_packed, axis: 0, levels: [{offsets: item_offsets, owner: owner}]}}
            item_offsets: {dtype: int64, shape: [rows_plus_one]}
)",
                              "      owner: {contract: {dtype: int64, shape: [items]}, role: {kind: opaque}, source: {kind: "
                              "application, name: owner}, externally_suppliable: true}\n");
  EXPECT_EQ(got,
            (Names{L + " groups input 'tokens', which packs items along axis 0 but fixes that axis at 8; a packed extent "
                       "is the sum of the group's items and cannot be a literal",
                   "workflow input 'owner' is externally_suppliable but workflow component 'c' input 'tokens' names it as "
                   "an ownership owner map; an owner map indexes into a batch the application never sees, and the "
                   "per-request view is derived by rebasing that request's offsets, so an owner map is runtime-internal "
                   "and cannot be supplied"}));
}

// Effect tokens are written by lowering, so a wrong token only comes from a hand-built tree.
TEST(StepTree, EffectTokenRules) {
  // A hand-built spec: f is an ONNX component with one effect domain, kv.
  WorkflowSpecWire w;
  w.components["f"].implementation = OnnxImplementation{"f.onnx"};
  w.components["f"].effects = {"kv"};
  // Builds an invoke of f with only a kv transition and no ports bound.
  auto invoke = [](std::string consumes, std::string produces) {
    InvokeNode n{"f", {}, {}, {}};
    n.effects["kv"] = {std::move(consumes), std::move(produces)};
    return WorkflowNode(std::move(n));
  };
  // Starts the walk with no defined values and the given effect tokens (kv at kv.0 by default),
  // validates at v1.8 under the path "s" and returns the findings.
  auto walk = [&](WorkflowNode node, StringMap tokens = {{"kv", "kv.0"}}) {
    StepScopes s = initial_step_scopes(w, {}, tokens);
    Findings out;
    validate_step_tree(node, w, SchemaVersion{1, 8}, s, "s", out);
    return out;
  };
  {
    SequenceNode seq;
    seq.nodes.push_back(invoke("kv.0", "kv.1"));
    seq.nodes.push_back(invoke("kv.0", "kv.1"));
    seq.nodes.push_back(invoke("kv.1", "kv.2"));
    // The second invoke both consumes a stale token and reproduces kv.1. The third invoke,
    // consuming kv.1, draws nothing, so the current token is kv.1 when it runs.
    EXPECT_EQ(walk(WorkflowNode(std::move(seq))),
              (Names{"s.nodes[1].effects.kv consumes effect token 'kv.0', but current token is 'kv.1'",
                     "s.nodes[1].effects.kv produces duplicate effect token 'kv.1'"}));
  }
  {
    SequenceNode seq;
    seq.nodes.push_back(invoke("kv.0", "kv.1"));
    seq.nodes.push_back(invoke("kv.1", "kv.2"));
    // With no starting tokens, only the first invoke's use of kv is reported.
    EXPECT_EQ(walk(WorkflowNode(std::move(seq)), {}),
              (Names{"s.nodes[0].effects.kv references undeclared effect 'kv'"}));
  }
  {  // a loop whose body leaves the effect where it started, and produces a token seen before
    LoopNode loop;
    loop.continue_when = "go";
    loop.max_iterations = "n";
    // incoming kv.0, body input kv.1, body output kv.2 and produces kv.0. The body actually ends
    // at kv.3, and kv.0 was already issued before the loop.
    loop.effects["kv"] = WorkflowLoopEffect{"kv.0", "kv.1", "kv.2", "kv.0"};
    // std::get would throw unless a default LoopNode's body holds a SequenceNode.
    std::get<SequenceNode>(*loop.body).nodes.push_back(invoke("kv.1", "kv.3"));
    // go and n are declared as scalar bool and int64 inputs and passed as defined values, so the
    // loop's predicate and counter draw no findings.
    w.inputs["go"].contract = TensorContract{"bool", {}, false, SharedLayout{}, {}};
    w.inputs["n"].contract = TensorContract{"int64", {}, false, SharedLayout{}, {}};
    StepScopes s = initial_step_scopes(w, {"go", "n"}, {{"kv", "kv.0"}});
    Findings out;
    validate_step_tree(WorkflowNode(std::move(loop)), w, SchemaVersion{1, 8}, s, "s", out);
    EXPECT_EQ(out, (Names{"s.effects.kv body produces 'kv.2', but the final body token is Some(\"kv.3\")",
                          "s.effects.kv.produces 'kv.0' is already produced"}));
    // After the loop the scope's kv token is still kv.0.
    EXPECT_EQ(s.tokens.at("kv"), "kv.0");
  }
  {  // a branch arm advancing an unmerged effect, and a merge whose joined token is a case successor
    BranchNode b;
    b.predicate = "go";
    b.cases.emplace("a", invoke("kv.0", "kv.1"));
    b.cases.emplace("b", WorkflowNode(SequenceNode{{invoke("kv.0", "kv.2")}}));
    StepScopes s = initial_step_scopes(w, {"go", "n"}, {{"kv", "kv.0"}});
    Findings out;
    // Copied before b is moved into the walk, so the merged variant starts from the same two
    // cases.
    BranchNode merged = b;
    validate_step_tree(WorkflowNode(std::move(b)), w, SchemaVersion{1, 8}, s, "s", out);
    EXPECT_EQ(out, (Names{"s.cases.a changes effect 'kv' without an explicit branch merge",
                          "s.cases.b changes effect 'kv' without an explicit branch merge"}));
    // Case b declares kv.9 but its arm ends at kv.2, and the joined token kv.1 repeats case a's
    // successor. A fresh scope s2 keeps the first walk's token changes out of this one.
    merged.effects["kv"] = WorkflowBranchEffectMerge{"kv.0", {{"a", "kv.1"}, {"b", "kv.9"}}, std::nullopt, "kv.1"};
    StepScopes s2 = initial_step_scopes(w, {"go", "n"}, {{"kv", "kv.0"}});
    out.clear();
    validate_step_tree(WorkflowNode(std::move(merged)), w, SchemaVersion{1, 8}, s2, "s", out);
    EXPECT_EQ(out, (Names{"s.effects.kv.cases.b declares successor 'kv.9', but the case produces Some(\"kv.2\")",
                          "s.effects.kv joined successor 'kv.1' must be distinct from every case-local successor"}));
  }
}

TEST(StepTree, ExportedStateUpdates) {
  // Builds a loop that carries cell to next, seeded by its initializer.
  auto loop = [](std::string cell, std::string next) {
    LoopNode l;
    l.carried.push_back(WorkflowLoopCarry{cell, "", LoopCarrySource::Initializer, cell, "", std::move(next), {}, {}});
    return WorkflowNode(std::move(l));
  };
  SequenceNode seq;
  seq.nodes.push_back(loop("c", "first"));
  seq.nodes.push_back(loop("c", "second"));
  // In a sequence the later loop's binding, "second", is the one exported for c.
  EXPECT_EQ(exported_state_updates(WorkflowNode(seq)), (StringMap{{"c", "second"}}));

  BranchNode inner;
  inner.cases.emplace("a", loop("c", "v1"));
  inner.cases.emplace("b", loop("c", "v2"));
  inner.outputs["o"] = WorkflowBranchOutput{{{"a", "v1"}, {"b", "v2"}}, std::nullopt};
  inner.outputs["p"] = WorkflowBranchOutput{{{"a", "v1"}}, std::nullopt};
  // With outputs o (both cases) and p (case a only) declared, the expected export for c is p.
  EXPECT_EQ(exported_state_updates(WorkflowNode(inner)), (StringMap{{"c", "p"}}));
  inner.outputs.erase("p");
  BranchNode outer;
  outer.cases.emplace("x", WorkflowNode(std::move(inner)));
  // An outer branch that declares no outputs exports nothing, even though its inner branch exports
  // c through o.
  EXPECT_EQ(exported_state_updates(WorkflowNode(std::move(outer))), StringMap{});
}

TEST(StepTree, SharedChecks) {
  auto contract = [](std::string dtype, std::vector<TensorDimension> shape) {
    return TensorContract{std::move(dtype), std::move(shape), false, SharedLayout{}, {}};
  };
  Findings out;
  // fp16 and float16 count as the same dtype here, and symbolic n against 4 draws no finding, so
  // the only finding is axis 0 (2 against 3). "Float32" against "float32" is a mismatch, so dtype
  // case matters.
  check_contract_compatibility(contract("fp16", {std::uint64_t{2}, std::string("n")}),
                               contract("float16", {std::uint64_t{3}, std::uint64_t{4}}), "L", out);
  check_contract_compatibility(contract("Float32", {}), contract("float32", {}), "L", out);
  // For prefix emission, fp16 against float16 is reported as a dtype or rank mismatch. For [1,16]
  // against [2,32] only axis 0 is reported, and rank-0 contracts are rejected because valid_length
  // needs rank at least 1.
  check_prefix_emission_compatibility(contract("fp16", {std::uint64_t{1}}), contract("float16", {std::uint64_t{1}}),
                                      "P", out);
  check_prefix_emission_compatibility(contract("int64", {std::uint64_t{1}, std::uint64_t{16}}),
                                      contract("int64", {std::uint64_t{2}, std::uint64_t{32}}), "P", out);
  check_prefix_emission_compatibility(contract("int64", {}), contract("int64", {}), "P", out);
  const auto v = contract("float16", {std::uint64_t{1}, std::uint64_t{8}, std::uint64_t{128}});
  const auto st = contract("fp16", {std::uint64_t{1}, std::uint64_t{8}, std::uint64_t{64}});
  // Value [1,8,128] against state [1,8,64] is reported for a growing axis 2 with false. The same
  // call with true is not reported, and neither is a bounded axis 2. bfloat16 against float16 is
  // reported.
  check_state_contract_compat(v, st, GrowingShape{2, "i", "m"}, false, "G", out);
  check_state_contract_compat(v, st, GrowingShape{2, "i", "m"}, true, "G", out);
  check_state_contract_compat(v, st, BoundedShape{2, "m"}, false, "B", out);
  check_state_contract_compat(contract("bfloat16", {}), contract("float16", {}), InvariantShape{}, false, "D", out);
  EXPECT_EQ(out, (Names{"L has incompatible dimensions at axis 0: 2 -> 3",
                        "L has incompatible tensor contracts: Float32 rank 0 -> float32 rank 0",
                        "P has incompatible dtype or rank for prefix emission",
                        "P has incompatible fixed dimension at axis 0",
                        "P valid_length requires emitted value and output contracts with rank >= 1",
                        "G has incompatible state dimension at axis 2",
                        "D is incompatible with state contract float16 rank 0"}));
  std::map<std::string, WorkflowComponent> components;
  components["p"].ports.inputs["in"] = contract("float32", {});
  components["p"].ports.outputs["out"] = contract("float32", {});
  out.clear();
  // The role " " counts as empty but is still checked, so 'nope' is reported under it, and 'a'
  // names an output where an input is required. The "either" call accepts both an output and an
  // input. The call for component q, absent from the map, draws no findings even for an empty
  // role.
  check_protocol_role_ports(components, {{" ", "nope"}, {"a", "out"}}, "p", "input", "speculative.port_bindings", out);
  check_protocol_role_ports(components, {{"a", "out"}, {"b", "in"}}, "p", "either", "speculative.target_port_bindings",
                            out);
  check_protocol_role_ports(components, {{"", "nope"}}, "q", "input", "x", out);
  EXPECT_EQ(out, (Names{"speculative.port_bindings contains an empty protocol role",
                        "speculative.port_bindings.  names 'nope', which is not a declared input port of component 'p'",
                        "speculative.port_bindings.a names 'out', which is not a declared input port of component 'p'"}));
  // Several sources are listed sorted and joined by "or"; a single source is returned bare.
  EXPECT_EQ(describe_source_lineage({"b", "a"}), "ambiguous sources (a or b)");
  EXPECT_EQ(describe_source_lineage({"only"}), "only");
  EXPECT_EQ(semantic_source_text(std::nullopt, "v"), "SSA value 'v' with no proved semantic source");
  {  // an inner loop wins over the loop holding it; setup and steps count together
    const WorkflowStep inner = LoopStep{{InvokeStep{"a", {}, {}}}, {InvokeStep{"b", {}, {}}}};
    const WorkflowStep outer = LoopStep{{}, {InvokeStep{"c", {}, {}}, inner}};
    const WorkflowStep seq = SequenceStep{{LoopStep{{}, {InvokeStep{"a", {}, {}}}}, outer}};
    std::set<std::string> region;
    EXPECT_TRUE(find_co_invoking_loop(seq, "a", "b", region));
    EXPECT_EQ(region, (std::set<std::string>{"a", "b"}));
    std::set<std::string> none;
    // On no match the region set is left empty.
    EXPECT_FALSE(find_co_invoking_loop(seq, "a", "z", none));
    EXPECT_TRUE(none.empty());
  }
  std::set<std::string> emitted;
  const WorkflowStep loop = LoopStep{{EmitStep{"a", {}, {}, "o"}}, {EmitStep{"b", {}, {}, "o"}, EmitStep{"a", {}, {}, "o"}}};
  // Only candidates emitted somewhere in the loop, setup included, are collected: b is not a
  // candidate and c is never emitted.
  collect_emitted_values_in(loop, {"a", "c"}, emitted);
  EXPECT_EQ(emitted, (std::set<std::string>{"a"}));
  // Symbolic dimensions print quoted, and AnyDim prints "Any".
  EXPECT_EQ(format_dimension(std::string("batch")), "'batch'");
  EXPECT_EQ(format_dimension(AnyDim{}), "Any");
  EXPECT_EQ(format_batch_layout(RequestExpanded{0, 4}), "request_expanded on axis 0 with factor 4");
  // float64 is not counted as a float dtype, and dtype names are case-sensitive ("Float32" is
  // rejected). bool is not an integer, while uint16 is.
  EXPECT_FALSE(is_float_dtype("float64"));
  EXPECT_FALSE(is_float_dtype("Float32"));
  EXPECT_FALSE(is_integer_dtype("bool"));
  EXPECT_TRUE(is_integer_dtype("uint16"));
}

}  // namespace
}  // namespace vantro::metadata
