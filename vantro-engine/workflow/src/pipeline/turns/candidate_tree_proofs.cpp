/*
 * Proves that a workflow's candidate-tree wiring is structurally sound, reporting every failure as
 * a human-readable string. A depth-first walk visits each step with its dotted location and a
 * provenance stack of loop setup, loop body, branch case and branch default segments. Invocations,
 * emits and loop or branch steps are grouped into control regions keyed by that stack, in document
 * order. The proofs then use positions inside one region: the proposer must be directly followed
 * by its target, the target must bind the exact proposer value, and the single canonical token
 * emit must come after the target and resolve, through branch phis, back to the accepted-path
 * binding.
 */
#include "pipeline/turns/candidate_tree_proofs.hpp"

#include <fmt/format.h>

#include "engine/errors/debug_form.hpp"
#include "pipeline/turns/candidate_tree_protocol.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/try.hpp"
#include "vantro/metadata/workflow_checks.hpp"

namespace vantro::engine::turns {

namespace {

using errors::DebugForm;
using metadata::WorkflowStep;

// Walks steps in document order with each step's location and control provenance. `on_step`
// sees every step before its children; nesting depth is bounded by the schema reader.
template <class OnStep>
void walk_list(const std::vector<WorkflowStep>& steps, const std::string& list, ControlProvenance& provenance,
               OnStep& on_step);

// Visits `step` before its children, then descends with child locations built from `location`. The
// provenance stack is pushed and popped in pairs, so the caller sees it unchanged afterwards. A
// sequence adds no segment, so its children share the enclosing provenance.
template <class OnStep>
void walk_step(const WorkflowStep& step, const std::string& location, ControlProvenance& provenance, OnStep& on_step) {
  on_step(step, location, provenance);
  if (const auto* seq = std::get_if<metadata::SequenceStep>(&step)) {
    walk_list(seq->steps, location + ".steps", provenance, on_step);
  } else if (const auto* loop = std::get_if<metadata::LoopStep>(&step)) {
    // Setup and body get different segments, so steps in a loop's setup never share a region with
    // steps in its body.
    provenance.push_back(workflow::LoopSetupSegment{location});
    walk_list(loop->setup, location + ".setup", provenance, on_step);
    // Replacing the top segment in place has the same effect as a pop followed by a push of the
    // body segment.
    provenance.back() = workflow::LoopBodySegment{location};
    walk_list(loop->steps, location + ".steps", provenance, on_step);
    provenance.pop_back();
  } else if (const auto* branch = std::get_if<metadata::BranchStep>(&step)) {
    // Each case gets its own segment, so two cases of one branch never fall into the same region.
    for (const auto& [key, c] : branch->cases) {
      provenance.push_back(workflow::BranchCaseSegment{location, key});
      // The case step is a single step, not a list. For location "w[3]" and key "a", its location
      // becomes "w[3].cases[a][0]".
      walk_step(c, fmt::format("{}.cases[{}][0]", location, key), provenance, on_step);
      provenance.pop_back();
    }
    if (branch->default_step) {
      provenance.push_back(workflow::BranchDefaultSegment{location});
      // The default step is dereferenced twice: once to open the optional, once more to reach the
      // step it holds.
      walk_step(**branch->default_step, location + ".default[0]", provenance, on_step);
      provenance.pop_back();
    }
  }
}

// Each element is located as "list[i]"; for list "steps" the third step becomes "steps[2]".
template <class OnStep>
void walk_list(const std::vector<WorkflowStep>& steps, const std::string& list, ControlProvenance& provenance,
               OnStep& on_step) {
  for (std::size_t i = 0; i < steps.size(); ++i) walk_step(steps[i], fmt::format("{}[{}]", list, i), provenance, on_step);
}

// Top-level steps start with an empty provenance, so they all share one root region. `on_step` is
// taken by value here and then passed down by reference, so any state it captures persists across
// the whole walk.
template <class OnStep>
void walk(const std::vector<WorkflowStep>& steps, const std::string& root, OnStep on_step) {
  ControlProvenance provenance;
  walk_list(steps, root, provenance, on_step);
}

// Request and Literal sources print only their variant name. Application adds its name, and every
// remaining alternative prints as Artifact with its path.
std::string debug_source(const metadata::WorkflowInputSource& source) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, metadata::RequestSource>) return "Request";
        else if constexpr (std::is_same_v<S, metadata::ApplicationSource>) return DebugForm("Application").text("name", s.name).finish();
        else if constexpr (std::is_same_v<S, metadata::LiteralSource>) return "Literal";
        else return DebugForm("Artifact").text("path", s.path).finish();
      },
      source);
}

