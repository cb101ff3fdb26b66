// The handler of the hosted `vantro.speculative-block` contract: each invocation runs one cycle of
// decode-time speculation (until the request has finished) and publishes the block's outputs with
// the tokens that cycle committed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <variant>

#include "pipeline/workflow/host.hpp"
#include "vantro/engine/generate.hpp"

namespace vantro::engine::speculative {

inline constexpr std::string_view kSpeculativeBlock = "vantro.speculative-block";

// What one cycle returns: the request goes on, or its final result.
struct BlockContinue {};
using BlockCycleOutcome = std::variant<BlockContinue, GenerateResult>;

// The decode-time speculation a host lends the handler.
struct SpeculativeBlockSource {
  std::function<std::expected<BlockCycleOutcome, EngineError>()> run_cycle;
  // The committed sequence (prompt included) and the tokens this request committed.
  std::function<std::span<const TokenId>()> committed;
  std::function<std::span<const TokenId>()> generated;
};

class SpeculativeBlockHandler {
 public:
  explicit SpeculativeBlockHandler(SpeculativeBlockSource source) : source_(std::move(source)) {}
  // False for any other contract.
  std::expected<bool, EngineError> invoke_hosted(workflow::HostedInvocation& invocation);
  const std::optional<BlockCycleOutcome>& outcome() const { return outcome_; }
  bool finished() const { return outcome_ && std::holds_alternative<GenerateResult>(*outcome_); }

 private:
  SpeculativeBlockSource source_;
  std::optional<BlockCycleOutcome> outcome_;
};

}  // namespace vantro::engine::speculative
