/*
 * Validates a parsed workflow specification and appends a human-readable finding for each rule it
 * breaks. validate_workflow is the entry point: it checks output families and emit publication,
 * lowers the workflow into a state plan, then runs input, output, component, state, step-tree and
 * session checks against that plan in a fixed order. The checks share only the Findings list and a
 * few values they derive, such as the initial SSA names and the step scopes.
 * default_validation_services wraps these entry points in callable slots so other code can call
 * them through a ValidationServices value.
 */
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <set>

#include "steps.hpp"
#include "vantro/metadata/lowering.hpp"
#include "vantro/metadata/step_queries.hpp"
#include "vantro/metadata/step_tree.hpp"
#include "vantro/metadata/workflow_checks.hpp"
#include "vantro/metadata/workflow_pass.hpp"

namespace vantro::metadata {

namespace {
// Path prefix passed to the step-tree checks, so that findings about steps are reported at this
// location in the document.
constexpr std::string_view kStepsPath = "pipeline.workflow.steps";

// Moves each string from `more` onto the end of `out`, so findings returned by a sub-check join
// the shared list without being copied.
void append(Findings& out, std::vector<std::string>&& more) {
  out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// True for an empty string and for one made only of ASCII whitespace, so names like "" and "  "
// are treated the same.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

// One row of the adapter contract table. The fixed-size role arrays are padded with empty views,
// and the code that walks a row skips those empty entries.
struct AdapterAction {
  std::string_view id, action;
  std::array<std::string_view, 4> inputs;
  std::array<std::string_view, 5> outputs;
};
// Known adapter contracts at version "1": the roles each action requires, inputs first.
constexpr std::array<AdapterAction, 6> kAdapterActions{{
    {"vantro.grammar-guidance", "clone", {"state"}, {"next_state"}},
    {"vantro.grammar-guidance", "lookahead", {"state", "tokens", "valid_length", "transition_table"},
     {"next_state", "consumed_length", "logits_mask", "forced_tokens", "forced_length"}},
    {"vantro.grammar-guidance", "commit", {"state", "tokens", "valid_length", "transition_table"},
     {"next_state", "consumed_length"}},
    {"vantro.telemetry", "start", {}, {"timestamp"}},
    {"vantro.telemetry", "elapsed", {"timestamp"}, {"duration_ms"}},
    {"vantro.parameter-overlay", "apply", {"input"}, {"output"}},
}};

// Checks an adapter component's contract against its ABI and, for known contract ids at version
// "1", against the role table. Every missing required binding is reported first. Then each role
// that is bound is checked to point at a port on the right side: input roles must bind input ports
// and output roles must bind output ports.
void check_adapter_contract(const std::string& name, const AdapterImplementation& a, const ComponentContract& c,
                            const ComponentPorts& ports, Findings& out) {
  // The contract must name exactly the ABI id and version that the adapter implementation
  // declares. A mismatch is reported, but the checks below still run.
  if (c.id != a.abi || c.version != a.version)
    out.push_back(fmt::format("workflow adapter component '{}' contract {}@{} must match its ABI {}@{}", name, c.id,
                              c.version, a.abi, a.version));
  // Only contract ids in the table, at version "1", get role checking. Unknown ids or other
  // versions return here with no further findings.
  const bool known = c.version == "1" && std::any_of(kAdapterActions.begin(), kAdapterActions.end(),
                                                     [&](const AdapterAction& k) { return k.id == c.id; });
  if (!known) return;
  const std::string* action = nullptr;
  // The action parameter counts only when it holds a string. A non-string value leaves `action`
  // null and is reported as None below.
  if (auto it = c.parameters.find("action"); it != c.parameters.end()) action = std::get_if<std::string>(&it->second);
  const AdapterAction* row = nullptr;
  // If several rows matched, the last one would win. With the table above, each id and action pair
  // appears only once.
  if (action)
    for (const auto& k : kAdapterActions)
      if (k.id == c.id && k.action == *action) row = &k;
  if (!row) {
    out.push_back(fmt::format("workflow adapter component '{}' has unsupported action {} for contract {}@{}", name,
                              action ? fmt::format("Some(\"{}\")", *action) : std::string("None"), c.id, c.version));
    return;
  }
  // Visits the row's input roles and then its output roles, passing true for inputs so the visitor
  // knows which port side applies.
  auto roles = [&](auto&& visit) {
    for (auto r : row->inputs)
      if (!r.empty()) visit(r, true);
    for (auto r : row->outputs)
      if (!r.empty()) visit(r, false);
  };
  roles([&](std::string_view role, bool) {
    if (!c.bindings.contains(std::string(role)))
      out.push_back(fmt::format("workflow adapter component '{}' contract {}@{} is missing required binding '{}'", name,
                                c.id, c.version, role));
  });
  roles([&](std::string_view role, bool input) {
    auto it = c.bindings.find(std::string(role));
    // Unbound roles were already reported by the first pass, so they are skipped here to avoid a
    // second finding.
    if (it == c.bindings.end()) return;
    const auto& side = input ? ports.inputs : ports.outputs;
    if (!side.contains(it->second))
      out.push_back(fmt::format("workflow adapter component '{}' contract role '{}' must bind an {} port", name, role,
                                input ? "input" : "output"));
  });
}

// Counts input ports tagged with `role`. It writes each match to *port, so *port ends on the last
// match and is only meaningful when the count is exactly 1. Ports that carry the role but are only
// outputs are not counted.
std::size_t count_input_roles(const ComponentPorts& ports, PortRole role, const std::string** port) {
  std::size_t n = 0;
  for (const auto& [name, r] : ports.roles)
    if (r == role && ports.inputs.contains(name)) {
      ++n;
      *port = &name;
    }
  return n;
}

// Checks a vantro.token-context component: the version must be "1", the implementation must be
// ONNX, and there must be exactly one inputs_embeds input and one token_ids input. The two tensors
// must then agree in dtype class, rank, leading shape, batch layout and padding.
void check_token_context(const std::string& name, const WorkflowComponent& c, const ComponentContract& k,
                         Findings& out) {
  static constexpr std::array<std::string_view, 5> kLayouts{"shared", "request_aligned", "request_expanded",
                                                            "token_packed", "runtime_sequence_state"};
  if (k.version != "1")
    out.push_back(fmt::format("workflow token-context component '{}' declares unsupported contract {}@{}; supported "
                              "graph ABI is {}",
                              name, k.id, k.version, "vantro.token-context@1"));
  if (!std::holds_alternative<OnnxImplementation>(c.implementation))
    out.push_back(fmt::format("workflow token-context component '{}' must be an ONNX component; its learned lookup and "
                              "history update must be declared by ordinary graph ports and state groups, not recovered "
                              "from an opaque implementation",
                              name));
  const std::string* emb_port = nullptr;
  const std::string* tid_port = nullptr;
  const std::size_t e = count_input_roles(c.ports, PortRole::InputsEmbeds, &emb_port);
  // Returns early because the comparisons below need a single embeddings port.
  if (e != 1) {
    out.push_back(fmt::format("workflow token-context component '{}' must declare exactly one inputs_embeds input role; "
                              "found {}. The embedded sequence is the feature-injection path and cannot be guessed from "
                              "a port name",
                              name, e));
    return;
  }
  const std::size_t t = count_input_roles(c.ports, PortRole::TokenIds, &tid_port);
  // Likewise needs a single token_ids port. Zero or two matches stop the check here.
  if (t != 1) {
    out.push_back(fmt::format("workflow token-context component '{}' consumes inputs_embeds but declares {} token_ids "
                              "companion roles; declare exactly one typed token_ids input carrying the original ids. "
                              "Reverse embedding lookup is forbidden",
                              name, t));
    return;
  }
  const auto& tid = c.ports.inputs.at(*tid_port);
  const auto& emb = c.ports.inputs.at(*emb_port);
  if (tid.dtype != "int32" && tid.dtype != "int64" && tid.dtype != "uint32" && tid.dtype != "uint64")
    out.push_back(fmt::format("workflow token-context component '{}' token_ids companion has dtype '{}'; token ids must "
                              "use an integer dtype",
                              name, tid.dtype));
  // Token ids drop only the trailing feature axis. For example, ids of shape [B, S] (rank 2) pair
  // with embeddings of shape [B, S, H] (rank 3), since 2 + 1 == 3.
  const bool rank_differs = tid.shape.size() + 1 != emb.shape.size();
  if (rank_differs)
    out.push_back(fmt::format("workflow token-context component '{}' token_ids companion has rank {}, but inputs_embeds "
                              "has rank {}; token ids must match every embedding axis except the trailing feature axis",
                              name, tid.shape.size(), emb.shape.size()));
  // Starts as true when the ranks differ, so a rank mismatch also reports a geometry mismatch and
  // skips the per-axis loop.
  bool geometry_differs = rank_differs;
  // Compares each token id axis with the matching leading embedding axis and stops at the first
  // difference. For example, [B, S] against [B, S2, H] fails at index 1.
  for (std::size_t i = 0; !geometry_differs && i < tid.shape.size(); ++i) geometry_differs = tid.shape[i] != emb.shape[i];
  if (geometry_differs)
    out.push_back(fmt::format("workflow token-context component '{}' token_ids companion geometry does not match the "
                              "inputs_embeds prefix; bind the original token rows and sequence positions, not a "
                              "reconstructed or differently packed token tensor",
                              name));
  // The batch layout names come from kLayouts indexed by the variant's alternative index. The
  // message is only correct if the alternatives are declared in the same order as that array.
  if (tid.batch_layout != emb.batch_layout)
    out.push_back(fmt::format("workflow token-context component '{}' token_ids companion uses {} batching while "
                              "inputs_embeds uses {}; both must follow the same row compaction and release mapping",
                              name, kLayouts[tid.batch_layout.index()], kLayouts[emb.batch_layout.index()]));
  if (tid.padding != emb.padding)
    out.push_back(fmt::format("workflow token-context component '{}' token_ids companion padding does not match "
                              "inputs_embeds; both must use the same valid-length companions so token history never "
                              "absorbs padded positions",
                              name));
}

// Returns the varying axis for growing and bounded recurrences, and nullopt for any other kind,
// such as invariant.
std::optional<std::uint64_t> recurrence_axis(const ShapeRecurrence& r) {
  if (const auto* g = std::get_if<GrowingShape>(&r)) return g->axis;
  if (const auto* b = std::get_if<BoundedShape>(&r)) return b->axis;
  return std::nullopt;
}

// Returns null when the workflow has no serving section or the named group is not declared. A
// non-null result therefore also means w.serving is present.
const StateGroupContract* state_group(const WorkflowSpecWire& w, const std::string& name) {
  if (!w.serving) return nullptr;
  auto it = w.serving->state_service.groups.find(name);
  return it == w.serving->state_service.groups.end() ? nullptr : &it->second;
}
}  // namespace

// Validates the family declared on each output. Provisional-revisions mode requires every output
// to declare a revisions family at version "1". Independently of the mode, any declared revisions
// family with another version is reported.
void check_output_families(const WorkflowSpecWire& w, Findings& out) {
  // In provisional mode, an output whose revisions family has the wrong version is reported by
  // this loop and again by the loop below.
  if (w.publication_mode == WorkflowPublicationMode::ProvisionalRevisions)
    for (const auto& [name, o] : w.outputs) {
      const auto* r = std::get_if<RevisionsFamily>(&o.family);
      if (!o.family_written || !r || r->version != "1")
        out.push_back(fmt::format(
            "pipeline.workflow.publication_mode is provisional_revisions, but output '{}' has family {}; provisional "
            "publication requires every affected output to declare `family: {{ kind: revisions, version: \"1\" }}` so "
            "its transaction can be reconciled without inventing inverse operations",
            name, display_name(o.family)));
    }
  for (const auto& [name, o] : w.outputs) {
    const auto* r = std::get_if<RevisionsFamily>(&o.family);
    if (o.family_written && r && r->version != "1")
      out.push_back(fmt::format("pipeline.workflow.outputs.{}.family.version is '{}', but this runtime implements typed "
                                "revision protocol version '1'; declare the exact supported version rather than relying "
                                "on a compatible-looking revision",
                                name, r->version));
  }
}

// Checks each workflow input and returns the initial SSA names: every input name plus each
// accepted present_as name. validate_workflow later uses this set to seed the step scopes.
std::set<std::string> check_workflow_inputs(const WorkflowSpecWire& w, Findings& out) {
  std::set<std::string> ssa;
  // All input names are added before the loop so that a present_as value clashing with any input
  // name is caught, whether that input is declared before or after it.
  for (const auto& [name, i] : w.inputs) ssa.insert(name);
  for (const auto& [name, i] : w.inputs) {
    check_contract_dtype_and_expansion(fmt::format("workflow input '{}'", name), i.contract, out);
    const bool request = std::holds_alternative<RequestSource>(i.source);
    const bool opaque = std::holds_alternative<OpaqueRole>(i.role);
    if (request && opaque) out.push_back(fmt::format("workflow request input '{}' must declare one versioned runtime role", name));
    // An optional input needs some way to be defined when absent: either a literal default or a
    // present_as predicate.
    if (!i.required && !i.default_value && !i.present_as)
      out.push_back(fmt::format("workflow input '{}' cannot be optional without a literal default or present_as predicate", name));
    // Inputs without present_as skip the presence-predicate rules below.
    if (!i.present_as) continue;
    const std::string& p = *i.present_as;
    if (i.required)
      out.push_back(fmt::format(
          "workflow input '{}' uses present_as but is required; presence predicates are only valid for optional inputs", name));
    if (i.default_value)
      out.push_back(fmt::format("workflow input '{}' cannot combine present_as with a literal default", name));
    if (std::holds_alternative<LiteralSource>(i.source) || std::holds_alternative<ArtifactSource>(i.source))
      out.push_back(fmt::format("workflow input '{}' can use present_as only with request or application sources", name));
    // A request input may use present_as only when its runtime role is media, constraint or
    // session_id. An opaque role or any other role is rejected.
    if (request) {
      const auto* r = std::get_if<RuntimeRole>(&i.role);
      const bool observable = r && (r->role == RuntimeInputRole::Media || r->role == RuntimeInputRole::Constraint ||
                                    r->role == RuntimeInputRole::SessionId);
      if (!observable)
        out.push_back(fmt::format("workflow request input '{}' can use present_as only with media, constraint, or "
                                  "session_id roles whose absence is observable",
                                  name));
    }
    const bool blank = p.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
    if (blank)
      out.push_back(fmt::format("workflow input '{}' has an empty present_as value", name));
    else if (ssa.contains(p))
      out.push_back(fmt::format("workflow input '{}' present_as value '{}' collides with another initial SSA value", name, p));
    else
      ssa.insert(p);
  }
  return ssa;
}

// Validates each component's name, implementation, port contracts and optional versioned contract.
// It also dispatches the token-context and adapter contract checks, and applies the extra rules
// for application-overridable components.
void check_workflow_components(const WorkflowSpecWire& w, Findings& out) {
  for (const auto& [name, c] : w.components) {
    // Names containing a dot are rejected along with blank ones.
    if (blank(name) || name.find('.') != std::string::npos)
      out.push_back(fmt::format("workflow component name is invalid: '{}'", name));
    const auto* onnx = std::get_if<OnnxImplementation>(&c.implementation);
    const auto* adapter = std::get_if<AdapterImplementation>(&c.implementation);
    if (onnx && blank(onnx->artifact)) out.push_back(fmt::format("workflow component '{}' has an empty ONNX artifact", name));
    if (adapter) {
      // The manifest must pin the adapter ABI at exactly the version the component requires. A
      // missing pin and a different version produce the same finding.
      auto pinned = w.manifest.adapter_abis.find(adapter->abi);
      if (pinned == w.manifest.adapter_abis.end() || pinned->second != adapter->version)
        out.push_back(fmt::format(
            "workflow component '{}' requires adapter ABI {}@{}, but the manifest does not pin that exact version", name,
            adapter->abi, adapter->version));
    }
    for (const auto& [port, contract] : c.ports.inputs)
      check_contract_dtype_and_expansion(fmt::format("workflow component '{}' input '{}'", name, port), contract, out);
    for (const auto& [port, contract] : c.ports.outputs)
      check_contract_dtype_and_expansion(fmt::format("workflow component '{}' output '{}'", name, port), contract, out);
    if (const auto& k = c.contract) {
      if (blank(k->id) || blank(k->version))
        out.push_back(fmt::format("workflow component '{}' contract id and version must not be empty", name));
      // Binding targets are checked only when the component declares at least one port. A
      // component with no ports skips this check entirely.
      if (!c.ports.inputs.empty() || !c.ports.outputs.empty())
        for (const auto& [role, port] : k->bindings)
          if (blank(role) || (!c.ports.inputs.contains(port) && !c.ports.outputs.contains(port)))
            out.push_back(
                fmt::format("workflow component '{}' contract binding '{}' references unknown port '{}'", name, role, port));
      // Token-context checks are chosen by contract id alone. The ONNX requirement is enforced
      // inside that check.
      if (k->id == "vantro.token-context") check_token_context(name, c, *k, out);
      // Adapter contract checks apply only to adapter implementations. They run after the generic
      // checks, so a bad binding can yield both a generic finding and an adapter-role finding.
      if (adapter) check_adapter_contract(name, *adapter, *k, c.ports, out);
    }
    // An overridable component needs both a versioned contract and an ONNX implementation. Each
    // missing requirement is reported separately.
    if (c.application_overridable) {
      if (!c.contract)
        out.push_back(fmt::format("workflow component '{}' is application-overridable but has no versioned contract", name));
      if (!onnx)
        out.push_back(fmt::format("workflow component '{}' is application-overridable but is not an ONNX component", name));
    }
  }
}

// Validates each state cell: its contract, its session lease settings, whether its recurrence axis
// is within range, and, when it binds a state service group, how it agrees with that group.
void check_state_cells(const WorkflowSpecWire& w, Findings& out) {
  for (const auto& [name, cell] : w.state) {
    check_contract_dtype_and_expansion(fmt::format("workflow state '{}'", name), cell.contract, out);
    if (const auto& lease = cell.session) {
      if (cell.scope == WorkflowStateScope::Invocation)
        out.push_back(fmt::format("workflow state '{}' has session lease settings but invocation scope", name));
      if (lease->policy == SessionMutationPolicy::CopyOnWrite)
        out.push_back(fmt::format(
            "workflow state '{}' requests copy-on-write session mutation, which this runtime does not support", name));
      if (lease->ttl_seconds)
        out.push_back(fmt::format("workflow state '{}' declares session TTL, which this runtime does not yet enforce", name));
      if (lease->optimistic_metadata_version)
        out.push_back(fmt::format(
            "workflow state '{}' requests optimistic metadata versioning, which this runtime does not support", name));
    }
    const std::size_t rank = cell.contract.shape.size();
    const auto axis = recurrence_axis(cell.recurrence);
    // The axis must index into the contract shape. For example, a rank-3 cell may vary on axes 0
    // to 2, so axis 3 is reported.
    if (axis && *axis >= rank)
      out.push_back(fmt::format("workflow state '{}' varies on axis {}, outside rank {}", name, *axis, rank));
    if (!cell.service_group) continue;
    const std::string& group_name = *cell.service_group;
    const auto* group = state_group(w, group_name);
    // With no matching group, the group-specific checks for this cell are skipped.
    if (!group) {
      out.push_back(fmt::format("workflow state '{}' binds unknown state service group '{}'", name, group_name));
      continue;
    }
    // When both are present, the group's sequence_axis must lie within the cell's rank and equal
    // the cell's recurrence axis.
    if (const auto sa = group->sequence_axis) {
      if (*sa >= rank)
        out.push_back(fmt::format("state service group '{}' sequence_axis {} is outside state '{}' rank {}", group_name,
                                  *sa, name, rank));
      if (axis && *axis != *sa)
        out.push_back(fmt::format("workflow state '{}' recurrence axis Some({}) disagrees with state service group '{}' "
                                  "sequence_axis {}",
                                  name, *axis, group_name, *sa));
    } else if (axis) {
      out.push_back(fmt::format(
          "workflow state '{}' varies along axis Some({}), but state service group '{}' declares no sequence_axis", name,
          *axis, group_name));
    }
    // Cells in a group must use a request-aligned or request-expanded batch layout. Any other
    // layout is reported.
    if (!std::holds_alternative<RequestAligned>(cell.contract.batch_layout) &&
        !std::holds_alternative<RequestExpanded>(cell.contract.batch_layout))
      out.push_back(fmt::format("workflow state '{}' binds state service group '{}' but its contract does not declare a "
                                "request_aligned batch_layout; compaction would be underivable",
                                name, group_name));
    // Dereferencing w.serving is reached only after state_group found a group, which implies the
    // serving section exists. A growing cell's increment must be the same name as
    // serving.accepted_len.
    if (const auto* g = std::get_if<GrowingShape>(&cell.recurrence);
        g && (!w.serving->accepted_len || *w.serving->accepted_len != g->increment))
      out.push_back(fmt::format(
          "state service state '{}' grows by '{}', but serving.accepted_len does not bind that per-row value", name,
          g->increment));
  }
}

// Checks who owns each state cell and when it is released. State not owned by the workflow is
// published only through a group checkpoint, and workflow-owned state carries no release boundary.
void check_state_ownership(const WorkflowSpecWire& w, Findings& out) {
  std::set<std::string> emitted;
  // Gathers every value emitted anywhere in the step tree, including nested steps, so that a state
  // cell published by an emit counts as published just like a declared output.
  detail::for_each_step(w.steps, "", [&](const WorkflowStep& s, const std::string&) {
    if (const auto* e = std::get_if<EmitStep>(&s)) emitted.insert(e->value);
  });
  for (const auto& [name, cell] : w.state) {
    const bool owned_elsewhere = cell.management != StateManagement::Workflow;
    const bool published = w.outputs.contains(name) || emitted.contains(name);
    if (owned_elsewhere && published) {
      const auto* group = cell.service_group ? state_group(w, *cell.service_group) : nullptr;
      // Publishing externally owned state requires its group to declare a checkpoint. A missing
      // group or a missing checkpoint gives the same finding.
      if (!group || !group->checkpoint)
        out.push_back(fmt::format("pipeline.workflow.state.{} is published as a package output but its state group "
                                  "declares no checkpoint adapter; runtime-owned state is private and leaves the process "
                                  "portably only through a versioned checkpoint",
                                  name));
    }
    if (cell.service_group && cell.management != StateManagement::Runtime)
      out.push_back(fmt::format("pipeline.workflow.state.{} binds a state service group but is not declared management: "
                                "runtime; the group is the runtime's storage",
                                name));
    // A cell not owned by the workflow needs an explicit release boundary. Workflow-owned cells
    // must not declare one, as the next check enforces.
    if (owned_elsewhere && !cell.release_boundary)
      out.push_back(fmt::format("pipeline.workflow.state.{} is {} but declares no release_boundary; externally owned "
                                "state has no SSA liveness to free it",
                                name, cell.management == StateManagement::Runtime ? "runtime-managed" : "external"));
    if (!owned_elsewhere && cell.release_boundary)
      out.push_back(fmt::format("pipeline.workflow.state.{} declares a release_boundary but is workflow-owned; workflow "
                                "state is freed by SSA liveness",
                                name));
    if (cell.release_boundary == StateReleaseBoundary::Session && cell.scope != WorkflowStateScope::Session)
      out.push_back(
          fmt::format("pipeline.workflow.state.{} releases at a session boundary but is not session-scoped", name));
  }
}

// Checks how each session-scoped cell reaches the next invocation: by a loop carry, by a state
// service group alias, or by a prompt-prefix continuation. Continuations must be unique, and they
// must be consistent with the cell, its bounds and the prompt and token inputs and outputs they
// name. `partition` may be null, in which case the uncarried-cell check is skipped.
void check_session_continuation(const WorkflowSpecWire& w, Findings& out, const FixedShapePartition* partition) {
  std::vector<std::string> continuations;
  std::set<std::string> carried;
  // Names of cells carried by any loop step, at any depth. These count as carried for the group
  // and continuation rules below.
  detail::for_each_step(w.steps, "", [&](const WorkflowStep& s, const std::string&) {
    if (const auto* l = std::get_if<LoopStep>(&s))
      for (const auto& c : l->carried) carried.insert(c.cell);
  });
  // Values produced by steps. A group alias whose input is bound to one of these would be
  // overwritten in the same pass.
  const std::set<std::string> defined = collect_defined_names(w.steps);
  for (const auto& [name, cell] : w.state) {
    const std::string at = fmt::format("pipeline.workflow.state.{}", name);
    const SessionContinuation* continuation =
        cell.session && cell.session->continuation ? &*cell.session->continuation : nullptr;
    // Invocation-scoped cells only need to have no continuation. The session rules below do not
    // apply to them.
    if (cell.scope == WorkflowStateScope::Invocation) {
      if (continuation) out.push_back(fmt::format("{} declares a session continuation but is not session-scoped", at));
      continue;
    }
    if (cell.service_group) {
      const auto* group = state_group(w, *cell.service_group);
      if (!group) {
        out.push_back(fmt::format("{} is session-scoped and binds state service group '{}', which "
                                  "pipeline.workflow.serving.state_service.groups does not declare",
                                  at, *cell.service_group));
      } else {
        const bool aliased = std::any_of(group->ports.begin(), group->ports.end(),
                                         [&](const auto& component) { return component.second.contains(name); });
        if (!aliased)
          out.push_back(fmt::format("{} is session-scoped and binds state service group '{}', but no component alias in "
                                    "that group names it; a leased cell with no graph port cannot be carried",
                                    at, *cell.service_group));
        // These checks apply only when the group is the only carrier, meaning there is no
        // continuation and no loop carry. Each alias for the cell must have an output port, and
        // its input port must be bound by some invoke step.
        if (!continuation && !carried.contains(name)) {
          for (const auto& [component, aliases] : group->ports)
            if (auto a = aliases.find(name); a != aliases.end() && !a->second.output)
              out.push_back(fmt::format("{} is carried only by state service group '{}', but an alias for it declares "
                                        "no output port; the lease could be read and never advanced, so every turn "
                                        "would replay the first",
                                        at, *cell.service_group));
          // For example, if component "dec" aliases the cell with input "past", the step tree must
          // invoke "dec" binding "past" to a value that no step produces.
          for (const auto& [component, aliases] : group->ports) {
            auto a = aliases.find(name);
            if (a == aliases.end()) continue;
            auto bound = find_invocation_input_binding(w.steps, component, a->second.input);
            if (!bound)
              out.push_back(fmt::format("{} is carried only by state service group '{}', whose alias reads component "
                                        "'{}' port '{}', but no step invokes that component binding that port; the "
                                        "lease would have no reader",
                                        at, *cell.service_group, component, a->second.input));
            else if (defined.contains(*bound))
              out.push_back(fmt::format("{} is carried only by state service group '{}', but the value '{}' its alias "
                                        "reads is produced by a step in the same pass, which would overwrite the lease; "
                                        "bind the port to a workflow input, or carry the cell in the loop",
                                        at, *cell.service_group, *bound));
          }
        }
      }
    }
    // The remaining checks apply only to cells with a continuation. Their names are collected for
    // the uniqueness check at the end.
    if (!continuation) continue;
    continuations.push_back(name);
    // std::get throws std::bad_variant_access if the continuation holds an alternative other than
    // PromptPrefix.
    const auto& prefix = std::get<PromptPrefix>(*continuation);
    if (cell.state_class == WorkflowStateClass::Advisory)
      out.push_back(fmt::format("{} continues a conversation and must be class: semantic; advisory state may be dropped, "
                                "and a dropped conversation is a wrong answer rather than a slower one",
                                at));
    if (cell.management != StateManagement::Runtime)
      out.push_back(fmt::format("{} continues a conversation across invocations, so its storage is the runtime's and it "
                                "must declare management: runtime",
                                at));
    if (cell.release_boundary != StateReleaseBoundary::Session)
      out.push_back(fmt::format("{} continues a conversation and must declare release_boundary: session; a conversation "
                                "released at the invocation it was created in is not one",
                                at));
    if (carried.contains(name))
      out.push_back(fmt::format("{} declares a session continuation and is also loop-carried; the lease and an SSA carry "
                                "are two answers about the same value",
                                at));
    const std::size_t rank = cell.contract.shape.size();
    // An invariant recurrence is reported on its own. The axis and bound checks need a varying
    // recurrence.
    if (std::holds_alternative<InvariantShape>(cell.recurrence)) {
      out.push_back(fmt::format(
          "{} continues a conversation but declares recurrence invariant; a conversation grows with every turn", at));
    } else {
      const std::uint64_t axis = *recurrence_axis(cell.recurrence);
      // Tokens accumulate on the last axis. For example, a rank-2 cell must vary on axis 1, and a
      // rank-0 cell is compared against axis 0.
      if (axis != (rank == 0 ? 0 : rank - 1))
        out.push_back(fmt::format("{} continues a conversation along axis {}, but tokens accumulate on the final axis of "
                                  "a rank-{} contract",
                                  at, axis, rank));
      const auto* growing = std::get_if<GrowingShape>(&cell.recurrence);
      // The bound comes from the growing or bounded recurrence. It names a workflow input that
      // must exist, hold an integer control contract, and be either required or defaulted.
      const std::string& max = growing ? growing->max : std::get<BoundedShape>(cell.recurrence).max;
      auto bound = w.inputs.find(max);
      if (bound == w.inputs.end()) {
        out.push_back(fmt::format("{}.recurrence.max names '{}', which is not a declared workflow input; a "
                                  "conversation's bound has to be readable before the turn that would exceed it runs",
                                  at, max));
      } else {
        check_integer_control_contract(bound->second.contract, at + ".recurrence.max", out);
        if (!bound->second.required && !bound->second.default_value)
          out.push_back(fmt::format("{}.recurrence.max names optional input '{}', which declares no default; a bound a "
                                    "request may omit is not a bound",
                                    at, max));
      }
    }
    // The prompt input must exist, carry the prompt_tokens runtime role, and match the cell's
    // dtype and rank.
    if (auto in = w.inputs.find(prefix.prompt_input); in == w.inputs.end()) {
      out.push_back(fmt::format("{}.session.continuation.prompt_input names '{}', which is not a declared workflow input",
                                at, prefix.prompt_input));
    } else {
      const auto* role = std::get_if<RuntimeRole>(&in->second.role);
      if (!role || role->role != RuntimeInputRole::PromptTokens)
        out.push_back(fmt::format("{}.session.continuation.prompt_input '{}' does not carry the prompt_tokens runtime "
                                  "role, so prefixing it would change an input whose meaning this document never stated",
                                  at, prefix.prompt_input));
      const auto& c = in->second.contract;
      if (c.dtype != cell.contract.dtype || c.shape.size() != rank)
        out.push_back(fmt::format("{}.session.continuation.prompt_input '{}' has contract \"{}\"/rank {} but the cell "
                                  "holds \"{}\"/rank {}; a prefix must be the same kind of tensor as what it prefixes",
                                  at, prefix.prompt_input, c.dtype, c.shape.size(), cell.contract.dtype, rank));
    }
    // The tokens output must exist, carry the tokens role, and match the cell's dtype. Rank is not
    // compared here.
    if (auto o = w.outputs.find(prefix.tokens_output); o == w.outputs.end()) {
      out.push_back(fmt::format("{}.session.continuation.tokens_output names '{}', which is not a declared workflow "
                                "output",
                                at, prefix.tokens_output));
    } else {
      if (o->second.role != WorkflowOutputRole::Tokens)
        out.push_back(fmt::format("{}.session.continuation.tokens_output '{}' does not carry the tokens output role, so "
                                  "what it publishes is not what a conversation accumulates",
                                  at, prefix.tokens_output));
      if (o->second.contract.dtype != cell.contract.dtype)
        out.push_back(fmt::format("{}.session.continuation.tokens_output '{}' publishes \"{}\" but the cell holds "
                                  "\"{}\"",
                                  at, prefix.tokens_output, o->second.contract.dtype, cell.contract.dtype));
    }
  }
  // Semantic cells that the partition lists as uncarried are reported. Advisory cells in that list
  // are not.
  if (partition)
    for (const auto& name : partition->uncarried)
      if (auto c = w.state.find(name); c != w.state.end() && c->second.state_class == WorkflowStateClass::Semantic)
        out.push_back(fmt::format("pipeline.workflow.state.{} is session-scoped and semantic, but no loop carries it, "
                                  "no state service group holds it, and its lease names no continuation; nothing in "
                                  "this document says how the next invocation reaches the value the lease keeps",
                                  name));
  // One continuation is allowed per package. With two or more, every name is listed, joined by ",
  // ", for example "a, b".
  if (continuations.size() >= 2) {
    std::string joined;
    for (const auto& n : continuations) joined += (joined.empty() ? "" : ", ") + n;
    out.push_back(fmt::format("pipeline.workflow.state declares {} session continuations ({}); a package has one "
                              "conversation, and two cells claiming it leaves no answer about which one a turn "
                              "continues",
                              continuations.size(), joined));
  }
}

// Validates each output's contract, its audio media settings and the image value_range rule.
void check_workflow_outputs(const WorkflowSpecWire& w, Findings& out) {
  static constexpr std::array<std::string_view, 6> kFloat{"float32", "float16", "bfloat16", "fp32", "fp16", "bf16"};
  for (const auto& [name, o] : w.outputs) {
    check_contract_dtype_and_expansion(fmt::format("workflow output '{}'", name), o.contract, out);
    // Media settings are checked whenever present. A non-audio role is reported, but the field
    // checks still run.
    if (const auto& m = o.media) {
      if (o.role != WorkflowOutputRole::Audio)
        out.push_back(fmt::format("workflow output '{}' declares a media contract but its role is not audio", name));
      if (m->sample_rate_hz == 0u)
        out.push_back(fmt::format("workflow output '{}' media.sample_rate_hz must be greater than zero", name));
      if (m->source_sample_rate_hz == 0u)
        out.push_back(fmt::format("workflow output '{}' media.source_sample_rate_hz must be greater than zero", name));
      if (m->channels == 0u)
        out.push_back(fmt::format("workflow output '{}' media.channels must be greater than zero", name));
      if (!m->sample_rate_hz)
        out.push_back(fmt::format("workflow output '{}' audio media contract must declare sample_rate_hz", name));
      if (!m->channels) out.push_back(fmt::format("workflow output '{}' audio media contract must declare channels", name));
      // WAV dtype depends on the stage. Post-adapter output must be uint8 bytes, and pre-adapter
      // source samples must use one of the floating-point dtype names in kFloat.
      if (m->container == MediaContainer::Wav) {
        if (o.stage == OutputStage::PostAdapter && o.contract.dtype != "uint8")
          out.push_back(fmt::format("workflow output '{}' is a post-adapter WAV but its contract dtype is not uint8", name));
        if (o.stage == OutputStage::PreAdapter &&
            std::find(kFloat.begin(), kFloat.end(), o.contract.dtype) == kFloat.end())
          out.push_back(fmt::format(
              "workflow output '{}' is a pre-adapter WAV source but its contract dtype is not floating point", name));
      }
    }
    // value_range is required on image outputs and forbidden on every other role.
    if (o.role == WorkflowOutputRole::Image && !o.value_range)
      out.push_back(fmt::format("workflow image output '{}' must declare value_range", name));
    if (o.role != WorkflowOutputRole::Image && o.value_range)
      out.push_back(fmt::format("workflow non-image output '{}' cannot declare image value_range", name));
  }
}

// The checks run in a fixed order. Family and emit-publication checks run before lowering, so
// their findings survive a lowering failure. Everything after that needs the lowered plan. The
// state resolution near the end returns its own findings, which are appended at the end.
void validate_workflow(const WorkflowSpecWire& workflow, const SchemaVersion& authored, Findings& out) {
  check_output_families(workflow, out);
  check_emit_publication(workflow.steps, workflow, authored, kStepsPath, out);

  auto plan = plan_workflow_state(workflow);
  if (!plan) {
    // Running out of memory during lowering is rethrown as std::bad_alloc instead of being
    // recorded as a finding. Any other lowering error ends validation after one finding.
    if (plan.error().kind == WorkflowLoweringError::Kind::OutOfMemory) throw std::bad_alloc();
    out.push_back(fmt::format("pipeline.workflow lowering failed: {}", plan.error().text()));
    return;
  }

  std::set<std::string> initial_values = check_workflow_inputs(workflow, out);
  for (const auto& [name, input] : workflow.inputs)
    if (input.present_as) check_present_as_reads(plan->root, name, *input.present_as, kStepsPath, out);
  check_workflow_outputs(workflow, out);
  check_workflow_components(workflow, out);
  check_state_cells(workflow, out);
  check_state_service_groups(workflow, out);

  // Scopes start from the initial SSA names (inputs plus accepted present_as names) and the plan's
  // initial tokens. The same scopes then feed the step-tree, emit and serving-control checks.
  StepScopes scopes = initial_step_scopes(workflow, std::move(initial_values), plan->initial_tokens);
  validate_step_tree(plan->root, workflow, authored, scopes, kStepsPath, out);
  check_padded_carrier_bindings(plan->root, workflow, kStepsPath, out);
  check_token_ids_provenance(plan->root, workflow, kStepsPath, out);
  check_output_emits(plan->root, workflow, scopes.contracts, kStepsPath, out);
  check_effect_declarations(workflow, out);
  check_packed_values(workflow, out);

  check_state_ownership(workflow, out);
  // The partition is built from the lowered plan. It supplies the uncarried-cell list that
  // check_session_continuation reports on.
  const FixedShapePartition partition = partition_state_plan(plan->lowered);
  check_session_continuation(workflow, out, &partition);

  auto cells = resolve_state_cells(workflow, plan->lowered);
  if (!cells) {
    // Handled like the lowering failure above: out-of-memory throws, and any other error adds one
    // finding and stops before the serving-control checks.
    if (cells.error().kind == WorkflowLoweringError::Kind::OutOfMemory) throw std::bad_alloc();
    out.push_back(fmt::format("pipeline.workflow lowering failed: {}", cells.error().text()));
    return;
  }
  append(out, std::move(*cells));
  check_serving_controls(workflow, scopes, out);
}

// Fills each ValidationServices slot with a lambda that forwards to the matching validator.
ValidationServices default_validation_services() {
  ValidationServices s;
  // Reports only whether lowering succeeds. Any error detail is discarded.
  s.workflow_lowers = [](const WorkflowSpecWire& w) { return plan_workflow_state(w).has_value(); };
  s.validate_workflow = [](const WorkflowSpecWire& w, const SchemaVersion& v, Findings& out) {
    validate_workflow(w, v, out);
  };
  s.validate_adapters = [](const AdapterServiceContract& adapters, const WorkflowSpecWire* w, Findings& out) {
    validate_adapters(adapters, w, out);
  };
  s.validate_generation_eos_loops = [](std::span<const WorkflowStep> steps, const WorkflowSpecWire& w, bool eos,
                                       Findings& out) { validate_generation_eos_loops(steps, w, eos, out); };
  // The DFlash check runs only when the document has both a speculative section and a pipeline. If
  // either is missing, no finding is added.
  s.validate_dflash_proposal = [](const InferenceMetadata& doc, Findings& out) {
    if (doc.speculative && doc.pipeline) validate_dflash_flat_block(*doc.speculative, doc.pipeline->workflow, out);
  };
  return s;
}

}  // namespace vantro::metadata