// Only a runtime role prints its version and role name; every other role prints as "Opaque".
std::string debug_role(const metadata::SemanticInputRole& role) {
  if (const auto* r = std::get_if<metadata::RuntimeRole>(&role))
    return DebugForm("Runtime").text("version", r->version).raw("role", metadata::display_name(r->role)).finish();
  return "Opaque";
}

// A present value is quoted inside Some(...); an absent one prints as None.
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", display::quoted(*v)) : "None";
}

// All four conditions must hold: an opaque role, a literal source, not required, and a default
// value. Only such an input can be overridden by the driver without hiding a request value or an
// application value.
bool is_driver_placeholder(const metadata::WorkflowInput& input) {
  return std::holds_alternative<metadata::OpaqueRole>(input.role) &&
         std::holds_alternative<metadata::LiteralSource>(input.source) && !input.required &&
         input.default_value.has_value();
}

// A Structure entry breaks out of the switch into the final format, which uses its structure name
// ("loop" or "branch").
std::string describe_entry(const RegionEntry& e) {
  switch (e.kind) {
    case RegionEntry::Kind::Invocation: return fmt::format("invocation '{}' at {}", e.component, e.location);
    case RegionEntry::Kind::Emit: return fmt::format("emit into '{}' at {}", e.output, e.location);
    case RegionEntry::Kind::Structure: break;
  }
  return fmt::format("{} at {}", e.structure, e.location);
}

// (provenance, index) of the invocation entry at `location`, or of the first invocation of `component`.
std::optional<std::pair<ControlProvenance, std::uint64_t>> find_entry(const ControlRegions& regions,
                                                                      const std::string* location,
                                                                      const std::string* component) {
  // Regions are searched in map order and the first match wins. The returned index counts every
  // entry in the region, including emits and structures. With both pointers null, nothing matches.
  for (const auto& [provenance, entries] : regions)
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (e.kind != RegionEntry::Kind::Invocation) continue;
      if ((location && e.location == *location) || (component && e.component == *component))
        return std::pair{provenance, std::uint64_t{i}};
    }
  return std::nullopt;
}

}  // namespace

// An empty provenance prints as "[]"; segments are joined with ", " in stack order, outermost
// first.
std::string debug_provenance(const ControlProvenance& provenance) {
  std::string out = "[";
  for (std::size_t i = 0; i < provenance.size(); ++i) {
    if (i) out += ", ";
    out += std::visit(
        [](const auto& s) -> std::string {
          using S = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<S, workflow::LoopSetupSegment>) return DebugForm("LoopSetup").text("path", s.path).finish();
          else if constexpr (std::is_same_v<S, workflow::LoopBodySegment>) return DebugForm("LoopBody").text("path", s.path).finish();
          else if constexpr (std::is_same_v<S, workflow::BranchCaseSegment>) return DebugForm("BranchCase").text("path", s.path).text("key", s.key).finish();
          else return DebugForm("BranchDefault").text("path", s.path).finish();
        },
        provenance[i]);
  }
  return out + "]";
}

// The walk visits every step, but `found` is set only once, so the first invocation of `component`
// in document order is kept.
std::optional<LocatedInvocation> find_component_invocation(const std::vector<WorkflowStep>& steps,
                                                           const std::string& component, const std::string& root) {
  std::optional<LocatedInvocation> found;
  walk(steps, root, [&](const WorkflowStep& step, const std::string& location, const ControlProvenance&) {
    const auto* invoke = std::get_if<metadata::InvokeStep>(&step);
    if (!found && invoke && invoke->component == component) found = LocatedInvocation{invoke, location};
  });
  return found;
}

