// Workflow lowering: effect tokens of the node tree, the state walk and the state checks.
#include <gtest/gtest.h>

#include "vantro/document/record.hpp"
#include "vantro/metadata/decoder_workflow.hpp"
#include "vantro/metadata/lowering.hpp"
#include "vantro/metadata/metadata.hpp"

namespace vantro::metadata {
namespace {

using Lines = std::vector<std::string>;

// Prepends "manifest: {}" so every spec parses with a manifest key. A parse failure records a
// non-fatal failure with the reader's error text and returns a default-constructed spec, so the
// calling test keeps going and fails on its own later assertions.
WorkflowSpecWire spec_of(const std::string& yaml) {
  auto r = document::read_yaml<WorkflowSpecWire>("manifest: {}\n" + yaml);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return r ? *r : WorkflowSpecWire{};
}

// Formats one effect transition as "consumes->produces"; for example a transition from io.0 to
// io.1 prints "io.0->io.1". The invoke, emit and carry lines all use this form.
std::string t(const EffectTransition& e) { return e.consumes + "->" + e.produces; }

// One line per node, indented by depth.
void render(const WorkflowNode& node, int depth, Lines& out) {
  // Two spaces per level: the root sequence at depth 0 is flush left, its children get two spaces,
  // and a loop's setup sequence at depth 2 gets four.
  const std::string pad(2 * depth, ' ');
  // The if-constexpr chain picks each alternative's text at compile time; an alternative the chain
  // does not name adds no line at all.
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, SequenceNode>) {
          out.push_back(pad + "seq");
          for (const auto& c : n.nodes) render(c, depth + 1, out);
        } else if constexpr (std::is_same_v<T, InvokeNode>) {
          std::string s = pad + "invoke " + n.component;
          // An invoke with no effect transitions prints only its component, as "invoke dec" does
          // in the golden below.
          for (const auto& [e, tr] : n.effects) s += " " + e + ":" + t(tr);
          out.push_back(s);
        } else if constexpr (std::is_same_v<T, EmitNode>) {
          out.push_back(pad + "emit " + n.output + " " + n.effect_name + ":" + t(n.effect));
        } else if constexpr (std::is_same_v<T, LoopNode>) {
          out.push_back(pad + "loop setup");
          render(*n.setup, depth + 1, out);
          // The carry source is printed as its integer value, so the golden "seed_kv/0" depends on
          // how that enumeration is numbered.
          for (const auto& c : n.carried) {
            out.push_back(pad + "carry " + c.cell + " from " + c.current + "/" +
                          std::to_string(static_cast<int>(c.current_source)) + " read " + t(c.read_effect) +
                          " write " + t(c.write_effect) + " next " + c.body_output);
          }
          out.push_back(pad + "loop body");
          render(*n.body, depth + 1, out);
          // One line per effect threaded through the loop: the token entering the loop, the body's
          // first and last tokens, and the token the loop produces after it.
          for (const auto& [e, le] : n.effects) {
            out.push_back(pad + "loop effect " + e + " " + le.incoming + " " + le.body_input + "->" + le.body_output +
                          " => " + le.produces);
          }
        } else if constexpr (std::is_same_v<T, BranchNode>) {
          out.push_back(pad + "branch " + n.predicate);
          // Cases print in the container's key order, not in document order: the YAML below lists
          // case b before case a, and the golden prints "case a" first.
          for (const auto& [k, c] : n.cases) {
            out.push_back(pad + "case " + k);
            render(c, depth + 1, out);
          }
          for (const auto& [e, m] : n.effects) {
            std::string s = pad + "merge " + e + " " + m.incoming;
            for (const auto& [k, tok] : m.cases) s += " " + k + "=" + tok;
            // A merge with no default token prints "default=-".
            s += " default=" + m.default_token.value_or("-") + " => " + m.produces;
            out.push_back(s);
          }
        }
      },
      static_cast<const WorkflowNode::variant&>(node));
}

