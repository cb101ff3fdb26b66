// Building a request's processor chain, and the constrained-decoding mask with its plain JSON
// constraint. Grammar constraints come from a factory supplied by the constraint engine.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/engine/decode/generate_options.hpp"
#include "vantro/engine/decode/json_scan.hpp"
#include "vantro/engine/decode/logits_processor.hpp"
#include "vantro/engine/decode/sampling_rng.hpp"

namespace vantro::engine::decode {

// Each token id decoded on its own; an absent entry is a token that failed to decode.
using DecodedTokens = std::vector<std::optional<std::string>>;

// What the chain needs of a tokenizer.
class TokenTextSource {
 public:
  virtual ~TokenTextSource() = default;
  // 1 + the largest id of the vocabulary including added tokens (1 when it is empty).
  virtual std::size_t vocab_size() const = 0;
  // The token decoded on its own with special tokens skipped; none when decoding fails.
  virtual std::optional<std::string> decode_token(TokenId id) const = 0;
};

// Decodes every id below the source's vocabulary size once.
DecodedTokens build_decoded_tokens(const TokenTextSource& source);

// Grammar kinds handed to a constraint factory: 0 JSON schema, 1 regex, 2 Lark.
enum class GrammarKind : std::uint8_t { JsonSchema = 0, Regex = 1, Lark = 2 };

// Builds the grammar constraint of a request (the constraint engine's matcher).
using ConstraintFactory = std::function<std::expected<std::unique_ptr<TokenConstraint>, DecodeError>(
    GrammarKind kind, std::string_view grammar, const DecodedTokens& decoded,
    std::optional<TokenId> fallback_eos_token_id)>;

// Allows a token when the generated text followed by its text can still grow into one JSON
// value, and an end-of-sequence token only once the text is a complete value. The scan of the
// generated text is kept between steps, so a step costs time in the candidates' text only.
class JsonCompletionConstraint final : public TokenConstraint {
 public:
  std::expected<std::vector<bool>, ProcessorFailure> allowed_tokens(const SamplingContext& context,
                                                                     std::span<const Candidate> candidates) override;
  std::string_view name() const override { return "json_constraint"; }

 private:
  // Brings the saved scan up to `text`; false when `text` is not a JSON prefix.
  bool scan_to(std::string_view text);

  std::mutex lock_;
  std::string scanned_text_;
  JsonScanState scanned_;
  bool scanned_ok_ = true;
};

// Masks every token the constraint does not allow. A constraint failure, or a step at which the
// constraint allows no token at all, fails the request rather than emitting a forbidden token.
class GrammarMask final : public LogitsProcessor {
 public:
  GrammarMask(std::shared_ptr<const DecodedTokens> decoded, std::vector<TokenId> eos_token_ids,
              std::unique_ptr<TokenConstraint> constraint);
  Applied apply(std::span<float> logits, const SamplingContext& context) const override;
  std::string_view name() const override { return constraint_->name(); }

 private:
  std::shared_ptr<const DecodedTokens> decoded_;
  std::vector<TokenId> eos_token_ids_;
  std::unique_ptr<TokenConstraint> constraint_;
};

struct ChainInputs {
  // Needed only for a constrained request.
  const TokenTextSource* tokens = nullptr;
  // Needed only for the grammar kinds of constraint.
  ConstraintFactory constraint_factory;
  // Seeds the XTC generator of a request without a seed.
  EntropySource entropy = os_entropy;
};

// The request's ordered processor list: penalties, stop sequences, the constraint mask, then,
// when the request samples, temperature, truncation, mirostat and XTC.
std::expected<ProcessorList, DecodeError> build_logits_processors(const GenerateOptions& options,
                                                                  const ChainInputs& inputs = {});

}  // namespace vantro::engine::decode
