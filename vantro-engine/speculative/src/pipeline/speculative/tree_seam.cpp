/*
 * Implements the candidate-tree speculative seam over state shared in CandidateTreeSeamState.
 * enter_proposer_seam runs the proposer on a context and stores its proposal as pending, and
 * enter_target_seam consumes that proposal. It verifies the proposal, trims the result to the
 * token and context budgets and at EOS, and commits the accepted path. commit_accepted_path
 * re-runs both components on the extended context and copies their state outputs into the rollback
 * participants and the value environment. Cancellation and checkpoints are checked at each
 * boundary through the generation control, and terminal handling parses tool calls at most once
 * per seam state.
 */
#include "pipeline/speculative/tree_seam.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/errors/component_errors.hpp"
#include "pipeline/values/messages.hpp"
#include "vantro/engine/decode/sampling.hpp"

namespace vantro::engine::speculative {
namespace {

EngineError fail(std::string text) { return EngineError::message(std::move(text)); }

// Widens the token ids to i64 in a [1, n] tensor; an empty span gives shape [1, 0], which is used
// as the "no accepted tokens" input.
std::expected<ort::OrtTensor, EngineError> token_tensor(std::span<const TokenId> tokens) {
  std::vector<std::int64_t> values(tokens.begin(), tokens.end());
  const auto n = static_cast<std::int64_t>(values.size());
  return ort::OrtTensor::from_vec_i64(std::move(values), {1, n});
}

// The participants are created on the first proposer entry, so any step that needs them before
// that is an invariant failure.
std::expected<RollbackParticipants*, EngineError> participants_of(CandidateTreeSeamState& host) {
  if (!host.participants) {
    return std::unexpected(EngineError::static_message("internal invariant failed: candidate-tree state was initialized"));
  }
  return &*host.participants;
}

}  // namespace

// Without a control, every boundary passes. Once a commit is in progress or done, cancellation is
// no longer observed, so the commit cannot be interrupted.
std::expected<void, EngineError> observe_candidate_tree_boundary(CandidateTreeSeamState& host,
                                                                 GenerationBoundary boundary) {
  if (!host.control) return {};
  auto state = host.control->load();
  if (state == GenerationControl::Committing || state == GenerationControl::Committed) return {};
  if (state == GenerationControl::Running) {
    if (host.checkpoint) {
      if (auto checked = host.checkpoint(boundary); !checked) {
        return std::unexpected(fail(fmt::format("candidate-tree generation checkpoint failed {}", checked.error().to_string())));
      }
    }
    // The stop probe only moves Running to Cancelled; the state is reloaded afterwards so a
    // concurrent transition is also seen.
    if (host.stop_probe && host.stop_probe()) host.control->transition(GenerationControl::Running, GenerationControl::Cancelled);
    state = host.control->load();
  }
  if (state != GenerationControl::Cancelled) return {};
  // A cancellation before turn admission has no baseline to abort to, so it is treated as an
  // invariant failure.
  if (!host.turn_begun) {
    return std::unexpected(EngineError::static_message(
        "internal invariant failed: candidate-tree host observes boundaries only after turn admission"));
  }
  return std::unexpected(EngineError(CandidateTreeGenerationCancelled{boundary, AbortToBaseline{host.turn.value_or(TurnTransactionId{})}}));
}

std::expected<void, EngineError> observe_terminal_boundary(CandidateTreeSeamState& host, std::string_view text) {
  // The terminal_observed flag makes this run once per seam state, whether it is reached from a
  // stop in the target seam or from the host's commit check.
  if (host.terminal_observed) return {};
  if (host.tool_protocol) {
    auto parsed = host.tool_protocol->finish(text);
    if (!parsed) {
      return std::unexpected(workflow::tool_protocol_error_with_context(
          std::move(parsed.error()), "validate candidate-tree tool protocol before semantic commit"));
    }
    // A parsed tool-call result overrides any earlier stop reason and sets the finish to
    // ToolCalls.
    if (*parsed) {
      host.stop_reason = CandidateTreeStopReason(std::move(**parsed));
      host.finish = FinishReason::Kind::ToolCalls;
    }
  }
  host.terminal_observed = true;
  return {};
}

std::expected<void, EngineError> enter_proposer_seam(CandidateTreeSeamState& host, CandidateTreeComponents& components,
                                                     std::span<const TokenId> context,
                                                     workflow::HostedInvocation& invocation) {
  // Preconditions: no unconsumed proposal, token budget left, and context strictly below
  // max_context. Each violation points to a workflow loop that should already have ended.
  if (host.pending) {
    return std::unexpected(fail(fmt::format(
        "candidate-tree proposer at {} was entered twice before target {} completed the admitted verification seam",
        host.proposer_site, host.target_site)));
  }
  if (host.generated.size() >= host.options.max_new_tokens) {
    return std::unexpected(fail(fmt::format(
        "candidate-tree proposer at {} was entered after the request's max_new_tokens budget was exhausted; make the "
        "authored loop condition false before re-entering the seam",
        host.proposer_site)));
  }
  if (host.options.max_context && context.size() >= *host.options.max_context) {
    return std::unexpected(fail(fmt::format(
        "candidate-tree proposer at {} was entered with context length {}, which already reaches max_context {}; make "
        "the authored loop zero-trip at the context bound",
        host.proposer_site, context.size(), *host.options.max_context)));
  }
  // Rollback participants are collected lazily from the first invocation and reused for every
  // later round.
  if (!host.participants) {
    VANTRO_TRY_ASSIGN(auto collected, components.collect_rollback_participants(invocation));
    host.participants = std::move(collected);
  }
  VANTRO_TRY(observe_candidate_tree_boundary(host, GenerationBoundary::BeforeProposer));
  VANTRO_TRY_ASSIGN(const auto context_tensor, token_tensor(context));
  // Speculative runs pass an empty accepted-token tensor; only commit_accepted_path passes the
  // real accepted tokens to the target.
  VANTRO_TRY_ASSIGN(const auto no_accepted, token_tensor({}));
  VANTRO_TRY(components.invoke(host.proposer_name, context_tensor, nullptr, no_accepted, *host.participants, invocation));
  VANTRO_TRY(observe_candidate_tree_boundary(host, GenerationBoundary::AfterProposer));
  VANTRO_TRY_ASSIGN(auto proposal, components.read_proposal(invocation));
  // The context is copied so the target step verifies against exactly the context the proposal was
  // made from.
  host.pending = PendingProposal{std::vector<TokenId>(context.begin(), context.end()), std::move(proposal)};
  return {};
}

std::expected<CommittedStep, EngineError> enter_target_seam(CandidateTreeSeamState& host,
                                                            CandidateTreeComponents& components,
                                                            workflow::HostedInvocation& invocation) {
  // The target consumes the pending proposal; without one, the workflow reached the target on a
  // path that skipped the proposer.
  if (!host.pending) {
    return std::unexpected(
        fail(fmt::format("candidate-tree target at {} ran without proposer {} at {} on the same authored control path",
                         host.target_site, host.proposer_name, host.proposer_site)));
  }
  // The pending proposal is cleared before any fallible call, so a failure later in this step
  // cannot leave a half-used proposal to be verified again.
  const PendingProposal pending = std::move(*host.pending);
  host.pending.reset();
  VANTRO_TRY_ASSIGN(auto* participants, participants_of(host));
  VANTRO_TRY_ASSIGN(const auto context_tensor, token_tensor(pending.context));
  VANTRO_TRY_ASSIGN(const auto no_accepted, token_tensor({}));
  VANTRO_TRY(components.invoke(host.target_name, context_tensor, &pending.proposal, no_accepted, *participants,
                               invocation));
  VANTRO_TRY(observe_candidate_tree_boundary(host, GenerationBoundary::AfterVerifier));
  // Verification is told whether the request options do not sample, and it uses the shared rng for
  // the sampling case.
  VANTRO_TRY_ASSIGN(auto verified,
                    components.verify(pending.proposal, !decode::samples(host.options), host.rng, invocation));

  // The kept length is the smaller of the remaining budget and the context room. Example:
  // max_new_tokens 16 with 14 generated leaves 2, and max_context 100 with a 99-token context
  // leaves room 1, so three verified tokens are trimmed to one.
  const std::uint64_t generated = host.generated.size();
  std::uint64_t remaining = host.options.max_new_tokens > generated ? host.options.max_new_tokens - generated : 0;
  if (host.options.max_context) {
    const std::uint64_t room =
        *host.options.max_context > pending.context.size() ? *host.options.max_context - pending.context.size() : 0;
    remaining = std::min(remaining, room);
  }
  std::vector<TokenId> kept = verified.tokens;
  if (kept.size() > remaining) kept.resize(remaining);
  // A zero budget or zero room leaves nothing to keep, which is reported as an error instead of an
  // empty step.
  if (kept.empty()) {
    return std::unexpected(fail(fmt::format(
        "candidate-tree target at {} produced no token within the request budget/context; the authored control path "
        "must not enter the seam after it becomes zero-trip",
        host.target_site)));
  }
  // Keeps tokens up to and including the first EOS; [a, EOS, b] becomes [a, EOS].
  bool eos = false;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (decode::is_eos_token(host.options, kept[i])) {
      kept.resize(i + 1);
      eos = true;
      host.finish = FinishReason::Kind::EosToken;
      break;
    }
  }
  std::vector<TokenId> context = pending.context;
  context.insert(context.end(), kept.begin(), kept.end());
  // The accepted path is committed to the participants before the record and generated are
  // updated, so a failed commit adds nothing to either.
  VANTRO_TRY(commit_accepted_path(host, components, context, kept, pending.proposal, invocation));