// Initial tokens come first, one line per effect domain, and then the node tree from the root at
// depth 0.
Lines render_plan(const WorkflowStatePlan& p) {
  Lines out;
  for (const auto& [e, tok] : p.initial_tokens) out.push_back("initial " + e + " " + tok);
  render(p.root, 0, out);
  return out;
}

// One int64 contract of shape [1], reused for every state cell and port in this file so that
// representations match unless a test changes one.
constexpr const char* kContract = "{dtype: int64, shape: [1]}";

// Only enc declares an effect domain (io), so invocations of dec carry no effect tokens.
const std::string kTokenWorkflowComponents = std::string(R"(
components:
  enc: {implementation: {kind: binding}, effects: [io]}
  dec: {implementation: {kind: binding}}
)");
// One invocation-scoped cell kv seeded by seed_kv; it becomes the state:kv effect domain in the
// plan.
const std::string kTokenWorkflowState = std::string(R"(
state:
  kv: {contract: )") + kContract + R"(, scope: invocation, initializer: seed_kv, recurrence: {kind: invariant}}
)";
// A root sequence: enc, then a loop whose setup calls enc and whose body calls dec and emits,
// carrying kv, then a branch whose cases are written b before a.
const std::string kTokenWorkflowSteps = R"(
steps:
  - {kind: invoke, component: enc}
  - kind: loop
    setup: [{kind: invoke, component: enc}]
    steps:
      - {kind: invoke, component: dec}
      - {kind: emit, output: tokens, mode: append, value: tok}
    continue_when: go
    max_iterations: n
    carried: [{cell: kv, next: body.kv}]
  - kind: branch
    predicate: p
    cases:
      b: {kind: invoke, component: dec}
      a: {kind: invoke, component: enc}
)";

// Golden numbering: enc moves io.0 to io.1 and the setup's enc moves io.1 to io.2. The loop reads
// kv at state:kv.4 and produces state:kv.9. The stream moves from 5 to 7 in the body and leaves
// the loop as stream.10. Case a moves io.2 to io.11 and case b leaves io.2, so the merge joins
// them as io.12. No suffix repeats across io, state:kv and stream, so the golden pins one
// numbering shared by all three domains.
TEST(Lowering, GoldenTokenNumbering) {
  auto plan = plan_workflow_state(spec_of(kTokenWorkflowComponents + kTokenWorkflowState + kTokenWorkflowSteps));
  ASSERT_TRUE(plan.has_value()) << plan.error().text();
  // The stream domain appears only because the loop body emits; the first test below shows that a
  // workflow with no emit has no stream token.
  const Lines expected = {
      "initial io io.0",
      "initial state:kv state:kv.0",
      "initial stream stream.0",
      "seq",
      "  invoke enc io:io.0->io.1",
      "  loop setup",
      "    seq",
      "      invoke enc io:io.1->io.2",
      "  carry kv from seed_kv/0 read state:kv.4->state:kv.6 write state:kv.6->state:kv.8 next body.kv",
      "  loop body",
      "    seq",
      "      invoke dec",
      "      emit tokens stream:stream.5->stream.7",
      "  loop effect state:kv state:kv.0 state:kv.4->state:kv.8 => state:kv.9",
      "  loop effect stream stream.0 stream.5->stream.7 => stream.10",
      "  branch p",
      "  case a",
      "    invoke enc io:io.2->io.11",
      "  case b",
      "    invoke dec",
      "  merge io io.2 a=io.11 b=io.2 default=- => io.12",
  };
  EXPECT_EQ(render_plan(*plan), expected);
  // The order in which the document lists its maps does not change the plan.
  auto reordered = plan_workflow_state(spec_of(kTokenWorkflowState + kTokenWorkflowSteps + kTokenWorkflowComponents));
  ASSERT_TRUE(reordered.has_value());
  EXPECT_EQ(render_plan(*reordered), expected);
  // A clean lowering leaves no diagnostics in the lowered plan.
  EXPECT_TRUE(plan->lowered.diagnostics.empty());
}

