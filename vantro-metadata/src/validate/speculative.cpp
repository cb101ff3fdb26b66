// The speculative contract against the workflow it names.
#include <fmt/format.h>

#include <cmath>
#include <set>

#include "vantro/base/display.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/metadata/step_queries.hpp"
#include "vantro/metadata/step_tree.hpp"
#include "vantro/metadata/validate.hpp"

namespace vantro::metadata {

namespace {

// The identity and version are each compared exactly in run(), and they are joined with '@' for
// its messages.
const std::string kIdentity = "vantro.speculative";
const std::string kVersion = "1";

// A string counts as blank when trimming Unicode whitespace leaves nothing, so an all-space name
// fails the same checks as an empty one.
bool blank(std::string_view s) { return strings::trim_unicode(s).empty(); }

// Holds references to the document, its speculative contract, the workflow, the findings and the
// services, so each check reaches them without parameters. run() is the single driver. Findings
// accumulate; a check returns early only where its remaining steps depend on something missing.
struct Checker {
  const InferenceMetadata& doc;
  const SpeculativeContract& spec;
  const WorkflowSpecWire& w;
  Findings& out;
  const ValidationServices& services;

  // Returns null for an undeclared name; callers that dereference the result check it first.
  const WorkflowComponent* component(const std::string& name) const {
    auto it = w.components.find(name);
    return it == w.components.end() ? nullptr : &it->second;
  }
  const WorkflowComponent* proposer() const { return component(spec.proposer); }
  // Precondition: the proposer component exists. These helpers dereference proposer() unchecked,
  // and run() reaches them only inside its if (proposer()) block.
  bool proposer_input(const std::string& port) const { return proposer()->ports.inputs.contains(port); }
  bool proposer_output(const std::string& port) const { return proposer()->ports.outputs.contains(port); }

  void input_port(std::string_view loc, const std::string& port) {
    if (!proposer_input(port))
      out.push_back(fmt::format("{} '{}' is not an input port of proposer component '{}'", loc, port, spec.proposer));
  }
  void output_port(std::string_view loc, const std::string& port) {
    if (!proposer_output(port))
      out.push_back(fmt::format("{} '{}' is not an output port of proposer component '{}'", loc, port, spec.proposer));
  }

  // The target_hidden value must be a target output, and the three named ports must belong to the
  // proposer. The state variant decides the rest: proposal-local state forbids a state_output.
  // Accepted-prefix state needs a non-empty recurrent list, and each of its states must be in
  // rollback_state.
  void check_mtp(const MtpProposal& m) {
    check_speculative_value_ref(w, m.target_hidden, spec.target, "target",
                                "speculative.proposal_execution.target_hidden", out);
    input_port("speculative.proposal_execution.target_hidden_input", m.target_hidden_input);
    input_port("speculative.proposal_execution.token_embedding_input", m.token_embedding_input);
    output_port("speculative.proposal_execution.hidden_output", m.hidden_output);
    // Example: bsh with hc_mult 4 is rejected. Only hc_mult 1 fits bsh, while bshc is not
    // constrained here.
    if (m.hidden_layout == MtpHiddenLayout::Bsh && m.hc_mult != 1)
      out.push_back(fmt::format("speculative.proposal_execution declares hidden_layout bsh with hc_mult {}; bsh has no "
                                "lane axis, so set hc_mult to 1 or declare bshc",
                                m.hc_mult));
    if (m.hidden_size == 0) out.emplace_back("speculative.proposal_execution.hidden_size must be greater than zero");
    if (m.state_output) output_port("speculative.proposal_execution.state_output", *m.state_output);
    // Both weight references are checked only for belonging to the target component, labelled by
    // their field name.
    for (auto [name, ref] : {std::pair{"embedding", &m.weights.embedding}, std::pair{"lm_head", &m.weights.lm_head}})
      if (ref->component != spec.target)
        out.push_back(fmt::format("speculative.proposal_execution.weights.{} must belong to target component '{}', "
                                  "not '{}'",
                                  name, spec.target, ref->component));
    if (std::holds_alternative<ProposalLocalState>(m.state)) {
      if (m.state_output)
        out.emplace_back(
            "speculative.proposal_execution.state_output requires state.kind accepted_prefix; proposal_local MTP state "
            "must not survive the proposal block");
    } else {
      // Every state that is not ProposalLocalState is read here as AcceptedPrefixState.
      const auto& accepted = std::get<AcceptedPrefixState>(m.state);
      if (accepted.recurrent.empty())
        out.emplace_back(
            "speculative.proposal_execution.state accepted_prefix must declare every recurrent state participant");
      for (const auto& b : accepted.recurrent)
        if (!spec.rollback_state.contains(b.state))
          out.push_back(fmt::format("speculative MTP accepted-prefix state '{}' must be listed in rollback_state", b.state));
    }
  }