// A loop or branch step is recorded in the region that encloses it, because `on_step` runs before
// its segment is pushed. Its children then land in their own regions.
ControlRegions collect_control_regions(const std::vector<WorkflowStep>& steps, const std::string& root) {
  ControlRegions regions;
  walk(steps, root, [&](const WorkflowStep& step, const std::string& location, const ControlProvenance& provenance) {
    RegionEntry e;
    e.location = location;
    // Invocations leave `kind` at RegionEntry's default; `find_entry` later selects entries of
    // kind Invocation.
    if (const auto* invoke = std::get_if<metadata::InvokeStep>(&step)) {
      e.component = invoke->component;
    } else if (const auto* emit = std::get_if<metadata::EmitStep>(&step)) {
      e.kind = RegionEntry::Kind::Emit;
      e.value = emit->value;
      e.output = emit->output;
      e.when = emit->when;
      e.valid_length = emit->valid_length;
      e.mode = emit->mode;
    } else if (std::holds_alternative<metadata::LoopStep>(step) || std::holds_alternative<metadata::BranchStep>(step)) {
      e.kind = RegionEntry::Kind::Structure;
      e.structure = std::holds_alternative<metadata::LoopStep>(step) ? "loop" : "branch";
    } else {
      return;  // a nested sequence joins the enclosing region
    }
    // Appending in walk order keeps each region's entries in document order. `prove_control_seam`
    // relies on this when it compares indices.
    regions[provenance].push_back(std::move(e));
  });
  return regions;
}

// Returns the (component, port) pair of the first invocation, in document order, that binds
// `value` as an output. It always walks from `kWorkflowRoot`.
std::optional<std::pair<std::string, std::string>> find_value_producer(const std::vector<WorkflowStep>& steps,
                                                                       const std::string& value) {
  std::optional<std::pair<std::string, std::string>> found;
  walk(steps, kWorkflowRoot, [&](const WorkflowStep& step, const std::string&, const ControlProvenance&) {
    const auto* invoke = std::get_if<metadata::InvokeStep>(&step);
    if (found || !invoke) return;
    for (const auto& [port, bound] : invoke->outputs)
      if (bound == value) {
        found = std::pair{invoke->component, port};
        return;
      }
  });
  return found;
}

// Workflow inputs are checked first, so a name that is both an input and a component output is
// reported as the input.
std::string describe_value_provenance(const metadata::WorkflowSpecWire& workflow, const std::string& value) {
  if (const auto it = workflow.inputs.find(value); it != workflow.inputs.end())
    return fmt::format("workflow input '{}' with source {} and role {}", value, debug_source(it->second.source),
                       debug_role(it->second.role));
  if (const auto producer = find_value_producer(workflow.steps, value))
    return fmt::format("component '{}' output port '{}'", producer->first, producer->second);
  return fmt::format("SSA value '{}' with no unique proved source", value);
}

// Succeeds only when `bound` names a workflow input that passes `is_driver_placeholder`. Otherwise
// the message reports the input's source, its required flag and whether it has a default.
std::expected<void, std::string> require_driver_placeholder(const metadata::WorkflowSpecWire& workflow,
                                                            const std::string& location, const std::string& port,
                                                            const std::string& bound, const std::string& supplies) {
  const auto it = workflow.inputs.find(bound);
  if (it == workflow.inputs.end())
    return std::unexpected(fmt::format(
        "{}.inputs.{} binds '{}', whose provenance is not a workflow input. The candidate-tree driver supplies {}; bind "
        "an optional opaque literal placeholder so no request or component value is silently overridden",
        location, port, bound, supplies));
  if (is_driver_placeholder(it->second)) return {};
  return std::unexpected(fmt::format(
      "{}.inputs.{} binds '{}' ({}, required={}, default={}), but the candidate-tree driver supplies {}. Use an "
      "optional opaque literal placeholder; request/application inputs and component outputs cannot be ignored",
      location, port, bound, debug_source(it->second.source), it->second.required,
      it->second.default_value.has_value(), supplies));
}