  // The record stores the whole proposal tree as parallel token and parent arrays, together with
  // the nodes the verifier accepted and the tokens actually kept.
  AcceptedPathRecord record;
  for (const auto& node : pending.proposal.tree) {
    record.node_tokens.push_back(node.token);
    record.node_parents.push_back(node.parent);
  }
  record.accepted_nodes = std::move(verified.accepted_nodes);
  record.committed_tokens = kept;
  host.records.push_back(std::move(record));
  host.generated.insert(host.generated.end(), kept.begin(), kept.end());
  // The step counter saturates instead of wrapping.
  if (host.steps != UINT64_MAX) ++host.steps;

  // The tool protocol sees only the kept tokens and needs the tokenizer to decode them. By this
  // point the tokens are already recorded in generated.
  if (host.tool_protocol) {
    if (!host.tokenizer) {
      return std::unexpected(
          EngineError::static_message("candidate-tree tool-call observation requires the package tokenizer before commit"));
    }
    if (auto observed = host.tool_protocol->observe_tokens(*host.tokenizer, kept); !observed) {
      return std::unexpected(workflow::tool_protocol_error_with_context(
          std::move(observed.error()), values::messages::kCandidateTreeToolObservation));
    }
  }

  // Stop causes are checked in order EOS, token budget, context bound; reaching both the budget
  // and the bound in one step reports MaxTokens.
  std::optional<FinishReason::Kind> stop;
  if (eos) {
    stop = FinishReason::Kind::EosToken;
  } else if (host.generated.size() >= host.options.max_new_tokens) {
    stop = FinishReason::Kind::MaxTokens;
    host.finish = FinishReason::Kind::MaxTokens;
  } else if (host.options.max_context && context.size() >= *host.options.max_context) {
    stop = FinishReason::Kind::Length;
    host.finish = FinishReason::Kind::Length;
  }
  // Any stop runs the terminal boundary once, which may replace this stop reason with parsed tool
  // calls.
  if (stop) {
    host.stop_reason = CandidateTreeStopReason(*stop);
    VANTRO_TRY(observe_terminal_boundary(host, "candidate-tree terminal generation boundary"));
  }
  return CommittedStep{std::move(kept), std::move(context)};
}

