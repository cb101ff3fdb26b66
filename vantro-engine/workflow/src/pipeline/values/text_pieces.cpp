#include "pipeline/values/text_pieces.hpp"

#include <fmt/format.h>

#include "vantro/base/utf8.hpp"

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
    // run is released before the run ends. A token that decoding skips (a special token) does not
    // end it: one that decodes to nothing even twice over (a blank alone may be stripped).
    if (const auto byte = decoder.byte_value(token)) {
      if (!in_byte_run_) run_ = ByteRun{.from = window_.size() - 1};
      in_byte_run_ = true;
      add_run_byte(*byte);
      return std::string();
    }
    if (in_byte_run_) {
      const TokenId twice[] = {token, token};
      VANTRO_TRY_ASSIGN(const auto alone, decode(decoder, twice, failure));
      if (alone.empty()) return std::string();
    }
  }
  in_byte_run_ = false;
  return release(decoder, last, failure);
}

void TextPieces::add_run_byte(unsigned char byte) {
  ++run_.bytes;
  if (run_.broken) return;
  run_.partial.push_back(static_cast<char>(byte));
  const auto scan = utf8::scan_char(run_.partial);
  if (scan.valid < run_.partial.size()) {
    run_.broken = true;
  } else if (scan.complete) {
    run_.partial.clear();
  }
}

std::expected<std::string, EngineError> TextPieces::flush(const TokenTextDecoder& decoder,
                                                          DetokenizeFailureText failure) {
  if (read_ == window_.size()) return std::string();
  in_byte_run_ = false;
  return release(decoder, true, failure);
}

std::expected<std::string, EngineError> TextPieces::held(const TokenTextDecoder& decoder,
                                                         DetokenizeFailureText failure) {
  if (read_ == window_.size()) return std::string();
  if (!in_byte_run_) return held_through(decoder, window_.size(), failure);
  return held_in_run(decoder, failure);
}

std::expected<std::string, EngineError> TextPieces::held_in_run(const TokenTextDecoder& decoder,
                                                                DetokenizeFailureText failure) {
  auto& run = run_;
  const std::size_t n = window_.size();
  if (!run.read) {
    VANTRO_TRY_ASSIGN(run.before, held_through(decoder, run.from, failure));
    run.mark = run.mark_from = run.from;
    run.mark_text = run.before;
    run.read = true;
  }
  if (run.broken || !run.partial.empty()) {
    std::string text = run.before;
    text.reserve(text.size() + run.bytes * kReplacement.size());
    for (std::size_t i = 0; i < run.bytes; ++i) text += kReplacement;
    return text;
  }
  if (run.mark == n) return run.mark_text;
  std::string text;
  if (run.mark == run.from) {
    // The run's first characters, read with everything before them.
    VANTRO_TRY_ASSIGN(text, held_through(decoder, n, failure));
  } else {
    // A run that is UTF-8 reads as its bytes: the characters since the mark read as they do after
    // the ones completed just before it, when those read alone as they do in the run.
    const std::span<const TokenId> ids(window_);
    VANTRO_TRY_ASSIGN(const auto head, decode(decoder, ids.subspan(run.mark_from, run.mark - run.mark_from), failure));
    VANTRO_TRY_ASSIGN(const auto both, decode(decoder, ids.subspan(run.mark_from), failure));
    if (!head.empty() && run.mark_text.ends_with(head) && both.starts_with(head)) {
      text = run.mark_text + both.substr(head.size());
    } else {
      VANTRO_TRY_ASSIGN(text, held_through(decoder, n, failure));
    }
  }
  // The characters just completed start the next head when they read alone as they do here; if
  // not (a blank a Strip step takes, a special token), they join the characters before them.
  if (text.size() > run.mark_text.size()) {
    VANTRO_TRY_ASSIGN(const auto alone, decode(decoder, std::span<const TokenId>(window_).subspan(run.mark), failure));
    if (std::string_view(text).substr(run.mark_text.size()) == alone) run.mark_from = run.mark;
  }
  run.mark = n;
  run.mark_text = text;
  return text;
}

std::expected<std::string, EngineError> TextPieces::held_through(const TokenTextDecoder& decoder, std::size_t end,
                                                                 DetokenizeFailureText failure) const {
  VANTRO_TRY_ASSIGN(const auto text, decode_window(decoder, end, failure));
  const std::size_t start = text.context + sent_;
  return text.all.size() > start ? text.all.substr(start) : std::string();
}

std::expected<TextPieces::WindowText, EngineError> TextPieces::decode_window(const TokenTextDecoder& decoder,
                                                                            std::size_t end,
                                                                            DetokenizeFailureText failure) const {
  const std::span<const TokenId> ids(window_);
  VANTRO_TRY_ASSIGN(const auto before, decode(decoder, ids.first(read_), failure));
  VANTRO_TRY_ASSIGN(auto after, decode(decoder, ids.first(end), failure));
  return WindowText{std::move(after), before.size()};
}

std::expected<std::string, EngineError> TextPieces::release(const TokenTextDecoder& decoder, bool last,
                                                            DetokenizeFailureText failure) {
  VANTRO_TRY_ASSIGN(const auto text, decode_window(decoder, window_.size(), failure));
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