// Only exact name equality proves identity. On mismatch, the message explains where the wrongly
// bound value comes from.
std::expected<void, std::string> prove_exact_ssa_input(const metadata::WorkflowSpecWire& workflow,
                                                       const std::string& location, const std::string& port,
                                                       const std::string& proposer, const std::string& proposer_port,
                                                       const std::string& expected, const std::string& bound) {
  if (bound == expected) return {};
  return std::unexpected(fmt::format(
      "{}.inputs.{} must consume proposer '{}' output port '{}' as exact SSA value '{}', but it binds '{}', whose "
      "provenance is {}. Connect the target input directly to '{}'; dtype, shape, port spelling, request values, "
      "transformed values, and unrelated component outputs do not prove candidate identity",
      location, port, proposer, proposer_port, expected, bound, describe_value_provenance(workflow, bound), expected));
}

// Each side is found as the first invocation of its component. The seam holds only when both share
// one provenance and the target's index is exactly the proposer's plus one. Any emit, loop, branch
// or other invocation between them breaks it.
std::expected<ControlSeam, std::string> prove_control_seam(const std::vector<WorkflowStep>& steps,
                                                           const std::string& proposer, const std::string& target) {
  const auto regions = collect_control_regions(steps, kWorkflowRoot);
  const auto p = find_entry(regions, nullptr, &proposer);
  const auto t = find_entry(regions, nullptr, &target);
  if (!p || !t) return std::unexpected(fmt::format("candidate-tree proposer '{}' or target '{}' is not invoked", proposer, target));
  const auto& p_loc = regions.at(p->first)[p->second].location;
  const auto& t_loc = regions.at(t->first)[t->second].location;
  if (!workflow::workflow_path_eq(p->first, t->first))
    return std::unexpected(fmt::format(
        "candidate-tree proposer '{}' at {} has control provenance {}, but target '{}' at {} has {}; one semantic "
        "execution cannot prove that both run on the same branch and loop entry. Place the exact proposer→target "
        "verification seam in one sequence region and join branch-local inputs through declared phi values before it",
        proposer, p_loc, debug_provenance(p->first), target, t_loc, debug_provenance(t->first)));
  // For example, with the proposer at index 2 and the target at 4, entry 3 is named as the
  // intruder. If the target comes before a proposer that is last in the region, the message names
  // "the end of the region".
  if (t->second != p->second + 1) {
    const auto& entries = regions.at(p->first);
    const std::string intruder =
        p->second + 1 < entries.size() ? describe_entry(entries[p->second + 1]) : std::string("the end of the region");
    return std::unexpected(fmt::format(
        "candidate-tree proposer '{}' at {} is not immediately followed by target '{}' at {} in their common control "
        "region; {} lies at the verification seam. Move unrelated work before or after the exact proposer→target pair "
        "so speculative replay cannot skip or duplicate it",
        proposer, p_loc, target, t_loc, intruder));
  }
  ControlSeam seam{p_loc, t_loc, p->first, p->second, t->second, false};
  // Setup segments do not count; only an enclosing loop-body segment marks the seam as inside a
  // loop body.
  for (const auto& s : seam.provenance) seam.in_loop_body |= std::holds_alternative<workflow::LoopBodySegment>(s);
  return seam;
}