// Each failing document makes the plan an error rather than a partial plan, and the error text is
// compared exactly.
TEST(Lowering, NodeLoweringFailures) {
  struct Case {
    const char* name;
    std::string steps;
    std::string text;
  };
  const Case cases[] = {
      {"unknown component in a branch case",
       "steps: [{kind: branch, predicate: p, cases: {a: {kind: invoke, component: ghost}}}]",
       "workflow invoke references unknown component 'ghost'"},
      {"unknown carried cell",
       "steps: [{kind: loop, steps: [], continue_when: c, max_iterations: m, carried: [{cell: nope, next: x}]}]",
       "workflow loop carries unknown state cell 'nope'"},
  };
  // Every case shares the enc/dec components and the kv cell, so only the steps make it fail.
  for (const auto& c : cases) {
    auto plan = plan_workflow_state(spec_of(kTokenWorkflowComponents + kTokenWorkflowState + c.steps));
    ASSERT_FALSE(plan.has_value()) << c.name;
    EXPECT_EQ(plan.error().text(), c.text) << c.name;
  }
  // Empty steps and path-less branches lower to empty nodes; without an emit there is no stream.
  auto plan = plan_workflow_state(spec_of("components: {}\nsteps: [{kind: branch, predicate: p, cases: {}}]"));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(render_plan(*plan), (Lines{"seq", "  branch p"}));
}

// A serving group `g` whose component `w` reads `kv` at `kv_in` and writes it at `kv_out`.
std::string served(const std::string& cell_extra, const std::string& steps, const std::string& more_state = "") {
  // "scope: invocation" is added only when cell_extra does not mention scope, so a caller passing
  // ", scope: session" does not produce kv with two scope keys. more_state adds sibling cells
  // under state.
  return std::string(R"(
outputs:
  tokens: {contract: {dtype: int64, shape: [1]}, role: tokens, stage: pre_adapter}
components:
  w:
    implementation: {kind: binding}
    ports:
      inputs: {kv_in: )") + kContract + R"(}
      outputs: {kv_out: )" + kContract + R"(}
state:
  kv: {contract: )" + kContract + R"(, initializer: seed, recurrence: {kind: invariant},
       service_group: g)" + (cell_extra.find("scope") == std::string::npos ? ", scope: invocation" : "") +
         cell_extra + "}\n" + more_state + R"(
serving:
  active: act
  done: fin
  state_service:
    groups:
      g:
        kind: full_attention
        layout: head_major_bnsh
        ports: {w: {kv: {input: kv_in, output: kv_out}}}
)" + steps;
}

// Two branch cases each invoke w and bind kv_out to a different value (x and y), so kv has two
// candidate writers after the branch.
const std::string kTwoWriters = R"(
  - kind: branch
    predicate: p
    cases:
      a: {kind: invoke, component: w, outputs: {kv_out: x}}
      b: {kind: invoke, component: w, outputs: {kv_out: y}}
)";
// The added line is indented as a key of the branch step itself. It declares a branch output O
// that takes x from case a and y from case b, joining the two writers into one binding.
const std::string kRoutedTwoWriters = kTwoWriters + "    outputs: {O: {cases: {a: x, b: y}}}\n";
// A loop with an empty body that carries kv to body.kv; placed after kTwoWriters, it has to choose
// a carry-in source from the two branch writers.
const std::string kCarryKv =
    "  - {kind: loop, steps: [], continue_when: c, max_iterations: m, carried: [{cell: kv, next: body.kv}]}\n";

