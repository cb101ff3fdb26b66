// Grammar-constrained decoding for the engine: token environments per model (the tokenizer
// bridge, or the decoded-token fallback) and the constraint engine's sampling-loop constraint
// behind the decode chain's constraint factory.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "lattix/tok_env.hpp"
#include "lexmint/tokenizer.hpp"
#include "vantro/engine/decode/chain.hpp"

namespace quadrel {
class ParserContext;
}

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
class ConstraintContexts;
// Fills `out` for `tokenizer` (and the engine's parser contexts over it, may be null); a null
// tokenizer leaves the chain without tokens, so that a constrained request is refused with the
// chain's own message.
void prepare_constraint_inputs(const lexmint::Tokenizer* tokenizer, ConstraintContexts* contexts, ConstraintInputs& out);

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

// The parser contexts over a model's tokenizer, one per vocabulary size and fallback
// end-of-sequence id: the bridge environment is built once, and each context keeps the grammars
// compiled over it with their lexer states, so the requests of an engine share them.
class ConstraintContexts {
 public:
  explicit ConstraintContexts(std::shared_ptr<const lexmint::Tokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {}
  const lexmint::Tokenizer* tokenizer() const { return tokenizer_.get(); }
  std::expected<std::shared_ptr<const quadrel::ParserContext>, DecodeError> bridge_context(std::size_t vocab_size,
                                                                                          std::optional<TokenId> fallback_eos);

 private:
  static constexpr std::size_t kMaxContexts = 8;
  std::shared_ptr<const lexmint::Tokenizer> tokenizer_;
  std::mutex mu_;
  std::map<std::pair<std::size_t, std::optional<TokenId>>, std::shared_ptr<const quadrel::ParserContext>> contexts_;
};

// The bridge environment first, then the fallback; `tokenizer` may be absent (fallback only).
// With `contexts` over `tokenizer`, the bridge road takes its parser context from there.
std::expected<std::unique_ptr<decode::TokenConstraint>, DecodeError> create_token_constraint(
    GrammarKind kind, std::string_view text, const lexmint::Tokenizer* tokenizer, const decode::DecodedTokens& decoded,
    std::optional<TokenId> fallback_eos, ConstraintContexts* contexts = nullptr);

// The decode chain's factory for a model's tokenizer (shared with the engine, may be null) and
// the engine's parser contexts over it (may be null).
decode::ConstraintFactory make_constraint_factory(std::shared_ptr<const lexmint::Tokenizer> tokenizer,
                                                  std::shared_ptr<ConstraintContexts> contexts = nullptr);

}  // namespace vantro::engine::constraint