  // The logits output must be a proposer port, and at least one recurrence or a folded carry is
  // required; the folded carry has its own checks. Each recurrent binding must be unique, a known
  // workflow state, listed in rollback_state, and wired to proposer ports. It must also resolve to
  // a read_write state-service alias whose input and output equal the binding's.
  void check_chained(const ChainedProposal& c) {
    const std::string& p = spec.proposer;
    if (!proposer_output(c.logits_output))
      out.push_back(fmt::format("speculative chained proposer logits '{}' is not an output port of component '{}'",
                                c.logits_output, p));
    if (c.recurrent.empty() && !c.folded_carry_output)
      out.emplace_back(
          "speculative chained proposal must declare at least one recurrent binding or a folded_carry_output");
    if (c.folded_carry_output) check_folded_carry(c);
    // insert fails for every repeat, so a state listed three times gives two findings.
    std::set<std::string> seen;
    for (const auto& b : c.recurrent) {
      if (!seen.insert(b.state).second)
        out.push_back(fmt::format("speculative chained proposal repeats recurrent state '{}'", b.state));
      if (!w.state.contains(b.state))
        out.push_back(fmt::format("speculative chained proposal references unknown recurrent state '{}'", b.state));
      if (!spec.rollback_state.contains(b.state))
        out.push_back(fmt::format("speculative chained recurrent state '{}' must be listed in rollback_state", b.state));
      if (!proposer_input(b.input))
        out.push_back(fmt::format("speculative chained recurrence input '{}' is not an input port of component '{}'",
                                  b.input, p));
      if (!proposer_output(b.output))
        out.push_back(fmt::format("speculative chained recurrence output '{}' is not an output port of component '{}'",
                                  b.output, p));
      // The search goes over groups in map key order. The first group that has ports for the
      // proposer with an entry for this state wins, and the break leaves the group loop. Later
      // checks compare only against that alias.
      const StatePortAlias* alias = nullptr;
      if (w.serving)
        for (const auto& [group_name, group] : w.serving->state_service.groups)
          if (auto ports = group.ports.find(p); ports != group.ports.end())
            if (auto a = ports->second.find(b.state); a != ports->second.end()) {
              alias = &a->second;
              break;
            }
      if (!alias) {
        out.push_back(fmt::format("speculative chained recurrent state '{}' has no state-service alias on proposer '{}'; "
                                  "a recurrence must resolve through serving.state_service.groups.*.ports.{}",
                                  b.state, p, p));
        // With no alias there is nothing to compare access or ports against, so this binding's
        // remaining checks are skipped.
        continue;
      }
      if (alias->access == StatePortAccess::ReadOnly)
        out.push_back(fmt::format("speculative chained recurrent state '{}' resolves to a read_only state-service alias "
                                  "on proposer '{}', but a recurrence must advance the state (read_write)",
                                  b.state, p));
      if (alias->input != b.input)
        out.push_back(fmt::format("speculative chained recurrent state '{}' binds input '{}' but its state-service "
                                  "alias names input '{}'",
                                  b.state, b.input, alias->input));
      // A missing alias output and a differing one are reported as distinct findings.
      if (!alias->output)
        out.push_back(fmt::format("speculative chained recurrent state '{}' binds output '{}' but its state-service "
                                  "alias declares no output",
                                  b.state, b.output));
      else if (*alias->output != b.output)
        out.push_back(fmt::format("speculative chained recurrent state '{}' binds output '{}' but its state-service "
                                  "alias names output '{}'",
                                  b.state, b.output, *alias->output));
    }
  }

