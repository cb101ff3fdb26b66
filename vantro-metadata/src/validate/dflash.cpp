// The flat-block proposal contract of a DFlash speculative package: version and structure,
// target-hidden conditioning, block inputs, proposer outputs, verifier logits, shared weights,
// rollback state, accepted-prefix commits, and the selector and convolution of version 2.
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vantro/metadata/contracts.hpp"
#include "vantro/metadata/step_queries.hpp"
#include "vantro/metadata/step_tree.hpp"
#include "vantro/metadata/workflow_pass.hpp"

namespace vantro::metadata {

namespace {

// Two AnyDim axes always match. Otherwise the variant comparison decides, so a fixed axis never
// matches a symbolic or AnyDim axis, and an AnyDim axis never matches a fixed one.
bool dims_equal(const TensorDimension& a, const TensorDimension& b) {
  if (std::holds_alternative<AnyDim>(a) && std::holds_alternative<AnyDim>(b)) return true;
  return a == b;
}

// Axes 0 and 1 pairwise equal for two contracts of rank >= 2; both below rank 2 also agree.
bool agree_01(const TensorContract& a, const TensorContract& b) {
  // Mixed ranks disagree. For example, a rank-3 and a rank-1 contract return false, while two
  // rank-1 contracts return true without comparing any axis.
  const bool ra = a.shape.size() >= 2, rb = b.shape.size() >= 2;
  if (!ra && !rb) return true;
  if (ra != rb) return false;
  return dims_equal(a.shape[0], b.shape[0]) && dims_equal(a.shape[1], b.shape[1]);
}

// Gives an axis length only when it is declared as a concrete integer. A symbolic or AnyDim axis,
// or an axis at or past the rank, yields nullopt, so callers skip any arithmetic or comparison
// that needs a number.
std::optional<std::uint64_t> fixed_axis(const TensorContract& c, std::size_t axis) {
  if (c.shape.size() <= axis) return std::nullopt;
  if (const auto* f = std::get_if<std::uint64_t>(&c.shape[axis])) return *f;
  return std::nullopt;
}

// Holds references for one validation call and owns none of them. Every problem becomes a message
// appended to `out`, and `run` is the only entry point.
struct DflashChecker {
  const SpeculativeContract& spec;
  const DflashFlatBlockProposal& d;
  const WorkflowSpecWire& w;
  Findings& out;

  // A missing proposer component returns null without a finding; `run` stops before calling this
  // in that case. A missing port is reported under `label` and also returns null, so callers just
  // skip their shape checks.
  const TensorContract* require_proposer_input(const std::string& port, std::string_view label) {
    auto c = w.components.find(spec.proposer);
    if (c == w.components.end()) return nullptr;
    auto p = c->second.ports.inputs.find(port);
    if (p == c->second.ports.inputs.end()) {
      out.push_back(fmt::format("{} '{}' is not a declared input port", label, port));
      return nullptr;
    }
    return &p->second;
  }

  // A missing component or port is reported and returns null. If the port exists but no workflow
  // invocation binds it, the contract is still returned after the finding, so callers go on
  // checking its shape and dtype.
  const TensorContract* resolve_provenance(const SpeculativeValueRef& ref, std::string_view label) {
    auto c = w.components.find(ref.component);
    if (c == w.components.end()) {
      out.push_back(fmt::format("{} component '{}' is not declared", label, ref.component));
      return nullptr;
    }
    auto p = c->second.ports.outputs.find(ref.output);
    if (p == c->second.ports.outputs.end()) {
      out.push_back(fmt::format("{} output '{}' is not an output port of component '{}'", label, ref.output,
                                ref.component));
      return nullptr;
    }
    if (!find_invocation_output_binding(w.steps, ref.component, ref.output))
      out.push_back(fmt::format("{} names {}::{}, but no workflow invocation binds that output; DFlash provenance must "
                                "identify a value the graph actually produces",
                                label, ref.component, ref.output));
    return &p->second;
  }

