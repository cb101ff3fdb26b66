// The state of decode-time speculation: the proposer a request speculates with, the prompt-lookup
// settings, the draft model's history alignment before a proposal, and the values a speculative
// block publishes to the workflow after each cycle.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "pipeline/workflow/host.hpp"
#include "pipeline/workflow/value_env.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"
#include "vantro/engine/error.hpp"

namespace vantro::engine::speculative {

struct PromptLookupConfig {
  std::uint64_t ngram = 0;       // length of the looked-up context tail
  std::uint64_t max_tokens = 0;  // most tokens one lookup proposes

  // `ngram` is checked first.
  static std::expected<PromptLookupConfig, EngineError> validate(std::uint64_t ngram, std::uint64_t max_tokens);
  bool operator==(const PromptLookupConfig&) const = default;
};

// The draft decoder's token history and KV, as the draft-model proposer aligns them.
class DraftParticipant {
 public:
  virtual ~DraftParticipant() = default;
  virtual std::vector<TokenId>& token_ids() = 0;
  virtual std::uint64_t kv_len() const = 0;
  // Rewinds the draft KV to `length` positions.
  virtual std::expected<void, EngineError> rewind_kv(std::uint64_t length) = 0;
};

// MTP and EAGLE-3 heads completed with the target's weights (defined with the head checks).
struct CompletedMtpHead;
struct CompletedEagle3Head;

struct MtpDecoder {
  std::shared_ptr<CompletedMtpHead> head;
};
struct Eagle3Decoder {
  std::shared_ptr<CompletedEagle3Head> head;
};
struct DraftModelDecoder {
  DraftParticipant* participant = nullptr;      // borrowed for the request
  decode::SamplingRng* rng = nullptr;           // shared random generator, when the draft samples
};

class SpeculativeDecoder {
 public:
  using Kind = std::variant<MtpDecoder, Eagle3Decoder, DraftModelDecoder, PromptLookupConfig>;
  explicit SpeculativeDecoder(Kind kind) : kind_(std::move(kind)) {}

  const Kind& kind() const { return kind_; }
  Kind& kind() { return kind_; }

  // Draft kind: the participant's ids become the first `keep` committed tokens, and its KV is
  // rewound to `keep` when it holds more. `keep` is at most `committed.size()`. Other kinds: no-op.
  std::expected<void, EngineError> rewind_to_tokens(std::span<const TokenId> committed, std::size_t keep);

 private:
  Kind kind_;
};

// The speculative block's state when it publishes: the request's committed sequence (prompt and
// committed tokens) and whether the last cycle finished the request.
struct SpeculativeBlockState {
  std::span<const TokenId> committed;
  bool done = false;
};

// Stores one value per recognised output port ("token", "accepted_len", "lengths",
// "cache_lengths", "done", "active"), in port-name order, under the bound value name. Values stored
// before a failure stay stored.
std::expected<void, EngineError> publish_speculative_block_outputs(const SpeculativeBlockState& state,
                                                                   const workflow::PortBindings& outputs,
                                                                   workflow::ValueEnv& values,
                                                                   std::span<const TokenId> new_tokens);

}  // namespace vantro::engine::speculative