// Each branch output becomes a phi placed at the branch's own region position, taken from
// `dominance`. A branch missing from the map falls back to its current provenance at index 0.
// Every case must supply an input, and if a default step exists the output also needs a default
// value.
std::expected<PhiDefinitions, std::string> collect_transparent_phis(const std::vector<WorkflowStep>& steps,
                                                                    const DominanceMap& dominance) {
  PhiDefinitions phis;
  std::optional<std::string> failure;
  walk(steps, kWorkflowRoot, [&](const WorkflowStep& step, const std::string& location, const ControlProvenance& prov) {
    const auto* branch = std::get_if<metadata::BranchStep>(&step);
    // Once a failure is recorded, the walk still visits the remaining steps, but the lambda
    // returns at once.
    if (failure || !branch) return;
    const auto dom = dominance.find(location);
    const auto place = dom != dominance.end() ? dom->second : std::pair{prov, std::uint64_t{0}};
    for (const auto& [name, output] : branch->outputs) {
      PhiDefinition def{fmt::format("{}.outputs.{}", location, name), place.first, place.second, {}};
      for (const auto& [key, c] : branch->cases) {
        const auto in = output.cases.find(key);
        if (in == output.cases.end()) {
          failure = fmt::format("transparent phi '{0}' at {1}.outputs.{0} has no input for reachable branch case '{2}'",
                                name, location, key);
          return;
        }
        def.inputs.emplace_back(fmt::format("case '{}'", key), in->second);
      }
      if (branch->default_step) {
        if (!output.default_value) {
          failure = fmt::format("transparent phi '{0}' at {1}.outputs.{0} has no input for its reachable default branch",
                                name, location);
          return;
        }
        def.inputs.emplace_back("default", *output.default_value);
      }
      // Phis are keyed by output name, so outputs of the same name on different branches collect
      // under one key. The resolver then rejects that as ambiguous.
      phis[name].push_back(std::move(def));
    }
  });
  if (failure) return std::unexpected(std::move(*failure));
  return phis;
}

// Recursively proves that `value` is either the binding itself or a single transparent phi, placed
// after the target on the target's exact control path, whose inputs all resolve the same way. For
// example, with the target at index 3 and a phi at index 5 in the same region, a case input equal
// to the binding passes, but a default input naming an unrelated value fails.
std::expected<void, std::string> resolve_accepted_path_provenance(const metadata::WorkflowSpecWire& workflow,
                                                                  const std::string& value, const std::string& binding,
                                                                  const ControlProvenance& target_provenance,
                                                                  std::uint64_t target_index,
                                                                  const PhiDefinitions& phis,
                                                                  std::set<std::string>& visited) {
  if (value == binding) return {};
  const auto it = phis.find(value);
  if (it == phis.end() || it->second.empty())
    return std::unexpected(fmt::format(
        "value '{}' is not the accepted-path binding and has no declared transparent phi provenance; its provenance is {}",
        value, describe_value_provenance(workflow, value)));
  if (it->second.size() > 1)
    return std::unexpected(fmt::format(
        "value '{}' has {} transparent phi definitions, so its accepted-path identity is ambiguous", value,
        it->second.size()));
  const auto& def = it->second.front();
  // `def.index` is the branch's own position, so a branch at or before the target index cannot
  // carry the target's result.
  if (!workflow::workflow_path_eq(def.provenance, target_provenance) || def.index <= target_index)
    return std::unexpected(fmt::format(
        "transparent phi '{}' at {} does not execute after the candidate target on its exact control path, so it may "
        "preserve an earlier placeholder rather than the committed accepted path",
        value, def.location));
  // `visited` holds only the phis on the current recursion path. It is erased after each descent,
  // so a phi reached through two different inputs is not mistaken for a cycle.
  if (visited.contains(value))
    return std::unexpected(fmt::format("transparent phi '{}' at {} is cyclic", value, def.location));
  visited.insert(value);
  auto inputs = format_transparent_phi_error(workflow, value, def, binding, target_provenance, target_index, phis, visited);
  visited.erase(value);
  return inputs;
}

// Resolves each phi input in order and returns the first failure, prefixed with its input label,
// the phi name and the phi location. It succeeds only when every input resolves.
std::expected<void, std::string> format_transparent_phi_error(const metadata::WorkflowSpecWire& workflow,
                                                              const std::string& phi, const PhiDefinition& def,
                                                              const std::string& binding,
                                                              const ControlProvenance& target_provenance,
                                                              std::uint64_t target_index, const PhiDefinitions& phis,
                                                              std::set<std::string>& visited) {
  for (const auto& [label, input] : def.inputs) {
    auto r = resolve_accepted_path_provenance(workflow, input, binding, target_provenance, target_index, phis, visited);
    if (!r) return std::unexpected(fmt::format("{} of transparent phi '{}' at {}: {}", label, phi, def.location, r.error()));
  }
  return {};
}

