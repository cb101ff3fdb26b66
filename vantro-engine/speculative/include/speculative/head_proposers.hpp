// The MTP and EAGLE-3 proposers over what they need of a draft head: its sizes and flags, its KV,
// its embedding and LM-head weights and one head step.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "speculative/proposers.hpp"

namespace vantro::engine::speculative {

class MtpHeadAccess {
 public:
  virtual ~MtpHeadAccess() = default;
  virtual std::uint64_t hidden() const = 0;
  virtual std::uint64_t hc_mult() const = 0;
  virtual std::uint64_t vocab() const = 0;  // of the LM head
  virtual bool accepted_prefix() const = 0;  // proposal state `accepted_prefix` (else `proposal_local`)
  virtual bool in_place_kv() const = 0;
  virtual void clear_kv() = 0;
  virtual std::expected<void, EngineError> rewind_kv(std::uint64_t length) = 0;
  virtual std::expected<void, EngineError> embed(std::uint32_t token, std::span<float> out) const = 0;
  virtual std::expected<void, EngineError> lm_head(std::span<const float> hidden, std::span<float> out) const = 0;
  struct Step {
    std::vector<float> hidden;
    std::vector<float> state;
  };
  virtual std::expected<Step, EngineError> step(std::span<const float> embedding, std::span<const float> state,
                                                std::int64_t position) = 0;
};

class Eagle3HeadAccess {
 public:
  virtual ~Eagle3HeadAccess() = default;
  virtual std::uint64_t hidden() const = 0;
  virtual std::uint64_t fused_hidden() const = 0;
  virtual const DenseMatrix& embedding() const = 0;
  virtual const std::vector<TokenId>* token_map() const = 0;  // draft id -> target id
  virtual void clear_kv() = 0;
  struct Step {
    std::vector<float> logits;
    std::vector<float> hidden;
  };
  virtual std::expected<Step, EngineError> step(std::span<const float> embedding, std::span<const float> fused,
                                                std::span<const float> recycled, std::int64_t position) = 0;
};

std::expected<Proposal, EngineError> mtp_propose(MtpHeadAccess& head, const ProposalRequest& request);
std::expected<Proposal, EngineError> eagle3_propose(Eagle3HeadAccess& head, const ProposalRequest& request);

// Aligns the MTP head's own KV after a verification cycle that accepted `accepted` proposals.
std::expected<void, EngineError> reset_draft_session(MtpHeadAccess& head, std::uint64_t accepted);

}  // namespace vantro::engine::speculative