// Each case lowers the workflow and then resolves its state cells; both calls must succeed, and
// the findings come back as a list of strings compared in order. An empty expected list means the
// document resolves clean.
TEST(StatePlan, DiagnosticsTable) {
  const std::string session = ", scope: session";
  struct Case {
    const char* name;
    std::string yaml;
    Lines expected;
    // An optional edit applied to the parsed spec. The cases use it to give one port of w a
    // float32 dtype against the int64 state contract.
    void (*edit)(WorkflowSpecWire&) = nullptr;
  };
  // Pairs show what clears a finding: "routed carry-in" adds the branch output O to the "ambiguous
  // carry-in" document and draws nothing, and "advisory session state" marks the session cell
  // advisory and loses all three findings of "ambiguous terminal writers".
  const Case cases[] = {
      {"reader representation", served("", "steps:\n  - {kind: invoke, component: w, inputs: {kv_in: v}}\n"),
       {"pipeline.workflow state 'kv' flows from 'seed' into 'w:kv_in' as binding 'v', but their tensor "
        "representations are incompatible; insert an explicit typed, versioned conversion component before this "
        "reader"},
       [](WorkflowSpecWire& w) { w.components.at("w").ports.inputs.at("kv_in").dtype = "float32"; }},
      {"representation change and persisted representation",
       served("", "steps:\n  - {kind: invoke, component: w, inputs: {kv_in: v}, outputs: {kv_out: o}}\n"),
       {"pipeline.workflow component 'w' changes state 'kv' representation from input 'kv_in' to output 'kv_out' "
        "without a versioned component contract; declare the conversion protocol id and version",
        "pipeline.workflow.state.kv terminal writer 'w:kv_out' persists a representation incompatible with its "
        "persisted state contract; add an explicit typed, versioned conversion back to the state representation and "
        "make that conversion the final writer"},
       [](WorkflowSpecWire& w) { w.components.at("w").ports.outputs.at("kv_out").dtype = "float32"; }},
      {"duplicate carry",
       served("", "steps:\n  - {kind: loop, steps: [], continue_when: c, max_iterations: m, carried: "
                  "[{cell: kv, next: body.kv}, {cell: kv, next: body.kv}]}\n"),
       {"pipeline.workflow.state.kv is carried more than once by one loop; keep one carry edge for the state cell",
        "pipeline.workflow.state.kv reuses loop writer 'loop:body.kv'; each carry edge must have a unique next "
        "binding",
        "pipeline.workflow.state.kv declares reader LoopCarry { binding: \"seed\" } more than once; keep one binding "
        "for each read edge",
        "pipeline.workflow.state.kv declares writer 'loop:body.kv' more than once; keep one binding for each write "
        "edge"}},
      {"ambiguous carry-in", served("", "steps:" + kTwoWriters + kCarryKv),
       {"pipeline.workflow.state.kv has ambiguous carry-in sources ['w:kv_out:x' at 'x', 'w:kv_out:y' at 'y'] before "
        "loop writer 'loop:body.kv'; set 'initial' explicitly or join the paths into one binding"}},
      {"routed carry-in", served("", "steps:" + kRoutedTwoWriters + kCarryKv), {}},
      {"ambiguous terminal writers", served(session, "steps:" + kTwoWriters),
       {"pipeline.workflow.state.kv is semantic session state but has no unambiguous final writer; bind exactly one "
        "writer, carry it through a loop, or declare a continuation output",
        "pipeline.workflow.state.kv has ambiguous terminal writers ['w:kv_out:x' at 'x', 'w:kv_out:y' at 'y']; route "
        "every path through one explicit branch output or loop carry before commit",
        "pipeline.workflow.state.kv reader 'w:kv_in' has no invocation binding; bind that input port in a workflow "
        "step before execution"}},
      {"advisory session state", served(session + ", class: advisory", "steps:" + kTwoWriters), {}},
      {"duplicate reader",
       served("", "steps:\n  - {kind: invoke, component: w, inputs: {kv_in: v}}\n"
                  "  - {kind: invoke, component: w, inputs: {kv_in: v}}\n"),
       {"pipeline.workflow.state.kv declares reader ComponentPort { component: \"w\", port: \"kv_in\", binding: "
        "\"v\" } more than once; keep one binding for each read edge"}},
      {"cycle a-b",
       served("", "steps: []\n",
              std::string("  a: {contract: ") + kContract + ", scope: invocation, initializer: b, recurrence: "
                  "{kind: invariant}}\n  b: {contract: " + kContract + ", scope: invocation, initializer: a, "
                  "recurrence: {kind: invariant}}\n  s: {contract: " + kContract + ", scope: invocation, "
                  "initializer: s, recurrence: {kind: invariant}}\n"),
       {"pipeline.workflow.state.a has a cyclic initialization path through state 'a'; seed one state from an input "
        "or produced binding",
        "pipeline.workflow.state.b has a cyclic initialization path through state 'b'; seed one state from an input "
        "or produced binding"}},
      {"unknown carried cell",
       served("", "steps:\n  - {kind: loop, steps: [], continue_when: c, max_iterations: m, carried: "
                  "[{cell: ghost, next: g2}]}\n"),
       {"pipeline.workflow loop carries unknown state cell 'ghost'"}},
  };
  for (const auto& c : cases) {
    WorkflowSpecWire spec = spec_of(c.yaml);
    // The edit runs after parsing and before lowering, so the representation mismatch is seen by
    // both passes.
    if (c.edit) c.edit(spec);
    auto lowered = lower_workflow(spec);
    ASSERT_TRUE(lowered.has_value()) << c.name;
    // Resolution reads both the spec and the lowered plan, so the spec given here must be the one
    // that was lowered.
    auto diags = resolve_state_cells(spec, *lowered);
    ASSERT_TRUE(diags.has_value()) << c.name;
    EXPECT_EQ(*diags, c.expected) << c.name;
  }
}

