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
  if (!last) {
    // A byte-fallback run that is not UTF-8 turns even its ASCII bytes into U+FFFD, so no byte of a
    // run is released before the run ends. A token that decodes to nothing (a special token, which
    // decoding skips) does not end it.
    if (decoder.is_byte_token(token)) {
      in_byte_run_ = true;
      return std::string();
    }
    if (in_byte_run_) {
      VANTRO_TRY_ASSIGN(const auto alone, decode(decoder, std::span<const TokenId>(&window_.back(), 1), failure));
      if (alone.empty()) return std::string();
    }
  }
  in_byte_run_ = false;
  return release(decoder, last, failure);
}

std::expected<std::string, EngineError> TextPieces::flush(const TokenTextDecoder& decoder,
                                                          DetokenizeFailureText failure) {
  if (read_ == window_.size()) return std::string();
  in_byte_run_ = false;
  return release(decoder, true, failure);
}

std::expected<std::string, EngineError> TextPieces::held(const TokenTextDecoder& decoder,
                                                         DetokenizeFailureText failure) const {
  if (read_ == window_.size()) return std::string();
  VANTRO_TRY_ASSIGN(const auto text, decode_window(decoder, failure));
  const std::size_t start = text.context + sent_;
  return text.all.size() > start ? text.all.substr(start) : std::string();
}

std::expected<TextPieces::WindowText, EngineError> TextPieces::decode_window(const TokenTextDecoder& decoder,
                                                                            DetokenizeFailureText failure) const {
  const std::span<const TokenId> ids(window_);
  VANTRO_TRY_ASSIGN(const auto before, decode(decoder, ids.first(read_), failure));
  VANTRO_TRY_ASSIGN(auto after, decode(decoder, ids, failure));
  return WindowText{std::move(after), before.size()};
}

std::expected<std::string, EngineError> TextPieces::release(const TokenTextDecoder& decoder, bool last,
                                                            DetokenizeFailureText failure) {
  VANTRO_TRY_ASSIGN(const auto text, decode_window(decoder, failure));
  const std::string& after = text.all;
  // Bytes that end inside a character decode to one U+FFFD, which the token completing them turns
  // into the character; everything before it is settled.
  const bool open = !last && after.ends_with(kReplacement);
  const std::size_t start = text.context + sent_;
  const std::size_t end = after.size() - (open ? kReplacement.size() : 0);
  std::string piece = end > start ? after.substr(start, end - start) : std::string();
  if (open) {
    if (end < start) return piece;
    sent_ = end - text.context;
    if (window_.size() - read_ >= kMaxHeld) VANTRO_TRY(cut(decoder, after, failure));
  } else if (!piece.empty()) {
    // The released group is the next window's context. A group that added nothing (a special
    // token) would be no context: a Metaspace decoder would take the next token for the first.
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(read_));
    read_ = window_.size();
    sent_ = 0;
  }
  return piece;
}

std::expected<void, EngineError> TextPieces::cut(const TokenTextDecoder& decoder, std::string_view text,
                                                 DetokenizeFailureText failure) {
  // The window keeps growing while its text ends inside a character. It is cut before the last
  // few tokens where the two parts decode apart to the whole text: the bytes before the cut then
  // form no character with those after it, and the tail alone decodes as it does in the window.
  const std::span<const TokenId> ids(window_);
  const std::size_t n = ids.size();
  for (std::size_t at = n - 1; at > read_ && at + 3 >= n; --at) {
    VANTRO_TRY_ASSIGN(const auto tail, decode(decoder, ids.subspan(at), failure));
    if (!tail.ends_with(kReplacement) || !text.ends_with(tail)) continue;
    VANTRO_TRY_ASSIGN(const auto head, decode(decoder, ids.first(at), failure));
    if (head.size() + tail.size() != text.size() || !text.starts_with(head)) continue;
    window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(at));
    read_ = 0;
    sent_ = tail.size() - kReplacement.size();
    return {};
  }
  return {};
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