// Finds the target invocation by its exact location and maps every branch location to its region
// position. It then collects emits into `output`, which must occur exactly once. That emit must be
// unconditional, use append or event mode, sit later in the target's own region, and resolve
// through phis to `binding`.
std::expected<CanonicalTokenOutput, std::string> prove_canonical_token_output(const metadata::WorkflowSpecWire& workflow,
                                                                              const std::string& binding,
                                                                              const std::string& output,
                                                                              const std::string& target_location) {
  const auto regions = collect_control_regions(workflow.steps, kWorkflowRoot);
  const auto target = find_entry(regions, &target_location, nullptr);
  if (!target) return std::unexpected(fmt::format("candidate-tree target at {} is not an invocation", target_location));
  DominanceMap dominance;
  std::vector<std::pair<const RegionEntry*, std::pair<ControlProvenance, std::uint64_t>>> emits;
  for (const auto& [provenance, entries] : regions)
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (e.kind == RegionEntry::Kind::Structure && e.structure == "branch") dominance[e.location] = {provenance, i};
      if (e.kind == RegionEntry::Kind::Emit && e.output == output) emits.push_back({&e, {provenance, i}});
    }
  // Zero emits and several emits are both rejected. The list shows each quoted emit location, or
  // "[]" when there are none.
  if (emits.size() != 1) {
    std::string where = "[";
    for (std::size_t i = 0; i < emits.size(); ++i) where += (i ? ", " : "") + display::quoted(emits[i].first->location);
    where += "]";
    return std::unexpected(fmt::format(
        "candidate-tree canonical generated-token output '{}' requires exactly one authored emit site, but found {} at "
        "{}; host publication is unavailable, so remove duplicates and emit the accepted-path binding once",
        output, emits.size(), where));
  }
  const auto& [emit, place] = emits.front();
  // Comparing indices within one provenance is enough here, because entries in a region follow
  // document order.
  if (!workflow::workflow_path_eq(place.first, target->first) || place.second <= target->second)
    return std::unexpected(fmt::format(
        "candidate-tree canonical generated-token emit at {} is not dominated by target {} on the same control path. "
        "Setup, root, branch-local, after-loop, and zero-trip paths cannot publish the accepted path; place the emit "
        "after the target in its exact sequence region",
        emit->location, target_location));
  // Either a `when` guard or a `valid_length` slice could publish less than the full accepted
  // path.
  if (emit->when || emit->valid_length)
    return std::unexpected(fmt::format(
        "candidate-tree canonical generated-token emit at {} conditionally suppresses or slices the accepted path "
        "(when={}, valid_length={}); publish the complete committed accepted-path binding without a guard or transform",
        emit->location, debug_optional(emit->when), debug_optional(emit->valid_length)));
  if (emit->mode != metadata::WorkflowEmitMode::Append && emit->mode != metadata::WorkflowEmitMode::Event)
    return std::unexpected(fmt::format(
        "candidate-tree canonical generated-token emit at {} uses {}; use append or event so every committed "
        "accepted-path record remains visible to S4 and GenerateResult",
        emit->location, metadata::display_name(emit->mode)));
  // Phis are collected only after the structural checks pass, using the dominance map built above,
  // which contains every branch location.
  VANTRO_TRY_ASSIGN(auto phis, collect_transparent_phis(workflow.steps, dominance));
  std::set<std::string> visited;
  if (auto r = resolve_accepted_path_provenance(workflow, emit->value, binding, target->first, target->second, phis,
                                                visited);
      !r)
    return std::unexpected(canonical_emit_binding_error(emit->location, binding, r.error()));
  return CanonicalTokenOutput{output, {CandidateTreeTokenEmitSite{emit->location}}};
}

}  // namespace vantro::engine::turns
