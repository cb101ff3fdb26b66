// The one interface through which constrained decoding sees a tokenizer, and its trie-only form.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "lattix/token_trie.hpp"

namespace lattix {

class TokEnv {
 public:
  virtual ~TokEnv() = default;
  virtual const TokenTrie& trie() const = 0;
  virtual std::vector<TokenId> tokenize_bytes(BytesView bytes) const = 0;
  // Token ids and the count of leading tokens that end with the last explicit (or special) one.
  virtual std::pair<std::vector<TokenId>, std::size_t> tokenize_bytes_marker(BytesView bytes) const;
  virtual std::vector<TokenId> tokenize_text(std::string_view text) const = 0;
  virtual std::vector<TokenId> tokenize_text_special(std::string_view text) const = 0;
  virtual std::vector<TokenId> tokenize_bytes_special(BytesView bytes) const = 0;
  virtual TokenId eos_token() const = 0;
  virtual bool canonical_tokenization() const = 0;
};

using TokEnvHandle = std::shared_ptr<const TokEnv>;

// The marker algorithm shared by every environment: plain runs go through `env.tokenize_bytes`.
std::pair<std::vector<TokenId>, std::size_t> tokenize_bytes_marker(const TokEnv& env, BytesView bytes);

// Every tokenize operation is the trie's greedy tokenization.
class TrieTokEnv final : public TokEnv {
 public:
  TrieTokEnv(TokenTrie trie, bool canonical) : trie_(std::move(trie)), canonical_(canonical) {}
  const TokenTrie& trie() const override { return trie_; }
  std::vector<TokenId> tokenize_bytes(BytesView bytes) const override { return trie_.greedy_tokenize(bytes); }
  std::vector<TokenId> tokenize_text(std::string_view text) const override { return trie_.greedy_tokenize(text); }
  std::vector<TokenId> tokenize_text_special(std::string_view text) const override { return trie_.greedy_tokenize(text); }
  std::vector<TokenId> tokenize_bytes_special(BytesView bytes) const override { return trie_.greedy_tokenize(bytes); }
  TokenId eos_token() const override { return trie_.info().eos_id; }
  bool canonical_tokenization() const override { return canonical_; }

 private:
  TokenTrie trie_;
  bool canonical_;
};

// 256 single-byte tokens and six special tokens (<|tool|>, <|/tool|>, <|user|>, <|system|>,
// <|assistant|>, <|end|> = EOS 261).
Result<TrieTokEnv> default_trie_tokenizer();
Result<TokEnvHandle> default_trie_tok_env();

}  // namespace lattix
