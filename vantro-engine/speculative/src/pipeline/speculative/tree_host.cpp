/*
 * Intercepts workflow invocations of one proposer and one target component and drives the
 * speculative candidate-tree seam in their place. It then gates the turn's semantic commit on the
 * tokens the workflow actually emitted. invoke_hosted converts the proposer's context into token
 * ids and hands it and the target step to the seam functions, which grow seam_.generated.
 * observe_staged_output checks each emitted batch against that record. validate_semantic_commit,
 * commit_staged and abort_staged then move a shared atomic control byte through Open, Committing,
 * Stopped and Aborted. begin_turn must run first, because cancellation is only reported after a
 * turn has been admitted.
 */
#include "pipeline/speculative/tree_host.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pipeline/values/text_pieces.hpp"
#include "engine/errors/component_errors.hpp"
#include "vantro/base/diagnostics.hpp"
#include "pipeline/workflow/turn_transaction.hpp"

namespace vantro::engine::speculative {
namespace {

EngineError fail(std::string text) { return EngineError::message(std::move(text)); }

// Values of the shared control byte. Open still accepts checkpoints and stop probes, Stopped is
// set by a stop probe or after a commit, Committing is held by the host that claimed the commit,
// and Aborted is set when that owner aborts.
constexpr std::uint8_t kOpen = 0, kStopped = 1, kCommitting = 2, kAborted = 3;

// True only when both collections have the same size and their entries match pairwise in iteration
// order.
bool same_bindings(const workflow::PortBindings& a, const metadata::StringMap& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

CandidateTreeHost::CandidateTreeHost(const CandidateTreeAdmission& plan, CandidateTreeComponents& components,
                                     CandidateTreeSeamState seam)
    : plan_(plan), components_(components), seam_(std::move(seam)) {}

// Joins every emit-site path with ", " for error messages; two sites "a" and "b" give "a, b", and
// no sites give an empty string.
std::string CandidateTreeHost::emit_site() const {
  std::string out;
  for (const auto& site : plan_.token_emit_sites) {
    if (!out.empty()) out += ", ";
    out += site.path;
  }
  return out;
}

// A component is hosted only when its name matches the plan's proposer or target and both its
// input and output bindings equal the admitted ones exactly; any other wiring runs through the
// generic workflow.
bool CandidateTreeHost::hosts_component(std::string_view component, const workflow::PortBindings& inputs,
                                        const workflow::PortBindings& outputs) const {
  if (component == plan_.proposer) return same_bindings(inputs, plan_.proposer_inputs) && same_bindings(outputs, plan_.proposer_outputs);
  if (component == plan_.target) return same_bindings(inputs, plan_.target_inputs) && same_bindings(outputs, plan_.target_outputs);
  return false;
}

// Records the turn id and snapshots the tool-protocol state, so abort_staged can restore it if the
// turn is rolled back.
std::expected<void, EngineError> CandidateTreeHost::begin_turn(const workflow::TurnTransaction& turn) {
  seam_.turn_begun = true;
  seam_.turn = turn.id();
  if (seam_.tool_protocol) seam_.tool_protocol->turn_baseline = seam_.tool_protocol->snapshot();
  return {};
}

std::expected<void, EngineError> CandidateTreeHost::checkpoint(workflow::GenerationCheckpoint checkpoint) {
  return observe_candidate_tree_boundary(seam_, checkpoint);
}

// Checks run in a fixed order: no proposer left without its target, emitted tokens equal to the
// accepted path, a boundary check, decoding, the terminal tool-protocol boundary, and finally the
// atomic claim of the commit.
std::expected<void, EngineError> CandidateTreeHost::validate_semantic_commit() {
  if (seam_.pending) {
    return std::unexpected(fail(fmt::format(
        "candidate-tree proposer at {} executed without its target at {}; the generic workflow cannot commit a "
        "half-entered verification seam",
        plan_.proposer_location, plan_.target_location)));
  }
  // Every accepted token must have been emitted exactly once; generated [5,7,9] with staged [5,7]
  // fails here even though each batch passed the prefix check.
  if (staged_ != seam_.generated) {
    return std::unexpected(fail(fmt::format(
        "candidate-tree canonical generated-token output '{}' at {} diverged from the committed accepted-path record "
        "before semantic commit; the authored S4 emit must publish every accepted token exactly once",
        plan_.canonical_token_output, emit_site())));
  }
  VANTRO_TRY(observe_candidate_tree_boundary(seam_, GenerationBoundary::BeforeAcceptedPathCommit));
  // Decodes the whole staged sequence for text_ and the per-token pieces for token_texts_; either
  // failure aborts the commit.
  if (seam_.tokenizer) {
    auto text = seam_.tokenizer->decode_token_ids(staged_);
    if (!text) {
      return std::unexpected(
          EngineError(std::move(text.error())).with_context("decode committed candidate-tree output before semantic commit"));
    }
    text_ = std::move(*text);
    auto pieces = values::text_pieces(*seam_.tokenizer, staged_);
    if (!pieces) {
      return std::unexpected(
          std::move(pieces.error()).with_context("decode candidate-tree token events before semantic commit"));
    }
    token_texts_ = std::move(*pieces);
  } else {
    // Without a tokenizer, the text is empty and there is one empty piece per staged token, so the
    // piece count still matches the token count.
    text_.clear();
    token_texts_.assign(staged_.size(), std::string());
  }
  VANTRO_TRY(observe_terminal_boundary(seam_, "candidate-tree semantic commit"));

  // A commit cannot be claimed without a generation control, so its absence is an error.
  if (!seam_.control) return std::unexpected(EngineError::static_message("candidate-tree host has a generation control"));
  auto& state = *seam_.control->state;
  // The checkpoint and stop probe are consulted only while the control is still Open; a control
  // that is already stopped or committing skips them.
  if (state.load(std::memory_order_acquire) == kOpen) {
    if (seam_.checkpoint) {
      if (auto checked = seam_.checkpoint(GenerationBoundary::BeforeSemanticCommit); !checked) {
        return std::unexpected(std::move(checked.error()).with_context("candidate-tree checkpoint failed before semantic commit"));
      }
    }
    if (seam_.stop_probe && seam_.stop_probe()) {
      // The compare-exchange moves Open to Stopped only if no other party changed the state since
      // the load.
      std::uint8_t open = kOpen;
      state.compare_exchange_strong(open, kStopped, std::memory_order_acq_rel, std::memory_order_acquire);
    }
  }
  std::uint8_t current = state.load(std::memory_order_acquire);
  if (current == kStopped) {
    // A stop seen before begin_turn has no turn to abort to, so it is reported as an invariant
    // failure instead of a cancellation.
    if (!seam_.turn_begun) {
      return std::unexpected(EngineError::static_message(
          "internal invariant failed: candidate-tree host observes boundaries only after turn admission"));
    }
    return std::unexpected(EngineError(CandidateTreeGenerationCancelled{
        GenerationBoundary::BeforeSemanticCommit, AbortToBaseline{seam_.turn.value_or(TurnTransactionId{})}}));
  }
  // Winning Open to Committing makes this host the commit owner; abort_staged relies on
  // owns_commit_ to know it may move the control out of Committing.
  std::uint8_t expected = kOpen;
  if (state.compare_exchange_strong(expected, kCommitting, std::memory_order_acq_rel, std::memory_order_acquire)) {
    owns_commit_ = true;
    return {};
  }
  // The compare-exchange lost to a concurrent stop between the load and the exchange, so the
  // outcome is still a cancellation back to the turn baseline.
  if (expected == kStopped) {
    return std::unexpected(EngineError(CandidateTreeGenerationCancelled{
        GenerationBoundary::BeforeSemanticCommit, AbortToBaseline{seam_.turn.value_or(TurnTransactionId{})}}));
  }
  return std::unexpected(
      fail(fmt::format("generation control cannot begin a second semantic commit from state {}", expected))
          .with_context("candidate-tree checkpoint failed before semantic commit"));
}

// After a commit the tool baseline is no longer needed, and the control goes from Committing to
// Stopped, so any later boundary check sees a stopped generation.
void CandidateTreeHost::commit_staged(workflow::TurnOutcome) {
  if (seam_.tool_protocol) seam_.tool_protocol->turn_baseline.reset();
  if (seam_.control) {
    std::uint8_t committing = kCommitting;
    seam_.control->state->compare_exchange_strong(committing, kStopped, std::memory_order_acq_rel,
                                                  std::memory_order_acquire);
  }
  owns_commit_ = false;
}

// Restores the tool-protocol state captured in begin_turn, then moves the control to Aborted only
// if this host claimed the commit.
void CandidateTreeHost::abort_staged(workflow::TurnOutcome) {
  if (seam_.tool_protocol) {
    if (auto baseline = std::move(seam_.tool_protocol->turn_baseline)) seam_.tool_protocol->assign(*baseline);
  }
  if (owns_commit_ && seam_.control) {
    std::uint8_t committing = kCommitting;
    if (!seam_.control->state->compare_exchange_strong(committing, kAborted, std::memory_order_acq_rel,
                                                       std::memory_order_acquire)) {
      // Only the owner moves the control out of Committing, so anything else is a broken invariant.
      diag::error("vantro_engine::pipeline::speculative", "semantic commit must own the generation control",
                  {{"state", fmt::format("{}", committing)}});
    }
  }
  owns_commit_ = false;
}

// Reports tool calls only when the seam's stop reason holds them; any other stop reason gives no
// outcome.
std::optional<workflow::ToolCallOutcome> CandidateTreeHost::committed_snapshot() const {
  if (seam_.stop_reason) {
    if (const auto* calls = std::get_if<workflow::ToolCalls>(&*seam_.stop_reason))
      return workflow::ToolCallOutcome{*calls};
  }
  return std::nullopt;
}

// Accumulates emitted batches, each of which must keep staged_ a prefix of seam_.generated; with
// generated [5,7,9], staging [5,7] passes, while a further [8] or any tokens beyond three fail.
// The batch stays appended even on failure.
std::expected<void, EngineError> CandidateTreeHost::observe_staged_output(std::span<const TokenId> ids) {
  staged_.insert(staged_.end(), ids.begin(), ids.end());
  if (staged_.size() <= seam_.generated.size() && std::equal(staged_.begin(), staged_.end(), seam_.generated.begin())) {
    return {};
  }
  return std::unexpected(fail(fmt::format(
      "candidate-tree canonical generated-token output '{}' at {} emitted tokens that are not the committed "
      "accepted-path record",
      plan_.canonical_token_output, emit_site())));
}

// Returns true when the invocation was handled here and false when the component is not the
// proposer or the target, leaving it to the caller.
std::expected<bool, EngineError> CandidateTreeHost::invoke_hosted(workflow::HostedInvocation& invocation) {
  if (invocation.component == plan_.proposer) {
    if (!invocation.env) return std::unexpected(EngineError::static_message("candidate-tree invocation has no values"));
    const auto binding = plan_.proposer_inputs.find(plan_.proposer_context_port);
    if (binding == plan_.proposer_inputs.end()) {
      return std::unexpected(EngineError::static_message("internal invariant failed: candidate-tree plan resolved proposer context binding"));
    }
    const auto* value = invocation.env->get(binding->second);
    if (!value) {
      return std::unexpected(fail(fmt::format("candidate-tree proposer context binding '{}' is unavailable at {}",
                                              binding->second, plan_.proposer_location)));
    }
    VANTRO_TRY_ASSIGN(const auto raw, value->to_vec_i64());
    std::vector<TokenId> context;
    context.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      // Each context value must fit a u32 token id, so -1 or 4294967296 is rejected while
      // 4294967295 is accepted.
      if (raw[i] < 0 || raw[i] > static_cast<std::int64_t>(UINT32_MAX)) {
        return std::unexpected(fail(fmt::format(
            "candidate-tree proposer context token at index {} is {}, outside the non-negative u32 token domain", i,
            raw[i])));
      }
      context.push_back(static_cast<TokenId>(raw[i]));
    }
    VANTRO_TRY(enter_proposer_seam(seam_, components_, context, invocation));
    return true;
  }
  if (invocation.component == plan_.target) {
    if (!invocation.env) return std::unexpected(EngineError::static_message("candidate-tree invocation has no values"));
    // The count taken before the target step marks where this invocation's newly accepted tokens
    // begin.
    const std::size_t before = seam_.generated.size();
    VANTRO_TRY_ASSIGN(auto step, enter_target_seam(seam_, components_, invocation));
    // Unless single_step is set, proposer and target rounds repeat until a stop reason, the token
    // budget, EOS or the context bound ends generation.
    if (!single_step) {
      std::vector<TokenId> context = std::move(step.context);
      while (!seam_.stop_reason && seam_.generated.size() < seam_.options.max_new_tokens &&
             seam_.finish != FinishReason::Kind::EosToken && !(seam_.options.max_context && context.size() >= *seam_.options.max_context)) {
        VANTRO_TRY(enter_proposer_seam(seam_, components_, context, invocation));
        VANTRO_TRY_ASSIGN(auto next, enter_target_seam(seam_, components_, invocation));
        context = std::move(next.context);
      }
      // Running into the context bound without exhausting the budget or hitting EOS is reported as
      // a Length finish.
      if (seam_.options.max_context && context.size() >= *seam_.options.max_context &&
          seam_.generated.size() < seam_.options.max_new_tokens && seam_.finish != FinishReason::Kind::EosToken) {
        seam_.finish = FinishReason::Kind::Length;
      }
    }
    // Only the tokens accepted during this invocation are published, as a [1, n] i64 tensor at the
    // accepted-path binding.
    std::vector<std::int64_t> published(seam_.generated.begin() + static_cast<std::ptrdiff_t>(before),
                                        seam_.generated.end());
    const auto n = static_cast<std::int64_t>(published.size());
    VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_i64_slice(published, {1, n}));
    invocation.env->insert(plan_.accepted_path_binding, std::move(tensor));
    return true;
  }
  return false;
}

}  // namespace vantro::engine::speculative
