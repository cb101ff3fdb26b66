// The text each generated token adds to the decoded text so far. A token decoded alone loses what
// depends on its neighbours (a Metaspace decoder drops the first token's leading space; the bytes
// of one character split over several tokens decode to U+FFFD each), so each piece is the
// difference between a short window of recent tokens decoded with and without the new token.
// Only text that later tokens cannot change is released: the pieces join to the decode of all the
// tokens, and each piece is whole characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lexmint/tokenizer.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/ort/session.hpp"

namespace vantro::engine::values {

// The tokenizer as the token policy uses it: one id list to text, special tokens skipped.
class TokenTextDecoder {
 public:
  virtual ~TokenTextDecoder() = default;
  virtual std::expected<std::string, ort::OrtError> decode_token_ids(std::span<const TokenId> ids) const = 0;
  // The raw byte the token stands for (`<0xNN>` under a byte-fallback decoder), if it does. A run
  // of such tokens decodes as its bytes when they are UTF-8, and as one U+FFFD per byte otherwise.
  virtual std::optional<unsigned char> byte_value(TokenId) const { return std::nullopt; }
};

// A package's tokenizer as a token-text decoder.
class TokenizerTextDecoder final : public TokenTextDecoder {
 public:
  explicit TokenizerTextDecoder(const lexmint::Tokenizer& tokenizer);
  std::expected<std::string, ort::OrtError> decode_token_ids(std::span<const TokenId> ids) const override;
  std::optional<unsigned char> byte_value(TokenId id) const override;

 private:
  const lexmint::Tokenizer& tokenizer_;
  bool byte_fallback_;
};

// Whose text a window that does not decode reports: the token policy's, or the decode core's when
// it decodes a token only to stream it.
enum class DetokenizeFailureText : std::uint8_t { Policy, Stream };

class TextPieces {
 public:
  // Tokens waiting in the window, its text ending inside a character, from which on the window is
  // cut before its last tokens where no character spans the cut.
  static constexpr std::size_t kMaxHeld = 8;

  // The text `token` adds; empty while its bytes end inside a character, which a later token
  // completes. `last` releases everything held back.
  std::expected<std::string, EngineError> push(const TokenTextDecoder& decoder, TokenId token, bool last,
                                               DetokenizeFailureText failure = DetokenizeFailureText::Policy);
  // The held-back text, as the whole decode shows it.
  std::expected<std::string, EngineError> flush(const TokenTextDecoder& decoder,
                                                DetokenizeFailureText failure = DetokenizeFailureText::Policy);
  // What `flush` would release now, leaving it held. Asked after every push, it decodes no more
  // than a few tokens inside a byte run however long the run is.
  std::expected<std::string, EngineError> held(const TokenTextDecoder& decoder,
                                               DetokenizeFailureText failure = DetokenizeFailureText::Policy);

 private:
  // The window's text, and the size of its context's text at its start.
  struct WindowText {
    std::string all;
    std::size_t context = 0;
  };
  std::expected<WindowText, EngineError> decode_window(const TokenTextDecoder& decoder, std::size_t end,
                                                       DetokenizeFailureText failure) const;
  // What the window's first `end` tokens add past the released text.
  std::expected<std::string, EngineError> held_through(const TokenTextDecoder& decoder, std::size_t end,
                                                       DetokenizeFailureText failure) const;
  std::expected<std::string, EngineError> held_in_run(const TokenTextDecoder& decoder, DetokenizeFailureText failure);
  void add_run_byte(unsigned char byte);

  // The open byte run, read by `held`: its bytes so far form UTF-8 unless they end inside a
  // character (`partial`) or hold a sequence no later byte completes (`broken`). At `mark`, the
  // last character boundary `held` read, the held text was `mark_text`; the tokens from
  // `mark_from` to `mark` are the characters completed just before it.
  struct ByteRun {
    std::size_t from = 0;
    std::size_t bytes = 0;
    std::string partial;
    bool broken = false;
    bool read = false;
    std::string before;  // the held text before the run
    std::size_t mark = 0;
    std::size_t mark_from = 0;
    std::string mark_text;
  };
  std::expected<std::string, EngineError> release(const TokenTextDecoder& decoder, bool last,
                                                  DetokenizeFailureText failure);
  std::expected<void, EngineError> cut(const TokenTextDecoder& decoder, std::string_view text,
                                       DetokenizeFailureText failure);

  // The last released group of tokens (the window's context), then the tokens not yet released.
  std::vector<TokenId> window_;
  std::size_t read_ = 0;
  // Bytes of the window's text past its context's text already released.
  std::size_t sent_ = 0;
  // A byte-token run is still open: it decodes only as a whole.
  bool in_byte_run_ = false;
  ByteRun run_;
};

// The pieces of `ids` as one stream: their concatenation is the decode of all of `ids`.
std::expected<std::vector<std::string>, EngineError> text_pieces(const TokenTextDecoder& decoder,
                                                                 std::span<const TokenId> ids);

}  // namespace vantro::engine::values
