/*
 * Builds and rewinds a decoder participant: the record of KV and state port names, host-held KV
 * tensors, loop-carried state and an optional runner that a decode loop drives. The build
 * functions choose between host-held tensors, a runner from the supplied factory, or a
 * static-cache runner, and that choice decides which rewinds are allowed. A rewind goes in two
 * steps: rewind_guard_sliding_window checks a target position before anything changes, then
 * rewind_sliding_window_kv or guard_fixed_state_rewind moves the state. Snapshots copy only loop
 * state and the position continuation, and atomic decoder turns pair them with token histories,
 * cursors and counters so that an abort can restore the target and draft participants.
 */
#include "engine/decode_core/participant.hpp"
#include "engine/errors/component_errors.hpp"
#include "pipeline/values/engine_failure.hpp"

#include <fmt/format.h>

#include "pipeline/turns/element_checks.hpp"
#include "pipeline/values/tensor_values.hpp"
#include "vantro/base/saturating.hpp"

namespace vantro::engine::core {
namespace {

using base::saturating_sub;

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

// Clones each tensor through values::clone_ort_value; the first failing clone returns its error,
// and an empty source gives an empty map.
std::expected<TensorMap, EngineError> clone_map(const TensorMap& source) {
  TensorMap out;
  for (const auto& [name, tensor] : source) {
    VANTRO_TRY_ASSIGN(auto copy, values::clone_ort_value(tensor));
    out.emplace(name, std::move(copy));
  }
  return out;
}

}  // namespace

// Fills a participant from the port description without choosing any runner. Fixed state inputs
// (the input side of each state pair) are set up first through values::init_fixed_state against
// the session's inputs and the host RAM budget, so a failure there returns before any field is
// set.
std::expected<DecoderParticipant, EngineError> build_decode_state(const GraphSession& session,
                                                                  const DecoderPorts& ports,
                                                                  const std::optional<PositionMetadata>& positions,
                                                                  std::uint64_t host_ram_budget) {
  std::vector<std::string> state_inputs;
  for (const auto& [input, output] : ports.state_pairs) state_inputs.push_back(input);
  VANTRO_TRY(values::init_fixed_state(session.inputs(), state_inputs, host_ram_budget));
  DecoderParticipant p;
  p.position_metadata = positions;
  p.kv_pairs = ports.kv_pairs;
  for (const auto& [past, present] : ports.kv_pairs) p.kv_inputs.push_back(past);
  p.present_to_past = turns::decoder_state_pair_map(ports.kv_pairs);  // a later pair naming the same present wins
  p.state_pairs = ports.state_pairs;
  p.token_input = ports.token_input;
  p.inputs_embeds_input = ports.inputs_embeds_input;
  p.attention_mask_input = ports.attention_mask_input;
  p.position_ids_input = ports.position_ids_input;
  p.logits_output = ports.logits_output;
  // This follows the port list only; the static-cache builder forces it true afterwards.
  p.uses_kv = !ports.kv_pairs.empty();
  return p;
}

std::expected<DecoderParticipant, EngineError> build_decoder_participant(
    const GraphSession& session, const DecodePath& path, const DecoderPorts& ports,
    const std::optional<PositionMetadata>& positions, std::uint64_t host_ram_budget, const RunnerFactory& open_runner) {
  VANTRO_TRY_ASSIGN(auto p, build_decode_state(session, ports, positions, host_ram_budget));
  // Only PastPresent paths carry window, sink and runner settings; any other form keeps the
  // defaults from build_decode_state and gets no runner.
  if (const auto* pp = std::get_if<DecodePath::PastPresent>(&path.form)) {
    p.sliding_window = pp->sliding_window;
    // A missing sink count means no sinks, which selects the sink-free branches of the rewind
    // code.
    p.sink_tokens = pp->sink_tokens.value_or(0);
    // A runner is opened only when a factory is given, there is no sliding window, KV pairs exist,
    // and there is neither loop-carried state nor position metadata; otherwise the participant
    // stays on host-held KV tensors.
    if (open_runner && !pp->sliding_window && p.uses_kv && p.state_pairs.empty() && !p.position_metadata) {
      VANTRO_TRY_ASSIGN(p.runner, open_runner(pp->max_len, pp->shared_buffer));
    }
  }
  return p;
}

std::expected<DecoderParticipant, EngineError> build_static_cache_decode_state(
    const GraphSession& session, const DecodePath& path, const DecoderPorts& ports,
    const std::optional<PositionMetadata>& positions, std::uint64_t host_ram_budget,
    const StaticCacheFactory& open_static_cache, const RunnerFactory& open_runner) {
  const auto* pp = std::get_if<DecodePath::PastPresent>(&path.form);
  const bool windowed = pp && pp->sliding_window;
  // The static cache is used only when its factory exists and there is no loop-carried state,
  // position metadata or sliding window; every other case builds the ordinary participant, which
  // may still open a runner.
  if (!open_static_cache || !ports.state_pairs.empty() || positions || windowed) {
    return build_decoder_participant(session, path, ports, positions, host_ram_budget, open_runner);
  }
  VANTRO_TRY_ASSIGN(auto p, build_decode_state(session, ports, positions, host_ram_budget));
  VANTRO_TRY_ASSIGN(p.runner, open_static_cache());
  p.static_cache = true;
  // Set even when the port list has no KV pairs, so the rewind checks treat a static-cache
  // participant as holding KV.
  p.uses_kv = true;
  return p;
}

// Any nonzero target is refused while loop-carried state is held, since that state can only be
// reset to zero and replayed.
std::expected<void, EngineError> guard_fixed_state_rewind(DecoderParticipant& p, std::uint64_t target) {
  if (target > 0 && !p.loop_state.empty()) {
    return std::unexpected(msg(fmt::format(
        "cannot rewind fixed loop-carried decoder state to token {}; reset to zero and replay the prefix instead",
        target)));
  }
  // Without a runner, the host KV tensors are dropped entirely, whatever the target, and kv_len
  // goes back to zero; with a runner, the runner rewinds itself to target.
  if (!p.runner) {
    p.cached_kv.clear();
    p.kv_len = 0;
  } else {
    VANTRO_TRY(p.runner->rewind(target));
  }
  // Only a rewind to zero clears loop state and the position continuation.
  if (target == 0) {
    p.loop_state.clear();
    p.position_continuation.reset();
  }
  return {};
}

namespace {

// The first retained position after the sinks (the evicted gap is [s, g)).
struct SinkGap {
  // Number of attention-sink positions kept, never more than the retained window.
  std::uint64_t s;
  // Absolute position where the retained recent tail begins.
  std::uint64_t g;
};
// Example: sink_tokens 4, window_kv_len 10 and current 100 give s = 4 and g = 100 - 6 = 94, so
// positions 0-3 and 94-99 are held. The subtraction saturates at zero when fewer positions than
// the window have been seen.
SinkGap sink_gap(const DecoderParticipant& p, std::uint64_t current) {
  const auto s = std::min(p.sink_tokens, p.window_kv_len);
  return {s, saturating_sub(current, p.window_kv_len - s)};
}

EngineError gap_error(std::uint64_t target, const SinkGap& gap) {
  return msg(fmt::format(
      "cannot rewind sliding-window KV to absolute position {}; positions in the evicted gap [{}, {}) are unavailable",
      target, gap.s, gap.g));
}

EngineError evicted_error(std::uint64_t target, std::uint64_t first) {
  return msg(fmt::format("cannot rewind sliding-window KV to absolute position {}; positions before {} were evicted",
                         target, first));
}

}  // namespace

// Checks, without changing anything, whether rewinding from current to target is possible. A no-op
// rewind or a participant without KV always passes. A runner-backed participant passes unless
// refuse_runner is set, and then always fails.
std::expected<void, EngineError> rewind_guard_sliding_window(const DecoderParticipant& p, std::uint64_t current,
                                                             std::uint64_t target, bool has_materialization,
                                                             bool refuse_runner) {
  if (target == current || !p.uses_kv) return {};
  if (p.runner) {
    if (!refuse_runner) return {};
    return std::unexpected(msg(fmt::format(
        "cannot rewind runner-backed decoder state to token {}; start a fresh session and replay the prefix instead",
        target)));
  }
  if (!p.sliding_window) {
    // Dropping every position needs no pages to rebuild from.
    if (has_materialization || target == 0) return {};
    // Host KV that keeps the full history can be cut to a nonzero target only when paged
    // materialization exists to rebuild from.
    return std::unexpected(msg("cannot rewind ORT KV tensors without paged KV materialization"));
  }
  if (p.sink_tokens == 0) {
    // Without sinks, only the last window_kv_len positions remain: with current 100 and window 8,
    // any target below 92 was evicted.
    const auto first = saturating_sub(current, p.window_kv_len);
    if (target < first) return std::unexpected(evicted_error(target, first));
    return {};
  }
  const auto gap = sink_gap(p, current);
  // Targets at the edges of the gap pass: s keeps exactly the sinks, and g keeps the sinks with no
  // recent positions. A target below s cuts into the sinks.
  if (gap.s < target && target < gap.g) return std::unexpected(gap_error(target, gap));
  return {};
}

// Moves host-held sliding-window KV back from current to target. It maps the absolute target to a
// count of retained slots, trims each cached tensor to that count and sets kv_len to target,
// repeating the eviction checks of rewind_guard_sliding_window.
std::expected<void, EngineError> rewind_sliding_window_kv(DecoderParticipant& p, std::uint64_t current,
                                                          std::uint64_t target) {
  if (!p.sliding_window) return std::unexpected(msg("windowed rewind requires sliding-window state"));
  std::uint64_t keep = 0;
  bool cut = false;
  if (p.sink_tokens > 0) {
    const auto gap = sink_gap(p, current);
    if (target < gap.g && target > gap.s) return std::unexpected(gap_error(target, gap));
    // A target at or below s keeps that many sink slots; a later target keeps the sinks plus
    // target - g recent slots. With the sink_gap example, target 97 keeps 4 + 3 = 7 slots and
    // target 94 keeps 4.
    keep = target < gap.g ? target : target + gap.s - gap.g;
    // Only a target at or past current keeps the whole window, so nothing is sliced; target 100 in
    // the example keeps 10 of 10.
    if (keep >= p.window_kv_len) {
      p.window_kv_len = keep;
      p.kv_len = target;
      return {};
    }
    cut = true;
    p.window_kv_len = keep;
  } else {
    const auto first = saturating_sub(current, p.window_kv_len);
    if (target < first) return std::unexpected(evicted_error(target, first));
    // Example: current 100 and window_kv_len 8 give first 92, so target 95 keeps 3 slots.
    keep = target - first;
    cut = keep < p.window_kv_len;
    // The kept count is clamped to the configured window size.
    p.window_kv_len = std::min(*p.sliding_window, keep);
  }
  if (cut) {
    for (auto& [name, tensor] : p.cached_kv) {
      const auto rank = tensor.shape().size();
      if (rank < 2) return std::unexpected(msg("KV tensor rank must be at least 2"));
      // Keeps the leading keep entries along the second-to-last axis, which this code treats as
      // the position axis.
      VANTRO_TRY_ASSIGN(tensor, values::slice_cached_kv(tensor, rank - 2, 0, keep));
    }
  }
  p.kv_len = target;
  return {};
}

std::expected<void, EngineError> restore_loop_state(DecoderParticipant& p, const TensorMap& snapshot) {
  VANTRO_TRY_ASSIGN(p.loop_state, clone_map(snapshot));
  return {};
}

// Restores loop state and the position continuation from a snapshot. A host-KV participant
// restores only those two here; a runner-backed one first rewinds its runner to target.
std::expected<void, EngineError> rewind_decoder_state(DecoderParticipant& p, std::uint64_t target,
                                                      const ParticipantSnapshot& snapshot) {
  if (!p.runner) {
    VANTRO_TRY(restore_loop_state(p, snapshot.loop_state));
  } else {
    // Loop state is moved aside so that guard_fixed_state_rewind does not refuse a nonzero target
    // because of it, and it is put back unchanged if the runner rewind fails.
    TensorMap aside = std::exchange(p.loop_state, TensorMap{});
    if (auto rewound = guard_fixed_state_rewind(p, target); !rewound) {
      p.loop_state = std::move(aside);
      return rewound;
    }
    VANTRO_TRY(restore_loop_state(p, snapshot.loop_state));
  }
  // This overwrites the reset that guard_fixed_state_rewind makes for target zero.
  p.position_continuation = snapshot.position_continuation;
  return {};
}

std::expected<std::vector<std::pair<std::string, ort::OrtTensor>>, EngineError> export_zero_copy_kv(
    const DecoderParticipant& p) {
  // Only runner-backed participants that do not use the static cache can export their KV.
  if (!p.runner || p.static_cache) return std::unexpected(msg("no ZeroCopyRebind PastPresent runner to export KV from"));
  VANTRO_TRY_ASSIGN(auto kv, p.runner->export_kv());
  return kv;
}

std::expected<void, EngineError> import_zero_copy_kv(DecoderParticipant& p, std::uint64_t length,
                                                     std::vector<std::pair<std::string, ort::OrtTensor>> tensors) {
  if (!p.runner || p.static_cache) return std::unexpected(msg("no ZeroCopyRebind PastPresent runner to import KV into"));
  VANTRO_TRY(p.runner->import_kv(length, std::move(tensors)));
  return {};
}

// Captures only a deep copy of loop-carried state and the position continuation; KV stays with the
// participant and is rewound by position instead.
std::expected<ParticipantSnapshot, EngineError> snapshot_decoder_state(const DecoderParticipant& p) {
  ParticipantSnapshot snapshot;
  VANTRO_TRY_ASSIGN(snapshot.loop_state, clone_map(p.loop_state));
  snapshot.position_continuation = p.position_continuation;
  return snapshot;
}

// Records everything an abort needs to return to the start of the turn: snapshots of the target
// and, when present, the draft participant, the token histories, cursors, both counter sets and
// ownership of the transaction. The body runs under base::guard with values::engine_failure.
std::expected<AtomicDecoderTurn, EngineError> admit_atomic_decoder_turn(std::unique_ptr<TurnTransaction> transaction,
                                                                        const DecoderState& state,
                                                                        const SpeculativeCounters& speculative,
                                                                        const ConnectorCounters& connector) {
  return base::guard(values::engine_failure, [&]() -> std::expected<AtomicDecoderTurn, EngineError> {
    AtomicDecoderTurn turn;
    auto target = snapshot_decoder_state(state.target);
    if (!target) return std::unexpected(std::move(target.error()).with_context("cannot admit atomic decoder turn for target state"));
    turn.target = std::move(*target);
    if (state.draft) {
      auto draft = snapshot_decoder_state(*state.draft);
      if (!draft) return std::unexpected(std::move(draft.error()).with_context("cannot admit atomic decoder turn for draft state"));
      turn.draft = DraftBaseline{state.draft_tokens, std::move(*draft), state.draft_cursor};
    }
    turn.transaction = std::move(transaction);
    turn.tokens = state.tokens;
    turn.cursor = state.cursor;
    turn.speculative_counters = speculative;
    turn.connector_counters = connector;
    return turn;
  });
}

// Undoes an admitted turn. The target is rewound first, the counters are restored, then the draft
// is rewound, and finally the transaction aborts to its baseline and its string is returned.
// Without a transaction, an empty string is returned.
std::expected<std::string, EngineError> abort_atomic_decoder_turn(AtomicDecoderTurn turn, TurnEngine& engine,
                                                                  DecoderState& state) {
  if (!engine.has_target_session()) return std::unexpected(msg("ORT backend must own a decoder session"));
  if (auto restored = engine.rewind_kv_participant(false, state, turn.cursor, std::move(turn.tokens), turn.target);
      !restored) {
    return std::unexpected(
        std::move(restored.error()).with_context("failed to restore target decoder participant to atomic-turn baseline"));
  }
  engine.set_speculative_counters(turn.speculative_counters);
  engine.set_connector_counters(turn.connector_counters);
  const bool session = engine.has_draft_session();
  const bool participant = state.draft.has_value();
  const bool baseline = turn.draft.has_value();
  // The draft session, draft participant and draft baseline must all be present or all absent.
  // When this check fails, the target and counters have already been restored.
  if (!(session == participant && participant == baseline)) {
    return std::unexpected(msg(
        "cannot abort atomic decoder turn: draft participant topology changed during execution; retain the admitted "
        "draft session until the turn resolves"));
  }
  if (turn.draft) {
    if (auto restored = engine.rewind_kv_participant(true, state, turn.draft->cursor, std::move(turn.draft->tokens),
                                                     turn.draft->snapshot);
        !restored) {
      return std::unexpected(
          std::move(restored.error()).with_context("failed to restore draft decoder participant to atomic-turn baseline"));
    }
  }
  if (!turn.transaction) return std::string();
  return turn.transaction->abort_to_baseline();
}

}  // namespace vantro::engine::core
