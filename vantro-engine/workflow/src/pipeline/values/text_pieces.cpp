#include "pipeline/values/text_pieces.hpp"

#include <fmt/format.h>

namespace vantro::engine::values {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::expected<std::string, EngineError> decode(const TokenTextDecoder& decoder, std::span<const TokenId> ids,
                                               DetokenizeFailureText failure) {
  auto text = decoder.decode_token_ids(ids);
  if (!text) {
    // Earlier tokens of the window decoded before, so the failure belongs to the newest one.
    const auto token = ids.empty() ? std::string() : fmt::format("{}", ids.back());
    const auto cause = text.error().display();
    return std::unexpected(EngineError::message(
        failure == DetokenizeFailureText::Stream ? fmt::format("failed to detokenize token {}: {}", token, cause)
                                                 : fmt::format("Failed to detokenize token {}: {}", token, cause)));
  }
  return std::move(*text);
}

}  // namespace

std::expected<std::string, EngineError> TextPieces::push(const TokenTextDecoder& decoder, TokenId token, bool last,
                                                         DetokenizeFailureText failure) {
  window_.push_back(token);
  // A byte-fallback run that is not UTF-8 turns even its ASCII bytes into U+FFFD, so no byte of a
  // run is released before the run ends.
  if (!last && decoder.is_byte_token(token) && window_.size() - read_ < kMaxByteRun) return std::string();
  return release(decoder, last, failure);
}

std::expected<std::string, EngineError> TextPieces::flush(const TokenTextDecoder& decoder,
                                                          DetokenizeFailureText failure) {
  if (read_ == window_.size()) return std::string();
  return release(decoder, true, failure);
}

std::expected<std::string, EngineError> TextPieces::release(const TokenTextDecoder& decoder, bool force,
                                                            DetokenizeFailureText failure) {
  const std::span<const TokenId> ids(window_);
  VANTRO_TRY_ASSIGN(const auto before, decode(decoder, ids.first(read_), failure));
  VANTRO_TRY_ASSIGN(auto after, decode(decoder, ids, failure));
  const bool incomplete = after.size() <= before.size() || after.ends_with(kReplacement);
  if (incomplete && !force && window_.size() - read_ < kMaxHeld) return std::string();
  std::string piece = after.size() > before.size() ? after.substr(before.size()) : std::string();
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(read_));
  read_ = window_.size();
  return piece;
}

std::expected<std::vector<std::string>, EngineError> text_pieces(const TokenTextDecoder& decoder,
                                                                 std::span<const TokenId> ids) {
  TextPieces pieces;
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    VANTRO_TRY_ASSIGN(auto piece, pieces.push(decoder, ids[i], i + 1 == ids.size()));
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace vantro::engine::values
