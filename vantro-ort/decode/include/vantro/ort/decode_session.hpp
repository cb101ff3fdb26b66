// Decode sessions: one autoregressive decoder graph run a step at a time, with its KV carried
// between steps either by rebinding present outputs as the next past inputs or in fixed-capacity
// shared buffers that grow by buckets.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vantro/base/token.hpp"
#include "vantro/ort/decoder_abi.hpp"
#include "vantro/ort/error.hpp"
#include "vantro/ort/kv_abi.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/ort/tensor.hpp"

namespace vantro::ort {

enum class KvBindingMode : std::uint8_t { ZeroCopyRebind, SharedBuffer };
// "ZeroCopyRebind" or "SharedBuffer".
const char* kv_binding_mode_name(KvBindingMode mode);

struct DecodeSessionOptions {
  std::optional<std::uint64_t> max_length;  // required for shared buffers
  std::uint64_t batch_size = 1;
  bool shared_buffer = false;
};

struct TokenSelectRequest {
  bool greedy = false;
};

// A token selected inside the step (captured greedy steps only) or the step's logits.
struct StepOutput {
  std::variant<TokenId, OrtTensor> value;
  bool is_token() const { return std::holds_alternative<TokenId>(value); }
};

struct KvCapacityGrowth {
  std::uint64_t old_capacity = 0;
  std::uint64_t new_capacity = 0;
  std::uint64_t preserved_length = 0;
  bool operator==(const KvCapacityGrowth&) const = default;
};

// A view of `count` Int64 ones that the process keeps for attention masks; it stays valid for the
// life of the process. A decode step given such a view as its mask binds the session's own ones
// without reading the view; any other mask is read.
Result<std::span<const std::int64_t>> all_ones_mask(std::size_t count);

class DecodeSession {
 public:
  static Result<DecodeSession> create(Session session, const DecodeSessionOptions& options, const DecoderAbi* abi);
  DecodeSession(DecodeSession&&) noexcept;
  DecodeSession& operator=(DecodeSession&&) noexcept;
  ~DecodeSession();

  // One step of n = input_ids.size() tokens after length() cached ones: the caller passes an
  // attention mask of length() + n ones and positions length() .. length() + n - 1.
  Result<StepOutput> step(std::span<const std::int64_t> input_ids, std::span<const std::int64_t> attention_mask,
                          std::span<const std::int64_t> position_ids,
                          std::optional<TokenSelectRequest> select = std::nullopt);
  Result<TokenId> step_and_sample(std::span<const std::int64_t> input_ids, std::span<const std::int64_t> attention_mask,
                                  std::span<const std::int64_t> position_ids);
  Result<OrtTensor> step_logits(std::span<const std::int64_t> input_ids, std::span<const std::int64_t> attention_mask,
                                std::span<const std::int64_t> position_ids);

  Status rewind(std::uint64_t target);
  // (past input name, host copy) in pair order; ZeroCopyRebind only.
  Result<std::vector<std::pair<std::string, OrtTensor>>> export_kv() const;
  Status import_kv(std::uint64_t length, std::vector<std::pair<std::string, OrtTensor>> tensors);
  // Makes the shared buffers hold `needed` positions; nothing when they already do.
  Result<std::optional<KvCapacityGrowth>> reserve_kv_capacity(std::uint64_t needed);

  KvBindingMode mode() const;
  std::uint64_t length() const;
  std::uint64_t capacity() const;
  const std::vector<DecodeKvPair>& kv_pairs() const;
  const std::string& token_input() const;
  const std::optional<std::string>& attention_mask_input() const;
  const std::optional<std::string>& position_ids_input() const;
  const std::string& logits_output() const;
  // The current past tensor (or shared buffer) of a KV input, or null.
  std::shared_ptr<const OrtTensor> past_kv(const std::string& input_name) const;
  // Graph capture state.
  std::optional<std::uint32_t> graph_id() const;
  bool captured() const;
  bool capture_disabled() const;

  struct State;

 private:
  explicit DecodeSession(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vantro::ort
