// The loaded MTP and EAGLE-3 heads behind the proposers' head interfaces: each adapter owns its
// head setup (session, weights, configuration) for the engine's lifetime.
#pragma once

#include <array>
#include <optional>
#include <string>

#include "../head_setup.hpp"
#include "speculative/head_proposers.hpp"

namespace vantro::engine::speculative {

class MtpHeadAdapter final : public MtpHeadAccess {
 public:
  explicit MtpHeadAdapter(speculative_setup::MtpHeadSetup setup);

  std::uint64_t hidden() const override;
  std::uint64_t hc_mult() const override;
  std::uint64_t vocab() const override;
  bool accepted_prefix() const override;
  bool in_place_kv() const override;
  void clear_kv() override;
  std::expected<void, EngineError> rewind_kv(std::uint64_t length) override;
  std::expected<void, EngineError> embed(std::uint32_t token, std::span<float> out) const override;
  std::expected<void, EngineError> lm_head(std::span<const float> hidden, std::span<float> out) const override;
  std::expected<Step, EngineError> step(std::span<const float> embedding, std::span<const float> state,
                                        std::int64_t position) override;

  // The target output the head reads its hidden state from.
  const std::string& target_hidden_output() const { return setup_.config.target_hidden_output; }
  std::uint64_t proposal_width() const { return setup_.config.num_speculative_tokens; }

  // Completes the head for a request that speculates with it: a head of its own over the loaded
  // session, whose hidden size must be the target embedding's.
  std::expected<void, EngineError> complete_for_request();

 private:
  std::uint64_t embedding_hidden() const;

  speculative_setup::MtpHeadSetup setup_;
};

class Eagle3HeadAdapter final : public Eagle3HeadAccess {
 public:
  explicit Eagle3HeadAdapter(speculative_setup::Eagle3HeadSetup setup);

  std::uint64_t hidden() const override;
  std::uint64_t fused_hidden() const override;
  const DenseMatrix& embedding() const override { return embedding_; }
  const std::vector<TokenId>* token_map() const override;
  void clear_kv() override;
  std::expected<Step, EngineError> step(std::span<const float> embedding, std::span<const float> fused,
                                        std::span<const float> recycled, std::int64_t position) override;

  // The target's low, middle and high hidden-state outputs.
  const std::array<std::string, 3>& target_hidden_outputs() const { return setup_.target_hidden_outputs; }
  std::uint64_t proposal_width() const { return setup_.config.num_speculative_tokens; }

  // Completes the head for a request that speculates with it: a head of its own over the loaded
  // session, whose hidden size must be the embedding table's, and the proposer vocabulary map
  // installed once every entry is checked against the target vocabulary.
  std::expected<void, EngineError> complete_for_request();

 private:
  speculative_setup::Eagle3HeadSetup setup_;
  DenseMatrix embedding_;
  std::optional<std::vector<TokenId>> token_map_;  // installed by the completion
};

}  // namespace vantro::engine::speculative
