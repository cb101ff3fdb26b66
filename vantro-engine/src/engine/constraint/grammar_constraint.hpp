// Grammar-constrained decoding for the engine: token environments per model (the tokenizer
// bridge, or the decoded-token fallback) and the constraint engine's sampling-loop constraint
// behind the decode chain's constraint factory.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "lattix/tok_env.hpp"
#include "lexmint/tokenizer.hpp"
#include "vantro/engine/decode/chain.hpp"

namespace vantro::engine::constraint {

using decode::DecodeError;
using decode::GrammarKind;

// The decode chain's view of a model's tokenizer: 1 + its largest id (added tokens included), and
// each id decoded on its own with special tokens skipped.
class TokenizerTokens final : public decode::TokenTextSource {
 public:
  explicit TokenizerTokens(const lexmint::Tokenizer& tokenizer);
  std::size_t vocab_size() const override { return vocab_size_; }
  std::optional<std::string> decode_token(TokenId id) const override;

 private:
  const lexmint::Tokenizer& tokenizer_;
  std::size_t vocab_size_ = 1;
};

// What the decode chain needs for a constrained request over `tokenizer` (which must outlive the
// chain's construction): the token texts and the grammar factory.
struct ConstraintInputs {
  ConstraintInputs() = default;
  ConstraintInputs(const ConstraintInputs&) = delete;
  ConstraintInputs& operator=(const ConstraintInputs&) = delete;
  std::optional<TokenizerTokens> tokens;
  decode::ChainInputs chain;
};
// Fills `out` for `tokenizer`; a null tokenizer leaves the chain without tokens, so that a
// constrained request is refused with the chain's own message.
void prepare_constraint_inputs(const lexmint::Tokenizer* tokenizer, ConstraintInputs& out);

// The fallback environment: one word per id from the decoded texts; the request's fallback
// end-of-sequence id becomes the special word "\xFF<eos>"; tokenization is not canonical.
std::expected<lattix::TokEnvHandle, DecodeError> build_fallback_token_env(const decode::DecodedTokens& decoded,
                                                                          std::optional<TokenId> fallback_eos);
// The bridge environment over a copy of the model's tokenizer, covering `vocab_size` ids.
std::expected<lattix::TokEnvHandle, DecodeError> build_bridge_token_env(const lexmint::Tokenizer& tokenizer,
                                                                        std::size_t vocab_size,
                                                                        std::optional<TokenId> fallback_eos);

std::expected<std::unique_ptr<decode::TokenConstraint>, DecodeError> build_constraint_matcher(GrammarKind kind,
                                                                                              std::string_view text,
                                                                                              lattix::TokEnvHandle env);

// The bridge environment first, then the fallback; `tokenizer` may be absent (fallback only).
std::expected<std::unique_ptr<decode::TokenConstraint>, DecodeError> create_token_constraint(
    GrammarKind kind, std::string_view text, const lexmint::Tokenizer* tokenizer, const decode::DecodedTokens& decoded,
    std::optional<TokenId> fallback_eos);

// The decode chain's factory for a model's tokenizer (shared with the engine, may be null).
decode::ConstraintFactory make_constraint_factory(std::shared_ptr<const lexmint::Tokenizer> tokenizer);

}  // namespace vantro::engine::constraint