  // The carry output must be a proposer output. Its landing input,
  // port_bindings.target_hidden_context, must be a proposer input equal to token_embedding_input.
  // The seed must name a declared target output. The token embedding must come from the target's
  // ONNX artifact, with a non-blank table and, if given, a finite positive scale.
  void check_folded_carry(const ChainedProposal& c) {
    const std::string& p = spec.proposer;
    if (!proposer_output(*c.folded_carry_output))
      out.push_back(fmt::format("speculative chained folded_carry_output '{}' is not an output port of component '{}'",
                                *c.folded_carry_output, p));
    if (auto binding = spec.port_bindings.find("target_hidden_context"); binding == spec.port_bindings.end()) {
      out.emplace_back(
          "speculative chained proposal declares a folded_carry_output but no port_bindings.target_hidden_context "
          "naming the destination proposer input port the carry lands in");
    } else if (!proposer_input(binding->second)) {
      // Example: with token_embedding_input 'fused', a binding of 'fused' passes, while 'ctx'
      // fails here even if it is a real proposer input.
      out.push_back(fmt::format("speculative port_bindings.target_hidden_context '{}' is not an input port of proposer "
                                "component '{}'",
                                binding->second, p));
    } else if (binding->second != c.token_embedding_input) {
      out.push_back(fmt::format(
          "speculative port_bindings.target_hidden_context '{}' must equal the fused token_embedding_input '{}'; a "
          "folded carry re-enters through the fused input's trailing half, not a separate proposer input port",
          binding->second, c.token_embedding_input));
    }
    if (!c.folded_carry_seed) {
      out.emplace_back(
          "speculative chained proposal declares a folded_carry_output but no folded_carry_seed naming the target "
          "output that seeds carry_0");
    } else if (const auto* seed = component(c.folded_carry_seed->component); !seed) {
      out.push_back(fmt::format("speculative folded_carry_seed component '{}' is not a declared workflow component",
                                c.folded_carry_seed->component));
    } else {
      if (!seed->ports.outputs.contains(c.folded_carry_seed->output))
        out.push_back(fmt::format("speculative folded_carry_seed output '{}' is not an output port of component '{}'",
                                  c.folded_carry_seed->output, c.folded_carry_seed->component));
      if (c.folded_carry_seed->component != spec.target)
        out.push_back(fmt::format("speculative folded_carry_seed component '{}' must be the speculative target '{}'; the "
                                  "folded carry's first-step seed is the target's own hidden output",
                                  c.folded_carry_seed->component, spec.target));
    }
    if (!c.token_embedding) {
      out.emplace_back(
          "speculative chained proposal declares a folded_carry_output but no token_embedding naming where "
          "embed(last_token) is gathered from");
      // The rest reads the token embedding, so without it nothing more can be checked.
      return;
    }
    const auto& e = *c.token_embedding;
    const auto* table_owner = component(e.component);
    if (!table_owner) {
      out.push_back(
          fmt::format("speculative token_embedding component '{}' is not a declared workflow component", e.component));
      return;
    }
    if (e.component != spec.target)
      out.push_back(fmt::format("speculative token_embedding component '{}' must be the speculative target '{}'; a "
                                "folded carry reuses the target model's embedding table",
                                e.component, spec.target));
    // This is checked even when the owner is not the target, so both findings can appear together.
    const auto* onnx = std::get_if<OnnxImplementation>(&table_owner->implementation);
    if (!onnx || blank(onnx->artifact))
      out.push_back(fmt::format("speculative token_embedding names table '{}' on component '{}', which declares no ONNX "
                                "model artifact for that initializer to resolve against",
                                e.table, e.component));
    if (blank(e.table))
      out.emplace_back("speculative token_embedding table must name a real target initializer, not an empty string");
    // NaN and infinities fail isfinite, and zero or negatives fail the comparison; an absent scale
    // passes. Example: 0.0 yields the finding that asks for the field to be omitted.
    if (e.scale && !(std::isfinite(*e.scale) && *e.scale > 0.0f))
      out.push_back(fmt::format("speculative token_embedding.scale is {}; a normalizer the target applies to an "
                                "embedding row must be finite and positive, and a package that applies none omits the "
                                "field rather than declaring 0",
                                display::float_display(*e.scale)));
  }