// Session-scoped kv with the routed branch output as its only terminal source.
TEST(StatePlan, ResolvedCells) {
  // A routed branch output becomes the single source and the final writer.
  const WorkflowSpecWire routed = spec_of(served(", scope: session", "steps:" + kRoutedTwoWriters));
  auto lowered = lower_workflow(routed);
  ASSERT_TRUE(lowered.has_value());
  const StatePlanCell& kv = lowered->cells.at("kv");
  ASSERT_EQ(lowered->terminal_sources.at("kv").size(), 1u);
  // The single terminal source is the branch output, labelled "branch:O", rather than either of
  // the two w writers inside the cases.
  EXPECT_EQ(describe_state_source(*lowered->terminal_sources.at("kv").begin()), "'branch:O' at 'O'");
  EXPECT_EQ(std::get<StateWriteEdge>(kv.final_writer).label, "branch:O");
  EXPECT_EQ(kv.category, StateCellCategory::AttentionCache);
  EXPECT_EQ(kv.update, StateUpdateKind::Replace);
  EXPECT_TRUE(final_writer_binds_value(*lowered, "O"));

  // One writer bound once: listed once and final; the carry after it records PriorState.
  const WorkflowSpecWire one = spec_of(served("", "steps:\n  - {kind: invoke, component: w, outputs: {kv_out: z}}\n" + kCarryKv));
  // A single invoke writes kv as z, and then the carry loop follows it.
  auto l1 = lower_workflow(one);
  ASSERT_TRUE(l1.has_value());
  // Loop writers are keyed by (cell, next binding). The carry-in binding is z, and because it
  // comes from a write before the loop rather than from the initializer, its source is PriorState.
  EXPECT_EQ(l1->loop_writers.at({"kv", "body.kv"}), (std::pair<std::string, LoopCarrySource>{"z", LoopCarrySource::PriorState}));
  Lines writers;
  for (const auto& w : l1->cells.at("kv").writers) writers.push_back(w.label);
  // The loop writer is listed before the invoke writer even though the invoke step comes first in
  // the document, and the loop writer is also the final writer.
  EXPECT_EQ(writers, (Lines{"loop:body.kv", "w:kv_out:z"}));
  EXPECT_EQ(std::get<StateWriteEdge>(l1->cells.at("kv").final_writer).label, "loop:body.kv");

  // A cell naming a group the serving contract lacks is plain state appended to.
  const WorkflowSpecWire missing = spec_of(std::string("components: {}\nstate:\n  c: {contract: ") + kContract +
                                           ", scope: invocation, initializer: i, recurrence: {kind: invariant}, "
                                           "service_group: nowhere}\nsteps: []\n");
  auto l2 = lower_workflow(missing);
  ASSERT_TRUE(l2.has_value());
  EXPECT_EQ(l2->cells.at("c").category, StateCellCategory::PlainState);
  EXPECT_EQ(l2->cells.at("c").update, StateUpdateKind::Append);
  EXPECT_FALSE(l2->cells.at("c").snapshot);

  // A continuation wins over a token-context reader; a recurrent group gives recurrent state.
  WorkflowSpecWire cont = spec_of(served(", session: {continuation: {kind: prompt_prefix, prompt_input: ids, "
                                         "tokens_output: tokens}}",
                                         "steps:\n  - {kind: invoke, component: w, inputs: {kv_in: v}}\n"));
  cont.components.at("w").contract = ComponentContract{"vantro.token-context", "1", EquivalenceClass::Semantic, {}, {}};
  auto l3 = lower_workflow(cont);
  ASSERT_TRUE(l3.has_value());
  EXPECT_EQ(l3->cells.at("kv").category, StateCellCategory::ContinuationState);
  EXPECT_EQ(std::get<ContinuationFinalWriter>(l3->cells.at("kv").final_writer).tokens_output, "tokens");
  // Once the continuation is removed, the token-context contract set on w decides the category.
  cont.state.at("kv").session.reset();
  EXPECT_EQ(lower_workflow(cont)->cells.at("kv").category, StateCellCategory::TokenContext);
  // Once w's contract is removed as well, the group kind decides, and a Recurrent group yields
  // RecurrentState.
  cont.components.at("w").contract.reset();
  cont.serving->state_service.groups.at("g").kind = StateKind::Recurrent;
  EXPECT_EQ(lower_workflow(cont)->cells.at("kv").category, StateCellCategory::RecurrentState);
}