std::expected<std::vector<CollectedState>, EngineError> collect_state_outputs(const CandidateTreeSeamState& host,
                                                                              const CandidateTreeComponents& components,
                                                                              std::string_view component,
                                                                              const workflow::PortBindings& bindings,
                                                                              const workflow::ValueEnv& outputs) {
  std::vector<CollectedState> collected;
  // With no participants yet, there is no state to collect.
  if (!host.participants) return collected;
  for (const auto& [state, value] : *host.participants) {
    const auto port = components.state_output_port(component, state);
    // States that this component exposes no output port for are skipped. An exposed port must be
    // bound and must have produced a value, or the collection fails.
    if (!port) continue;
    const auto bound = bindings.find(*port);
    if (bound == bindings.end()) {
      return std::unexpected(fail(fmt::format("candidate-tree state '{}' output port '{}::{}' has no admitted SSA binding",
                                              state, component, *port)));
    }
    const auto* produced = outputs.get(bound->second);
    if (!produced) {
      return std::unexpected(fail(fmt::format(
          "candidate-tree accepted-path recomputation did not produce state '{}' binding '{}'", state, bound->second)));
    }
    VANTRO_TRY_ASSIGN(auto copy, components.copy_value(*produced));
    collected.push_back({state, bound->second, std::move(copy)});
  }
  return collected;
}