  // Collects the service groups of the rollback states and reports unknown state names. It then
  // follows cascade links transitively, with the groups set as the visited set so cycles end. Each
  // reached group must declare rollback_positions of at least max_proposal_width. Example: width 4
  // with positions 3 is reported.
  void check_rollback() {
    std::set<std::string> groups;
    for (const auto& name : spec.rollback_state) {
      auto cell = w.state.find(name);
      if (cell == w.state.end())
        out.push_back(fmt::format("speculative.rollback_state references unknown workflow state '{}'", name));
      else if (cell->second.service_group)
        groups.insert(*cell->second.service_group);
    }
    // Without a serving section, declared is empty, so every reached group is reported as unknown.
    const std::map<std::string, StateGroupContract> none;
    const auto& declared = w.serving ? w.serving->state_service.groups : none;
    std::vector<std::string> stack(groups.begin(), groups.end());
    while (!stack.empty()) {
      std::string g = std::move(stack.back());
      stack.pop_back();
      auto it = declared.find(g);
      // Each group enters the stack at most once, so an unknown group is reported once.
      if (it == declared.end()) {
        out.push_back(fmt::format("speculative.rollback_state reaches unknown state service group '{}'", g));
        continue;
      }
      for (const auto& next : it->second.capabilities.cascade)
        if (groups.insert(next).second) stack.push_back(next);
    }
    for (const auto& g : groups) {
      auto it = declared.find(g);
      // Unknown groups were already reported during the walk.
      if (it == declared.end()) continue;
      const auto& positions = it->second.capabilities.rollback_positions;
      if (!positions)
        out.push_back(fmt::format("speculative.rollback_state group '{}' declares no rollback_positions; a rejected "
                                  "proposal could not be undone",
                                  g));
      else if (*positions < spec.max_proposal_width)
        out.push_back(fmt::format("speculative.rollback_state group '{}' rolls back {} positions but the declared maximum "
                                  "proposal width is {}",
                                  g, *positions, spec.max_proposal_width));
    }
  }

  // The region is the proposer and the target.
  void check_region_effects() {
    // The speculative region: the first top-level step holding a loop that runs both the proposer
    // and the target gives every component of that loop; otherwise the two alone.
    std::set<std::string> region;
    // Stops at the first top-level step for which find_co_invoking_loop returns true.
    for (const auto& step : w.steps)
      if (find_co_invoking_loop(step, spec.proposer, spec.target, region)) break;
    // This fallback also applies when such a loop filled no names into region.
    if (region.empty()) region = {spec.proposer, spec.target};
    std::set<std::string> effects;
    // Undeclared components add no effects. Effect names missing from w.effects are skipped below.
    for (const auto& name : region)
      if (const auto* c = component(name)) effects.insert(c->effects.begin(), c->effects.end());
    for (const auto& name : effects) {
      auto it = w.effects.find(name);
      if (it == w.effects.end()) continue;
      const auto& safety = it->second.speculation_safety;
      // NoSpeculation is always reported, and a rewindable effect is reported when it is too
      // shallow. Example: max_depth 2 against width 4. Other safety kinds pass.
      if (std::holds_alternative<NoSpeculation>(safety))
        out.push_back(fmt::format("workflow effect '{}' runs inside the speculative region but declares "
                                  "speculation_safety none; a rejected proposal could not be undone",
                                  name));
      else if (const auto* r = std::get_if<RewindableEffect>(&safety); r && r->max_depth < spec.max_proposal_width)
        out.push_back(fmt::format("workflow effect '{}' rewinds {} positions but the declared maximum proposal width is {}",
                                  name, r->max_depth, spec.max_proposal_width));
    }
  }