// Three decoder ABIs share a token input and a logits output: no KV cache, KV as lists of past and
// present tensor names, and a static cache spec. Each authored workflow must plan and resolve with
// no findings.
TEST(StatePlan, AuthoredDecoderWorkflowsPlanClean) {
  DecoderAbi no_kv;
  no_kv.token_input = "input_ids";
  no_kv.logits_output = "logits";
  DecoderAbi kv = no_kv;
  kv.kv_inputs = std::vector<std::string>{"past.0.key", "past.0.value"};
  kv.kv_outputs = std::vector<std::string>{"present.0.key", "present.0.value"};
  DecoderAbi fixed = no_kv;
  // StaticCacheIoSpec is filled positionally; the short names are arbitrary port names.
  fixed.static_cache = StaticCacheIoSpec{"wi", "kl", {"k0"}, {"v0"}, {"ko0"}, {"vo0"}};
  for (const DecoderAbi* abi : {&no_kv, &kv, &fixed}) {
    auto w = author_decoder_workflow(*abi, "model.onnx", {});
    ASSERT_TRUE(w.has_value());
    auto plan = plan_workflow_state(*w);
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    auto diags = resolve_state_cells(*w, plan->lowered);
    ASSERT_TRUE(diags.has_value());
    EXPECT_EQ(*diags, Lines{});
    // Every authored decoder workflow gets a stream initial token, so each one emits somewhere.
    EXPECT_TRUE(plan->initial_tokens.contains("stream"));
  }
}

}  // namespace
}  // namespace vantro::metadata