// Recomputes both components on the extended context so their states reflect only the accepted
// path. The target runs with the proposal and the accepted tokens, the proposer runs with neither,
// and each one's state outputs are copied right after its own run.
std::expected<void, EngineError> commit_accepted_path(CandidateTreeSeamState& host, CandidateTreeComponents& components,
                                                      std::span<const TokenId> new_context,
                                                      std::span<const TokenId> kept,
                                                      const CandidateTreeProposal& proposal,
                                                      workflow::HostedInvocation& invocation) {
  VANTRO_TRY_ASSIGN(auto* participants, participants_of(host));
  if (!invocation.env) return std::unexpected(EngineError::static_message("candidate-tree invocation has no values"));
  VANTRO_TRY_ASSIGN(const auto context_tensor, token_tensor(new_context));
  VANTRO_TRY_ASSIGN(auto accepted, token_tensor(kept));
  VANTRO_TRY_ASSIGN(const auto no_accepted, token_tensor({}));
  VANTRO_TRY(components.invoke(host.target_name, context_tensor, &proposal, accepted, *participants, invocation));
  VANTRO_TRY_ASSIGN(auto target_states,
                    collect_state_outputs(host, components, host.target_name, host.target_bindings, *invocation.env));
  // Target states were already copied, so the proposer writing into the same environment cannot
  // change what is stored for the target.
  VANTRO_TRY(components.invoke(host.proposer_name, context_tensor, nullptr, no_accepted, *participants, invocation));
  VANTRO_TRY_ASSIGN(auto proposer_states, collect_state_outputs(host, components, host.proposer_name,
                                                                host.proposer_bindings, *invocation.env));
  // Every copy is made before anything is stored.
  std::vector<ort::OrtTensor> participant_copies;
  for (auto* states : {&target_states, &proposer_states}) {
    for (const auto& collected : *states) {
      VANTRO_TRY_ASSIGN(auto copy, components.copy_value(collected.copy));
      participant_copies.push_back(std::move(copy));
    }
  }
  // Storing starts only after every copy_value call succeeded, so a copy failure leaves the
  // participants map unchanged.
  std::size_t next = 0;
  for (auto* states : {&target_states, &proposer_states}) {
    for (auto& collected : *states) {
      // Each state gets one copy in the participants map and one in the environment. Proposer
      // entries are stored after target entries, so a state produced by both ends with the
      // proposer's value.
      participants->insert_or_assign(collected.state, std::move(participant_copies[next++]));
      invocation.env->insert(collected.value, std::move(collected.copy));
    }
  }
  // The accepted tokens are published last, at the output binding for accepted tokens.
  invocation.env->insert(host.accepted_tokens_output, std::move(accepted));
  return {};
}

}  // namespace vantro::engine::speculative