  // Lookup without any finding: each caller reports its own message when this returns null.
  const TensorContract* proposer_output(const std::string& port) {
    auto c = w.components.find(spec.proposer);
    if (c == w.components.end()) return nullptr;
    auto p = c->second.ports.outputs.find(port);
    return p == c->second.ports.outputs.end() ? nullptr : &p->second;
  }

  // Checks run in a fixed order, and most sections append findings and continue rather than stop.
  // This lets a single run report every independent problem.
  void run() {
    // `selector` is non-null only for the selector_convolution_v1 structure. Version 1 must not
    // have it and version 2 must, and any other version string is rejected outright.
    const auto* selector = std::get_if<SelectorConvolutionV1>(&d.structure);
    if (d.version != "1" && d.version != "2")
      out.push_back(fmt::format("unsupported DFlash flat-block contract version '{}'; supported versions are {} (base) "
                                "and {} (selector_convolution_v1)",
                                d.version, "1", "2"));
    else if (selector && d.version == "1")
      out.emplace_back(
          "DFlash version 1 is the base flat-block contract; selector/convolution semantics require exact version '2'");
    else if (!selector && d.version == "2")
      out.emplace_back(
          "DFlash version 2 requires structure.kind selector_convolution_v1; optional tensors cannot implicitly select "
          "that architecture");
    if (!std::holds_alternative<IdenticalVocabulary>(spec.vocabulary))
      out.emplace_back(
          "DFlash requires vocabulary.kind identical because its candidate ids use the target's immutable embedding and "
          "output projection");

    // Every later check needs the proposer's ports, so an undeclared proposer ends validation here
    // and skips all sections below.
    auto proposer = w.components.find(spec.proposer);
    if (proposer == w.components.end()) return;
    if (!std::holds_alternative<OnnxImplementation>(proposer->second.implementation))
      out.push_back(fmt::format("DFlash proposer '{}' must be an ONNX component; the drafter equations cannot live in an "
                                "opaque helper",
                                spec.proposer));

    // Conditioning sources.
    std::set<std::pair<std::string, std::string>> seen;
    // Sum of the fixed hidden widths of all sources, saturating at INT64_MAX; a symbolic width
    // adds nothing. For example, widths 2048 and 2048 give 4096.
    std::int64_t total = 0;
    // The first source that resolves becomes the geometry reference for the others and for the
    // proposer input, even if it failed the rank check.
    const TensorContract* reference = nullptr;
    for (std::size_t i = 0; i < d.conditioning->sources.size(); ++i) {
      const auto& src = d.conditioning->sources[i];
      const std::string label = fmt::format("DFlash conditioning source {}", i);
      // `emplace` reports false when the (component, output) pair is already present, which
      // catches duplicates.
      if (!seen.emplace(src.component, src.output).second)
        out.push_back(fmt::format("{} repeats {}::{}; repeated provenance silently weights one feature twice", label,
                                  src.component, src.output));
      if (src.component != spec.target)
        out.push_back(fmt::format("{} comes from '{}', expected target '{}'", label, src.component, spec.target));
      // An unresolved source skips the role, rank and width checks below, so its width is never
      // added to `total`.
      const TensorContract* c = resolve_provenance(src, label);
      if (!c) continue;
      // `at` cannot throw here because `resolve_provenance` has already found this component.
      const auto& roles = w.components.at(src.component).ports.roles;
      auto role = roles.find(src.output);
      if (role == roles.end() || role->second != PortRole::HiddenStates)
        out.push_back(fmt::format("{} {}::{} lacks the hidden_states output role; shape-compatible values are not "
                                  "target-hidden provenance",
                                  label, src.component, src.output));
      if (c->shape.size() != 3 || !is_float_dtype(c->dtype))
        out.push_back(fmt::format("{} must be floating BSH rank 3, got {}/rank {}", label, c->dtype, c->shape.size()));
      if (!reference)
        reference = c;
      else if (!agree_01(*c, *reference) || c->batch_layout != reference->batch_layout)
        out.push_back(fmt::format("{} does not share the first source's batch/sequence geometry", label));
      if (auto width = fixed_axis(*c, 2)) {
        // The width is clamped before a saturating add. For example, total = INT64_MAX - 10 and
        // add = 20 gives total > INT64_MAX - 20, so total becomes INT64_MAX instead of
        // overflowing.
        const auto add = static_cast<std::int64_t>(std::min<std::uint64_t>(*width, INT64_MAX));
        total = total > INT64_MAX - add ? INT64_MAX : total + add;
      }
    }
    if (d.conditioning->sources.empty()) out.emplace_back("DFlash conditioning requires at least one target hidden source");
    // `std::get` requires the combination to hold ConcatenateFeatures; any other alternative
    // throws std::bad_variant_access.
    if (std::get<ConcatenateFeatures>(d.conditioning->combination).axis != 2)
      out.emplace_back("DFlash target hidden sources must concatenate on BSH hidden axis 2");
    if (const auto* in = require_proposer_input(d.conditioning->proposer_input, "DFlash conditioning proposer_input")) {
      const auto& port = d.conditioning->proposer_input;
      if (in->shape.size() != 3 || !is_float_dtype(in->dtype))
        out.push_back(fmt::format("DFlash conditioning input '{}' must be floating rank 3, got {}/rank {}", port,
                                  in->dtype, in->shape.size()));
      // The geometry comparison happens only when at least one source resolved.
      if (reference && (!agree_01(*in, *reference) || in->batch_layout != reference->batch_layout))
        out.push_back(fmt::format("DFlash conditioning input '{}' does not preserve target batch/sequence geometry", port));
      // The comparison happens only when some source width was fixed and the input width is fixed.
      // For example, sources of 2048 + 2048 against an input of 4096 pass, while an input of 3072
      // is reported.
      if (auto width = fixed_axis(*in, 2); total > 0 && width && static_cast<std::uint64_t>(total) != *width)
        out.push_back(
            fmt::format("DFlash conditioning sources total width {}, but input '{}' declares {}", total, port, *width));
    }

    // Block inputs and geometry.
    struct BlockInput {
      std::string_view field;
      const std::string* port;
      std::string_view rule;
      std::size_t rank;
    };
    const BlockInput block[] = {
        {"noise_embeddings_input", &d.block->noise_embeddings_input, "floating", 3},
        {"masked_positions_input", &d.block->masked_positions_input, "bool", 2},
        {"position_ids_input", &d.block->position_ids_input, "int64", 2},
        {"attention_mask_input", &d.block->attention_mask_input, "bool_or_int64", 2},
    };
    // Indexed in the same order as `block`; an entry stays null when its port is missing, and the
    // pairwise checks below use indices 0–3 from that order.
    const TensorContract* found[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
      const auto& b = block[i];
      found[i] = require_proposer_input(*b.port, fmt::format("DFlash block.{}", b.field));
      if (!found[i]) continue;
      const auto& dt = found[i]->dtype;
      // "floating" accepts any float dtype, and "bool_or_int64" accepts either of those two names.
      // Any other rule must equal the dtype string exactly.
      const bool dtype_ok = b.rule == "floating" ? is_float_dtype(dt)
                            : b.rule == "bool_or_int64" ? (dt == "bool" || dt == "int64")
                                                        : dt == b.rule;
      if (!dtype_ok || found[i]->shape.size() != b.rank)
        out.push_back(fmt::format("DFlash block.{} '{}' must be {} rank {}, got {}/rank {}", b.field, *b.port, b.rule,
                                  b.rank, dt, found[i]->shape.size()));
    }
    // Only axes 0 and 1 are compared, because noise embeddings carry an extra hidden axis beyond
    // masked positions.
    if (found[0] && found[1] && !agree_01(*found[0], *found[1]))
      out.emplace_back("DFlash noise embeddings and masked positions must share [batch, block] geometry");
    // Position ids and the attention mask must match completely: equal rank and every axis equal
    // under `dims_equal`.
    if (found[2] && found[3] &&
        !(found[2]->shape.size() == found[3]->shape.size() &&
          std::equal(found[2]->shape.begin(), found[2]->shape.end(), found[3]->shape.begin(), dims_equal)))
      out.emplace_back("DFlash position ids and attention mask must share [batch, context_plus_block] geometry");
    // In the flat block the anchor occupies slot 0 and candidates start at slot 1; no other layout
    // is accepted.
    if (d.block->anchor_position != 0 || d.block->first_candidate_position != 1)
      out.push_back(fmt::format("DFlash flat block must declare anchor_position 0 and first_candidate_position 1, got {} "
                                "and {}",
                                d.block->anchor_position, d.block->first_candidate_position));

    // Proposer outputs and verifier logits.
    const auto& outs = *d.outputs;
    const TensorContract* candidates = proposer_output(outs.candidate_tokens);
    // A missing candidate port is reported through the same message as a wrong dtype or rank.
    if (!candidates || candidates->shape.size() != 2 || candidates->dtype != "int64")
      out.push_back(fmt::format("DFlash candidate_tokens '{}' must be an int64 rank-2 proposer output",
                                outs.candidate_tokens));
    // `probabilities` is left pointing at the contract even when the rank or dtype check below
    // fails. The vocabulary check further down therefore guards on rank rather than trusting it.
    const TensorContract* probabilities = nullptr;
    if (outs.proposal_probabilities) {
      probabilities = proposer_output(*outs.proposal_probabilities);
      if (!probabilities || probabilities->shape.size() != 3 || !is_float_dtype(probabilities->dtype))
        out.push_back(fmt::format("DFlash proposal_probabilities '{}' must be a floating rank-3 proposer output",
                                  *outs.proposal_probabilities));
      else if (candidates && !(candidates->shape.size() >= 2 && dims_equal(candidates->shape[0], probabilities->shape[0]) &&
                               dims_equal(candidates->shape[1], probabilities->shape[1])))
        out.push_back(fmt::format("DFlash candidate_tokens '{}' and proposal_probabilities '{}' must share [batch, "
                                  "proposal] geometry",
                                  outs.candidate_tokens, *outs.proposal_probabilities));
    }
    if (outs.verifier_logits.component != spec.target)
      out.push_back(fmt::format("DFlash verifier logits must come from target '{}', not '{}'", spec.target,
                                outs.verifier_logits.component));
    // The logits are resolved even when they come from a non-target component, so both findings
    // can appear together.
    if (const auto* logits = resolve_provenance(outs.verifier_logits, "DFlash verifier_logits")) {
      if (logits->shape.size() != 3 || !is_float_dtype(logits->dtype))
        out.push_back(fmt::format("DFlash verifier logits must be floating rank 3, got {}/rank {}", logits->dtype,
                                  logits->shape.size()));
      if (probabilities) {
        // If both tensors have rank 2 or less there is no vocabulary axis to compare, and the
        // check passes. If exactly one is that small, it fails. Otherwise axis 2 of each must
        // match.
        const bool small_p = probabilities->shape.size() <= 2, small_l = logits->shape.size() <= 2;
        const bool ok = (small_p && small_l) ||
                        (!small_p && !small_l && dims_equal(probabilities->shape[2], logits->shape[2]));
        if (!ok)
          out.emplace_back(
              "DFlash proposal probabilities and verifier logits must declare one identical vocabulary axis");
      }
    }

    // Shared weights.
    auto shared = [&](std::string_view label, const std::string& component, const std::string& initializer) {
      if (component != spec.target)
        out.push_back(fmt::format("DFlash {} component '{}' must be target '{}'", label, component, spec.target));
      if (initializer.empty() || !spec.shared_weights.contains(SpeculativeInitializerRef{component, initializer}))
        out.push_back(fmt::format("DFlash {} initializer '{}' must be non-empty and listed in speculative.shared_weights",
                                  label, initializer));
    };
    shared("input embedding", d.shared_weights->input_embedding.component, d.shared_weights->input_embedding.table);
    const auto& projection = d.shared_weights->output_projection;
    shared("output projection", projection.component, projection.initializer);
    // The rank and dtype check runs only when the port exists; a missing port has already been
    // reported by `require_proposer_input`.
    if (const auto* in =
            require_proposer_input(projection.proposer_input, "DFlash shared output projection proposer_input");
        in && (in->shape.size() != 2 || !is_float_dtype(in->dtype)))
      out.push_back(fmt::format("DFlash output projection input '{}' must be floating rank 2", projection.proposer_input));

    // Rollback state.
    std::set<std::string> committed;
    // Comparing sets reports both missing and extra keys through one finding.
    for (const auto& [state, commit] : d.accepted_prefix_state) committed.insert(state);
    if (committed != spec.rollback_state)
      out.emplace_back("DFlash accepted_prefix_state keys must equal speculative.rollback_state exactly");
    // Draft-private state need only be a subset of rollback_state, whereas the commit keys above
    // must match it exactly.
    for (const auto& state : d.draft_private_state)
      if (!spec.rollback_state.contains(state))
        out.push_back(fmt::format("DFlash draft-private state '{}' is absent from rollback_state", state));
    // Without a serving section there are no state-service groups to inspect. With one, every
    // alias of the proposer or target that is not ReadOnly must name a rollback state.
    if (w.serving)
      for (const std::string* component : {&spec.proposer, &spec.target})
        for (const auto& [group, g] : w.serving->state_service.groups) {
          auto aliases = g.ports.find(*component);
          if (aliases == g.ports.end()) continue;
          for (const auto& [state, alias] : aliases->second)
            if (alias.access != StatePortAccess::ReadOnly && !spec.rollback_state.contains(state))
              out.push_back(fmt::format("DFlash component '{}' mutates state '{}' in group '{}', but rollback_state "
                                        "omits it",
                                        *component, state, group));
        }

    // Accepted-prefix commits.
    for (const auto& [state, commit] : d.accepted_prefix_state) {
      // A commit for an undeclared state cannot be checked further.
      auto cell = w.state.find(state);
      if (cell == w.state.end()) {
        out.push_back(fmt::format("DFlash accepted_prefix_state references unknown state '{}'", state));
        continue;
      }
      // A group is found only when serving exists, the cell names a group, and that group is
      // declared. Any gap produces the single "no group" finding.
      const StateGroupContract* group = nullptr;
      if (w.serving && cell->second.service_group) {
        auto g = w.serving->state_service.groups.find(*cell->second.service_group);
        if (g != w.serving->state_service.groups.end()) group = &g->second;
      }
      if (!group) {
        out.push_back(fmt::format("DFlash state '{}' has no declared state-service group", state));
        continue;
      }
      const TensorContract& cc = cell->second.contract;
      // Sequence truncation needs a group with a sequence axis. Its source must also be
      // representation-equivalent to the state contract, since it replaces the state directly.
      if (const auto* seq = std::get_if<SequenceCommit>(&commit)) {
        if (!group->sequence_axis)
          out.push_back(fmt::format("DFlash fixed state '{}' cannot use sequence truncation; declare prefix_snapshots",
                                    state));
        const auto* src = resolve_provenance(seq->source, fmt::format("DFlash state '{}' sequence source", state));
        if (src && !tensor_contracts_equivalent(*src, cc))
          out.push_back(fmt::format("DFlash sequence source {}::{} is not representation-compatible with state '{}'",
                                    seq->source.component, seq->source.output, state));
      } else {
        // Snapshot commits are for fixed state: the group must have no sequence axis and must
        // offer snapshot capability. The source adds one axis, so for example a rank-3 state needs
        // a rank-4 source with `axis` in 0–3.
        const auto& snap = std::get<PrefixSnapshotsCommit>(commit);
        if (group->sequence_axis)
          out.push_back(fmt::format("DFlash sequence state '{}' must use sequence truncation, not a second "
                                    "prefix-selection mechanism",
                                    state));
        if (!group->capabilities.snapshot)
          out.push_back(fmt::format("DFlash fixed state '{}' requires snapshot capability", state));
        const auto* src = resolve_provenance(snap.source, fmt::format("DFlash state '{}' prefix snapshots", state));
        if (src && !(snap.axis < src->shape.size() && src->shape.size() == cc.shape.size() + 1))
          out.push_back(fmt::format("DFlash prefix snapshots for state '{}' must add one valid axis to state rank {}",
                                    state, cc.shape.size()));
      }
    }

    // The selector checks depend only on the structure. They still run when version "1" carries a
    // selector, which was already reported above.
    if (!selector) return;
    const auto& sel = selector->selector;
    const auto& conv = selector->convolution;
    if (outs.proposal_probabilities)
      out.emplace_back(
          "DFlash version 2 uses selector.conditional_probabilities_output as the sole proposal distribution; "
          "outputs.proposal_probabilities would create a competing sampling authority");
    if (sel.selected_tokens_output != outs.candidate_tokens)
      out.emplace_back("DFlash 2 selected_tokens_output must equal outputs.candidate_tokens");
    // A zero top_k or zero low-rank width is rejected.
    if (sel.top_k == 0 || sel.rank == 0)
      out.emplace_back("DFlash 2 selector top_k and low-rank width must both be positive");
    const auto* selected = proposer_output(sel.selected_tokens_output);
    if (!selected || selected->dtype != "int64" || selected->shape.size() != 2)
      out.push_back(fmt::format("DFlash 2 selected tokens '{}' must be int64 rank 2", sel.selected_tokens_output));
    // The check passes when axis 2 is absent or symbolic. For example, with top_k 8, a shape [B,
    // S, 8] passes and [B, S, 16] fails.
    auto trailing_top_k = [&](const TensorContract& c) {
      auto k = fixed_axis(c, 2);
      return !k || *k == sel.top_k;
    };
    const auto* ids = proposer_output(sel.candidate_ids_output);
    if (!ids || ids->dtype != "int64" || ids->shape.size() != 3 || !trailing_top_k(*ids))
      out.push_back(fmt::format("DFlash 2 candidate ids '{}' must be int64 rank 3 with trailing top_k {}",
                                sel.candidate_ids_output, sel.top_k));
    if (sel.conditional_probabilities_output) {
      const auto* p = proposer_output(*sel.conditional_probabilities_output);
      if (!p || !is_float_dtype(p->dtype) || p->shape.size() != 3 || !trailing_top_k(*p))
        out.push_back(fmt::format("DFlash 2 selector probability output '{}' must be floating rank 3 with trailing "
                                  "top_k {}",
                                  *sel.conditional_probabilities_output, sel.top_k));
    }
    if (conv.kernel_size < 2 || !conv.first_position_reads_anchor)
      out.emplace_back(
          "DFlash 2 convolution must have kernel_size >= 2 and explicitly read the anchor at the first candidate "
          "position");
    if (conv.group_size == 0) out.emplace_back("DFlash 2 convolution group_size must be positive");
    // The noise port is looked up directly; a missing port was already reported in the block-input
    // loop, so nothing is added here.
    auto noise_port = proposer->second.ports.inputs.find(d.block->noise_embeddings_input);
    // The width must be a multiple of group_size. For example, 4096 with group 64 passes. A zero
    // group_size, already reported above, is excluded before the modulo, so no division by zero
    // happens, though the divide finding still appears.
    if (noise_port != proposer->second.ports.inputs.end() && noise_port->second.shape.size() >= 3)
      if (auto width = fixed_axis(noise_port->second, 2);
          width && !(*width >= 1 && conv.group_size > 0 && *width % conv.group_size == 0))
        out.push_back(fmt::format("DFlash 2 convolution group_size {} does not divide hidden width {}", conv.group_size,
                                  *width));
  }
};

}  // namespace

// Does nothing unless the proposal execution is a DFlash flat block; otherwise it runs one checker
// over it.
void validate_dflash_flat_block(const SpeculativeContract& spec, const WorkflowSpecWire& workflow, Findings& out) {
  const auto* d = std::get_if<DflashFlatBlockProposal>(&spec.proposal_execution);
  if (!d) return;
  DflashChecker{spec, *d, workflow, out}.run();
}

}  // namespace vantro::metadata
