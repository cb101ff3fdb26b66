// One forward pass of the target decoder for the decode loop: which tokens still need feeding,
// full sliding windows of a long feed as separate chunks, the step through the participant's
// runner or the generic decode step, and the paged-KV bookkeeping after it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/decode_core/participant.hpp"

namespace vantro::engine::core {

// The logits rows of one step's output, read where the step left them: a Float32 tensor in host
// memory is viewed in place, any other accepted element type is widened once. Rows are those of
// the first batch item ([V] one row, [S, V] S rows, [B, S, V] batch item 0's S rows), from the
// first one kept. Holds the tensor, so a runner's reused output buffer is not written while held.
class LogitRows {
 public:
  LogitRows() = default;
  static std::expected<LogitRows, EngineError> of(ort::OrtTensor tensor);

  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::span<const float> operator[](std::size_t i) const { return {data_ + (first_ + i) * width_, width_}; }
  std::span<const float> back() const { return (*this)[count_ - 1]; }
  // Only the last `count` rows stay; fewer is a verification failure.
  std::expected<void, EngineError> keep_last(std::size_t count);

 private:
  std::optional<ort::OrtTensor> tensor_;
  std::vector<float> widened_;
  const float* data_ = nullptr;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  std::size_t width_ = 0;
};

// What a forward path works on.
struct ForwardTarget {
  const GraphSession& session;
  KvMaterialization* materialization;  // optional
  KvSequences& cache;
  SequenceId sequence;
  DecoderState& state;
};

struct PendingFeed {
  std::vector<TokenId> tokens;
  std::uint64_t past = 0;
};

std::expected<PendingFeed, EngineError> pending_step_tokens(const DecoderState& state);
std::expected<void, EngineError> prefill_window_chunks(ForwardTarget& target, PendingFeed& feed);
// None when the participant has no argmax-capable runner.
std::expected<std::optional<TokenId>, EngineError> greedy_device_token(ForwardTarget& target);
std::expected<std::vector<float>, EngineError> forward_to_host_logits(ForwardTarget& target);

// One pass over every pending token; the logits rows of the last `count` of them.
std::expected<LogitRows, EngineError> forward_logit_rows(ForwardTarget& target, std::size_t count);

struct HiddenStates {
  std::vector<float> logits;
  std::vector<std::vector<float>> rows;
};
std::expected<HiddenStates, EngineError> forward_with_hidden_states(ForwardTarget& target,
                                                                    std::span<const std::string> names);
std::expected<std::pair<std::vector<float>, std::vector<float>>, EngineError> target_hidden_state(
    ForwardTarget& target, const std::string& name);

std::expected<void, EngineError> apply_kv_sliding_window(KvSequences& cache, SequenceId sequence,
                                                         std::optional<std::uint64_t> window, std::uint64_t sinks);

// Position of the declared logits output among the session's outputs (first equal name).
std::expected<std::size_t, EngineError> resolve_logits_output_index(const GraphSession& session,
                                                                   const std::optional<std::string>& declared);
// The last position's logits row of the declared logits output.
std::expected<std::vector<float>, EngineError> extract_logits(const GraphSession& session,
                                                              std::span<const ort::OrtTensor> outputs,
                                                              const std::optional<std::string>& logits_output);
// Every row of the declared logits output; the run's other outputs are released on return.
std::expected<LogitRows, EngineError> select_logits_output(const GraphSession& session,
                                                           std::vector<ort::OrtTensor> outputs,
                                                           const std::optional<std::string>& logits_output);
// Every row of one logits tensor.
std::expected<LogitRows, EngineError> logits_row_view(ort::OrtTensor tensor);
// A copy of the last row of one logits tensor.
std::expected<std::vector<float>, EngineError> last_row_logits(const ort::OrtTensor& tensor);
// The last `count` rows; fewer rows is a verification failure.
std::expected<LogitRows, EngineError> last_logit_rows(LogitRows rows, std::size_t count);
// The last position's row of a hidden-state output: [H], [S, H], [1, S, H], or the whole M*C block
// of [1, S, M, C].
std::expected<std::vector<float>, EngineError> extract_hidden_state_row(const GraphSession& session,
                                                                        std::span<const ort::OrtTensor> outputs,
                                                                        const std::string& name);

// Runner steps of a past/present participant: the requested past length `past` is reconciled with
// the runner's length (a shorter one rewinds the runner first).
std::expected<LogitRows, EngineError> decode_session_step(DecoderParticipant& participant,
                                                          std::span<const TokenId> tokens, std::uint64_t past);
std::expected<std::optional<TokenId>, EngineError> decode_session_step_greedy(DecoderParticipant& participant,
                                                                              std::span<const TokenId> tokens,
                                                                              std::uint64_t past);

// Whether present KV may alias past KV.
enum class StateAliasing : std::uint8_t { Permitted, Required, Forbidden };

struct KvStateContract {
  std::optional<std::vector<std::string>> kv_inputs;
  std::optional<std::vector<std::string>> kv_outputs;
  std::optional<StateAliasing> aliasing;
};

struct KvDeployment {
  bool fixed_capacity_present = false;
  std::optional<std::uint64_t> kv_capacity;
};

std::expected<DecodePath, EngineError> resolve_kv_aliasing(const std::optional<KvStateContract>& contract,
                                                           std::optional<std::uint64_t> sliding_window,
                                                           std::optional<std::uint64_t> sink_tokens,
                                                           const KvDeployment& deployment);

}  // namespace vantro::engine::core
