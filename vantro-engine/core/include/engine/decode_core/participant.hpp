// The decoder state an engine keeps between forward passes: the participants (target and optional
// draft) with their ports, carried KV and loop state and sliding-window bookkeeping; rewinds to an
// earlier token; and the atomic decoder turn, a baseline restored when a turn aborts.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/decode_core/ports.hpp"
#include "vantro/engine/error.hpp"

namespace vantro::engine::core {

// How position ids continue across steps when a decoder declares several position axes.
struct PositionMetadata {
  std::uint64_t rank = 1;
  std::optional<std::string> continuation;  // "linear_increment", "carry_max", "from_grid"
};

// A decoder's ports by role, as resolved from its io declaration or its graph.
struct DecoderPorts {
  std::optional<std::string> token_input;
  std::optional<std::string> inputs_embeds_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_ids_input;
  std::optional<std::string> logits_output;
  std::vector<std::pair<std::string, std::string>> kv_pairs;     // (past input, present output)
  std::vector<std::pair<std::string, std::string>> state_pairs;  // (loop-state input, output)
  std::optional<PositionMetadata> positions;  // several position axes
};

// The decode path of a single-model engine.
struct DecodePath {
  struct PastPresent {
    std::optional<std::uint64_t> max_len;
    std::optional<std::uint64_t> sliding_window;
    std::optional<std::uint64_t> sink_tokens;
    bool shared_buffer = false;  // false: zero-copy rebinding
    bool operator==(const PastPresent&) const = default;
  };
  struct Generic {
    bool operator==(const Generic&) const = default;
  };
  std::variant<PastPresent, Generic> form;
  bool operator==(const DecodePath&) const = default;
};

using TensorMap = std::map<std::string, ort::OrtTensor>;

struct DecoderParticipant {
  std::optional<std::uint64_t> sliding_window;
  std::optional<PositionMetadata> position_metadata;
  std::unique_ptr<DecodeRunner> runner;  // none: the generic graph step
  bool static_cache = false;             // the runner is a static-cache session
  std::vector<std::string> kv_inputs;
  std::vector<std::pair<std::string, std::string>> kv_pairs;  // (past input, present output)
  std::vector<std::pair<std::string, std::string>> state_pairs;
  std::optional<std::string> token_input;
  std::optional<std::string> inputs_embeds_input;
  std::optional<std::string> attention_mask_input;
  std::optional<std::string> position_ids_input;
  std::optional<std::string> logits_output;
  std::optional<std::vector<std::int64_t>> position_continuation;
  TensorMap cached_kv;
  std::map<std::string, std::string> present_to_past;
  TensorMap loop_state;
  std::uint64_t kv_len = 0;
  std::uint64_t sink_tokens = 0;
  std::uint64_t window_kv_len = 0;
  bool uses_kv = false;
};

struct DecoderState {
  DecoderParticipant target;
  std::optional<DecoderParticipant> draft;
  std::vector<TokenId> draft_tokens;
  SequenceId draft_sequence = 0;
  std::uint64_t draft_cursor = 0;
  std::vector<TokenId> tokens;
  std::uint64_t cursor = 0;
};

struct ParticipantSnapshot {
  std::optional<std::vector<std::int64_t>> position_continuation;
  TensorMap loop_state;
};

// Opens a decode-session runner for a participant on the past/present path; an empty factory
// leaves the participant on the generic step.
using RunnerFactory = std::function<std::expected<std::unique_ptr<DecodeRunner>, EngineError>(
    std::optional<std::uint64_t> max_len, bool shared_buffer)>;

// Opens a static-cache session runner for a participant.
using StaticCacheFactory = std::function<std::expected<std::unique_ptr<DecodeRunner>, EngineError>()>;

std::expected<DecoderParticipant, EngineError> build_decode_state(const GraphSession& session,
                                                                  const DecoderPorts& ports,
                                                                  const std::optional<PositionMetadata>& positions,
                                                                  std::uint64_t host_ram_budget);
std::expected<DecoderParticipant, EngineError> build_decoder_participant(
    const GraphSession& session, const DecodePath& path, const DecoderPorts& ports,
    const std::optional<PositionMetadata>& positions, std::uint64_t host_ram_budget, const RunnerFactory& open_runner);
// The participant stepped through its static cache; the participant for the decode path when the
// decoder declares no static cache (an empty factory) or carries what a static cache cannot hold
// (loop state, several position axes, a sliding window).
std::expected<DecoderParticipant, EngineError> build_static_cache_decode_state(
    const GraphSession& session, const DecodePath& path, const DecoderPorts& ports,
    const std::optional<PositionMetadata>& positions, std::uint64_t host_ram_budget,
    const StaticCacheFactory& open_static_cache, const RunnerFactory& open_runner);

std::expected<void, EngineError> guard_fixed_state_rewind(DecoderParticipant& participant, std::uint64_t target);
std::expected<void, EngineError> rewind_guard_sliding_window(const DecoderParticipant& participant,
                                                             std::uint64_t current, std::uint64_t target,
                                                             bool has_materialization, bool refuse_runner);
std::expected<void, EngineError> rewind_sliding_window_kv(DecoderParticipant& participant, std::uint64_t current,
                                                          std::uint64_t target);
std::expected<void, EngineError> restore_loop_state(DecoderParticipant& participant, const TensorMap& snapshot);
std::expected<void, EngineError> rewind_decoder_state(DecoderParticipant& participant, std::uint64_t target,
                                                      const ParticipantSnapshot& snapshot);
std::expected<std::vector<std::pair<std::string, ort::OrtTensor>>, EngineError> export_zero_copy_kv(
    const DecoderParticipant& participant);
std::expected<void, EngineError> import_zero_copy_kv(DecoderParticipant& participant, std::uint64_t length,
                                                     std::vector<std::pair<std::string, ort::OrtTensor>> tensors);
std::expected<ParticipantSnapshot, EngineError> snapshot_decoder_state(const DecoderParticipant& participant);

// The baseline of one admitted decoder turn.
using SpeculativeCounters = std::array<std::uint64_t, 4>;
using ConnectorCounters = std::array<std::uint64_t, 5>;

struct DraftBaseline {
  std::vector<TokenId> tokens;
  ParticipantSnapshot snapshot;
  std::uint64_t cursor = 0;
};

// The turn transaction of the workflow runtime, seen from the atomic decoder turn.
class TurnTransaction {
 public:
  virtual ~TurnTransaction() = default;
  // The transaction's abort record as its display text, or its failure.
  virtual std::expected<std::string, EngineError> abort_to_baseline() = 0;
};

struct AtomicDecoderTurn {
  std::vector<TokenId> tokens;
  std::unique_ptr<TurnTransaction> transaction;
  ParticipantSnapshot target;
  std::optional<DraftBaseline> draft;
  std::uint64_t cursor = 0;
  SpeculativeCounters speculative_counters{};
  ConnectorCounters connector_counters{};
};

// What an abort restores in the engine: its participants' paged KV, its counters and the draft
// session's presence.
class TurnEngine {
 public:
  virtual ~TurnEngine() = default;
  virtual bool has_target_session() const = 0;
  virtual bool has_draft_session() const = 0;
  // Restores a participant from the paged cache to `cursor` with the given history and snapshot
  // (reachability check, paged truncation, past tensors, token history and cursor).
  virtual std::expected<void, EngineError> rewind_kv_participant(bool draft, DecoderState& state,
                                                                 std::uint64_t cursor, std::vector<TokenId> tokens,
                                                                 const ParticipantSnapshot& snapshot) = 0;
  virtual void set_speculative_counters(const SpeculativeCounters& counters) = 0;
  virtual void set_connector_counters(const ConnectorCounters& counters) = 0;
};

std::expected<AtomicDecoderTurn, EngineError> admit_atomic_decoder_turn(std::unique_ptr<TurnTransaction> transaction,
                                                                        const DecoderState& state,
                                                                        const SpeculativeCounters& speculative,
                                                                        const ConnectorCounters& connector);
std::expected<std::string, EngineError> abort_atomic_decoder_turn(AtomicDecoderTurn turn, TurnEngine& engine,
                                                                  DecoderState& state);

}  // namespace vantro::engine::core