  // Checks run in a set order: identity and version; the existence of proposer and target; the
  // verification refs; port bindings; shared state and weights; proposal checks, only when the
  // proposer exists; the dflash hook; then rollback and region effects. An unsupported identity or
  // version does not stop the later checks.
  void run() {
    const std::string implemented = kIdentity + "@" + kVersion;
    if (spec.identity != kIdentity)
      out.push_back(fmt::format("speculative.identity '{}' is not supported; this runtime implements {}. Re-export the "
                                "package with that canonical contract instead of relying on a legacy speculator sidecar",
                                spec.identity, implemented));
    if (spec.version != kVersion)
      out.push_back(fmt::format("speculative.version '{}' is not supported for identity '{}'; this runtime implements "
                                "{}. Upgrade the runtime or re-export the package with the supported contract",
                                spec.version, spec.identity, implemented));
    // A missing proposer or target is reported here, and the value-ref checks below may report it
    // again under their own labels.
    for (auto [role, name] : {std::pair{"proposer", &spec.proposer}, std::pair{"target", &spec.target}})
      if (!component(*name))
        out.push_back(fmt::format("speculative.{} '{}' is not a declared workflow component", role, *name));
    check_speculative_value_ref(w, spec.verification.target_output, spec.target, "target",
                                "speculative.verification.target_output", out);
    // A component accepted path must name a declared component output, which need not be the
    // target's. A runtime path only needs a non-blank binding.
    if (const auto* c = std::get_if<ComponentAcceptedPath>(&spec.verification.accepted_path)) {
      if (const auto* comp = component(c->value.component); !comp)
        out.push_back(fmt::format("speculative.verification.accepted_path component '{}' is not declared",
                                  c->value.component));
      else if (!comp->ports.outputs.contains(c->value.output))
        out.push_back(fmt::format("speculative.verification.accepted_path output '{}' is not an output port of "
                                  "component '{}'",
                                  c->value.output, c->value.component));
    } else if (blank(std::get<RuntimeAcceptedPath>(spec.verification.accepted_path).binding)) {
      out.emplace_back("speculative.verification.accepted_path.binding must name the runtime accepted-prefix output");
    }
    // Probabilities are optional; when given, the proposal side must come from the proposer and
    // the target side from the target.
    if (const auto& p = spec.verification.probabilities) {
      check_speculative_value_ref(w, p->proposal, spec.proposer, "proposer",
                                  "speculative.verification.probabilities.proposal", out);
      check_speculative_value_ref(w, p->target, spec.target, "target", "speculative.verification.probabilities.target",
                                  out);
    }
    // Proposer bindings are checked with role "input" and target bindings with "either", each
    // against its own component.
    check_protocol_role_ports(w.components, spec.port_bindings, spec.proposer, "input", "speculative.port_bindings",
                              out);
    check_protocol_role_ports(w.components, spec.target_port_bindings, spec.target, "either",
                              "speculative.target_port_bindings", out);
    // Without a serving section every listed shared_state group is reported.
    for (const auto& g : spec.shared_state)
      if (!w.serving || !w.serving->state_service.groups.contains(g))
        out.push_back(fmt::format("speculative.shared_state references undeclared state-service group '{}'", g));
    for (const auto& sw : spec.shared_weights) {
      const auto* c = component(sw.component);
      if (!c) {
        out.push_back(fmt::format("speculative.shared_weights initializer '{}' names undeclared component '{}'",
                                  sw.initializer, sw.component));
        continue;
      }
      // The ONNX and blank-initializer checks are independent, so one entry can yield both
      // findings.
      if (!std::holds_alternative<OnnxImplementation>(c->implementation))
        out.push_back(fmt::format("speculative.shared_weights initializer '{}' belongs to component '{}', which is not "
                                  "an ONNX artifact and cannot own immutable ONNX initializers",
                                  sw.initializer, sw.component));
      if (blank(sw.initializer))
        out.push_back(fmt::format("speculative.shared_weights on component '{}' names an empty initializer", sw.component));
    }
    // The proposal checks dereference proposer(), so they only run when it exists. Proposal kinds
    // without a branch here get no port checks in this block.
    if (proposer()) {
      const auto& exec = spec.proposal_execution;
      if (const auto* m = std::get_if<MtpProposal>(&exec)) {
        check_mtp(*m);
      } else if (const auto* t = std::get_if<CandidateTreeProposal>(&exec)) {
        output_port("speculative.proposal_execution.candidate_tokens", t->candidate_tokens);
        if (const auto* pi = std::get_if<ParentIndicesTopology>(&t->topology))
          output_port("speculative.proposal_execution.topology.parent_indices", pi->output);
        else
          output_port("speculative.proposal_execution.topology.ancestor_mask",
                      std::get<AncestorMaskTopology>(t->topology).output);
      } else if (const auto* c = std::get_if<ChainedProposal>(&exec)) {
        if (!proposer_input(c->token_embedding_input))
          out.push_back(fmt::format("speculative chained proposer input '{}' is not an input port of component '{}'",
                                    c->token_embedding_input, spec.proposer));
        check_chained(*c);
      }
    }
    // DflashFlatBlock checks are delegated to an optional service and run whether or not the
    // proposer exists. Without the service, none run.
    if (std::holds_alternative<DflashFlatBlockProposal>(spec.proposal_execution) && services.validate_dflash_proposal)
      services.validate_dflash_proposal(doc, out);
    check_rollback();
    check_region_effects();
  }
};

}  // namespace

// The checks are ordered so each one stops the rest. The component must be the expected one, then
// declared, then own the output. Example: a ref to 'draft' where 'main' is expected gives only the
// mismatch finding.
void check_speculative_value_ref(const WorkflowSpecWire& workflow, const SpeculativeValueRef& ref,
                                 std::string_view expected, std::string_view role, std::string_view label,
                                 Findings& out) {
  if (ref.component != expected) {
    out.push_back(fmt::format("{} component '{}' must be speculative.{} '{}'", label, ref.component, role, expected));
    return;
  }
  auto c = workflow.components.find(ref.component);
  if (c == workflow.components.end()) {
    out.push_back(fmt::format("{} component '{}' is not a declared workflow component", label, ref.component));
    return;
  }
  if (!c->second.ports.outputs.contains(ref.output))
    out.push_back(fmt::format("{} output '{}' is not an output port of component '{}'", label, ref.output, ref.component));
}

// An absent speculative section yields nothing, and a speculative section without a pipeline
// yields exactly one finding.
void validate_speculative_contract(const InferenceMetadata& doc, Findings& out, const ValidationServices& services) {
  if (!doc.speculative) return;
  if (!doc.pipeline) {
    out.emplace_back("speculative metadata requires pipeline.workflow to declare the proposer and target");
    return;
  }
  // The temporary Checker only holds references to the arguments and doc's members, all of which
  // outlive run().
  Checker{doc, *doc.speculative, doc.pipeline->workflow, out, services}.run();
}

}  // namespace vantro::metadata
