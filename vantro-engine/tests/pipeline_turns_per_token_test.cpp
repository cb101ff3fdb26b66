/*
 * Decides whether a workflow can be driven one token at a time instead of a whole pass per turn,
 * by checking the facts gathered about it. Small builders make `WorkflowNode` trees from invoke,
 * emit, sequence and loop nodes. `workflow()` declares "decode" and "policy" as hosted components
 * with the decoder and token-policy contract ids, plus an "other" component with neither. Each
 * case pairs a root tree with an optional edit to the spec or the facts, and expects a refusal
 * reason or "eligible". A second test checks how `per_token_drive_loop` reaches the single
 * generation loop through wrapping sequences.
 */
#include <gtest/gtest.h>

#include "pipeline/turns/per_token_drive.hpp"

namespace {

using namespace vantro::engine::turns;
using namespace vantro::metadata;

WorkflowNode invoke(const char* component) { return InvokeNode{component, {}, {}, {}}; }
WorkflowNode emit() { return EmitNode{}; }
WorkflowNode seq(std::vector<WorkflowNode> nodes) { return SequenceNode{std::move(nodes)}; }
// Setup and body are each wrapped in a SequenceNode, so an omitted setup is an empty sequence
// rather than absent.
WorkflowNode loop(std::vector<WorkflowNode> body, std::vector<WorkflowNode> setup = {}) {
  LoopNode l;
  *l.setup = seq(std::move(setup));
  *l.body = seq(std::move(body));
  return l;
}

// The components are matched by name in the trees below; "other" has no implementation or
// contract.
WorkflowSpecWire workflow() {
  WorkflowSpecWire w;
  const auto hosted = [](const char* id) {
    WorkflowComponent c;
    c.implementation = BindingImplementation{};
    c.contract = ComponentContract{id, "1", EquivalenceClass::Semantic, {}, {}};
    return c;
  };
  w.components = {{"decode", hosted("vantro.autoregressive-decode")},
                  {"policy", hosted("vantro.token-policy")},
                  {"other", WorkflowComponent{}}};
  return w;
}

// No refusal (`nullopt`) is mapped to "eligible". The cases show that the body must pair each
// decoder step with a following policy, with emits or other invocations allowed in between, and
// may not end on a decoder step. "bare loop" shows the root need not be wrapped in a sequence.
// When both islands and an adapter service are set, the adapter reason is reported. Session state
// and revision outputs are refused even with an empty loop.
TEST(PerTokenDrive, Eligibility) {
  const std::string ok = "eligible";
  const struct {
    const char* name;
    WorkflowNode root;
    std::function<void(WorkflowSpecWire&, PerTokenDriveFacts&)> edit;
    std::string reason;
  } cases[] = {
      {"flat pairs", seq({loop({invoke("decode"), invoke("policy"), invoke("decode"), invoke("policy")})}), {}, ok},
      {"bare loop with emit between", loop({invoke("decode"), emit(), invoke("policy"), invoke("other")}), {}, ok},
      {"decode twice", seq({loop({invoke("decode"), invoke("decode")})}), {},
       "the generation loop issues another decoder step before its token policy"},
      {"policy first", seq({loop({invoke("policy"), invoke("decode")})}), {},
       "the generation loop applies a token policy without a preceding decoder step"},
      {"ends with decode", seq({loop({invoke("decode"), invoke("policy"), invoke("decode")})}), {},
       "the generation-loop body ends with a decoder step whose token policy is deferred"},
      {"nested control flow", seq({loop({invoke("decode"), seq({}), invoke("policy")})}), {},
       "the generation-loop body has nested control flow between scheduler boundaries"},
      {"decode in setup", seq({loop({invoke("decode"), invoke("policy")}, {seq({invoke("decode")})})}), {},
       "loop setup contains a decode or token-policy step and cannot suspend before its first iteration"},
      {"two top-level steps", seq({loop({}), emit()}), {}, "the root is not one generation loop"},
      {"island", seq({loop({invoke("decode"), invoke("policy")})}),
       [](WorkflowSpecWire&, PerTokenDriveFacts& f) { f.fused_islands = 1; },
       "fused execution islands establish whole-pass bindings"},
      {"adapters before islands", seq({loop({})}),
       [](WorkflowSpecWire&, PerTokenDriveFacts& f) {
         f.fused_islands = 1;
         f.declares_adapter_service = true;
       },
       "adapter selection is prepared once for a complete pass"},
      {"session state", seq({loop({})}),
       [](WorkflowSpecWire& w, PerTokenDriveFacts&) { w.state["s"].scope = WorkflowStateScope::Session; },
       "session-scoped workflow state is published when a pass completes"},
      {"revisions output", seq({loop({})}),
       [](WorkflowSpecWire& w, PerTokenDriveFacts&) { w.outputs["o"].family = RevisionsFamily{}; },
       "typed revision output publication needs the generic turn transaction"},
  };
  for (const auto& c : cases) {
    auto w = workflow();
    // The facts point at `w` and at the case's root. They start with no adapter service and zero
    // fused islands, and stay valid only for this iteration.
    PerTokenDriveFacts facts{&w, &c.root, false, 0};
    // Cases written with `{}` leave the `std::function` empty, so it must be tested before
    // calling.
    if (c.edit) c.edit(w, facts);
    EXPECT_EQ(per_token_drive_ineligibility(facts).value_or(ok), c.reason) << c.name;
  }
}

// Nested single-element sequences unwrap down to the loop. Two top-level steps are refused with
// their count, and a lone non-loop node is named by its kind ("Invoke").
TEST(PerTokenDrive, RootWalk) {
  EXPECT_TRUE(per_token_drive_loop(seq({seq({loop({})})})));
  EXPECT_EQ(per_token_drive_loop(seq({loop({}), loop({})})).error().to_string(),
            "the per-token drive requires a workflow that is one generation loop; this one declares 2 top-level "
            "steps, which a per-iteration drive has no pass to run");
  EXPECT_EQ(per_token_drive_loop(seq({invoke("decode")})).error().to_string(),
            "the per-token drive requires a workflow that is one generation loop; found Invoke");
}

}  // namespace
