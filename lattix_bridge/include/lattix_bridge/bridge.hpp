// A model's tokenizer as a token environment: every token's byte string, the trie over them, and
// tokenization by the real tokenizer (the trie only for invalid UTF-8 pieces).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lattix/tok_env.hpp"
#include "lattix/token_trie.hpp"
#include "lexmint/tokenizer.hpp"
#include "vantro/base/kind_error.hpp"

namespace lattix_bridge {

enum class BridgeErrorKind : std::uint8_t {
  UnknownDecoder,     // "can't determine decoder type: {}"
  InvalidTokenName,   // a byte-fallback name "<0x.." that is not exactly "<0xHH>"
  Tokenizer,          // the tokenizer refused something (a Replace pattern, a text to encode)
  EosOutOfRange,      // "EOS token ID {} is out of range (vocab_size={})"
  VocabTooSmall,      // "vocab size too small; {} vs {}"
  Trie,               // the trie refused the vocabulary
  OutOfMemory,
};

using BridgeError = vantro::base::KindError<BridgeErrorKind>;

template <class T>
using Result = std::expected<T, BridgeError>;

class BridgeTokenizer {
 public:
  static Result<BridgeTokenizer> from_tokenizer(lexmint::Tokenizer tokenizer);
  Result<void> set_eos_token(lattix::TokenId id);
  // Consumes the bridge; `n_vocab` (the model's vocabulary size) adds placeholder special tokens
  // "<[id]>" up to it.
  static Result<lattix::TokEnvHandle> into_trie_env(BridgeTokenizer bridge, std::optional<std::uint32_t> n_vocab);

  const std::vector<lattix::Bytes>& token_bytes() const { return token_bytes_; }
  const lattix::TrieInfo& info() const { return info_; }
  const lexmint::Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  explicit BridgeTokenizer(lexmint::Tokenizer t) : tokenizer_(std::move(t)) {}
  lexmint::Tokenizer tokenizer_;
  std::vector<lattix::Bytes> token_bytes_;
  lattix::TrieInfo info_;
};

// The environment's `tokenize_bytes`, except that a bridge environment whose tokenizer refuses the
// text reports "tokenizer error: {}" (the infallible operations fall back to the trie instead).
Result<std::vector<lattix::TokenId>> try_tokenize_bytes(const lattix::TokEnv& env, lattix::BytesView bytes);

// The character-to-byte map of byte-level token names, in byte order.
const std::vector<char32_t>& byte_level_chars();

}  // namespace lattix_bridge
