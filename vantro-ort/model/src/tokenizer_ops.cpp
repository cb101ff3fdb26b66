/*
 * Exposes lexmint's text encoding, prompt encoding and token decoding with OrtError failures. Each
 * wrapper forwards its arguments and passes the lexmint Result through to_ort. to_ort moves a
 * success value out, or turns a failure into OrtError::tokenizer carrying only the lexmint error's
 * message.
 */
#include "vantro/ort/tokenizer_ops.hpp"

namespace vantro::ort {
namespace {

template <typename T>
std::expected<T, OrtError> to_ort(lexmint::Result<T>&& r) {
  // The lexmint error's message is moved into the OrtError, so nothing else of that error
  // survives.
  if (!r) return std::unexpected(OrtError::tokenizer(std::move(r.error().message)));
  return std::move(*r);
}

}  // namespace

std::expected<std::vector<std::uint32_t>, OrtError> encode_text(const lexmint::Tokenizer& tokenizer,
                                                                std::string_view text, bool with_special_tokens) {
  return to_ort(lexmint::encode_text(tokenizer, text, with_special_tokens));
}

std::expected<std::vector<std::uint32_t>, OrtError> encode_prompt(const lexmint::Tokenizer& tokenizer,
                                                                  std::string_view text) {
  return to_ort(lexmint::encode_prompt(tokenizer, text));
}

std::expected<std::string, OrtError> decode_token_ids(const lexmint::Tokenizer& tokenizer,
                                                      std::span<const std::uint32_t> ids) {
  return to_ort(lexmint::decode_token_ids(tokenizer, ids));
}

}  // namespace vantro::ort
