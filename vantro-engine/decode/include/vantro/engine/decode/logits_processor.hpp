// The interfaces of one logits-processor chain step and of a token constraint.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/engine/decode/types.hpp"

namespace vantro::engine::decode {

// The read-only view a processor sees: the decoder's token history (prompt, then every committed
// token), this request's generated ids, its decoded text, its step count, and how many bytes at
// the end of `text` the last committed token added or changed. After a commit, `text` reads as if
// generation ended at that token.
struct SamplingContext {
  std::span<const TokenId> history;
  std::span<const TokenId> generated;
  std::string_view text;
  std::uint64_t step = 0;
  std::size_t added_bytes = 0;
};

// Why a processor could not process a row; it ends the request.
struct ProcessorFailure {
  std::string message;
};

using Applied = std::expected<void, ProcessorFailure>;

class LogitsProcessor {
 public:
  virtual ~LogitsProcessor() = default;
  // Rewrites the row in place. Removing a token sets its logit to -inf. Only a constraint mask
  // can fail.
  virtual Applied apply(std::span<float> logits, const SamplingContext& context) const = 0;
  virtual std::string_view name() const = 0;
  // Index of the stop entry the last committed token completed.
  virtual std::optional<std::size_t> should_stop(const SamplingContext& context) const {
    (void)context;
    return std::nullopt;
  }
  // True when the processor leaves the device greedy path possible.
  virtual bool keeps_logits() const { return false; }
};

using ProcessorList = std::vector<std::unique_ptr<LogitsProcessor>>;

// One vocabulary position offered to a constraint. `text` is the token decoded on its own (empty
// when that failed) and stays valid for the call.
struct Candidate {
  std::string_view text;
  TokenId token_id;
  bool is_eos;
};

class TokenConstraint {
 public:
  virtual ~TokenConstraint() = default;
  // One answer per candidate, in candidate order; an error ends the request.
  virtual std::expected<std::vector<bool>, ProcessorFailure> allowed_tokens(
      const SamplingContext& context, std::span<const Candidate> candidates) = 0;
  virtual std::string_view name() const = 0;
};

}  // namespace vantro::engine::decode
