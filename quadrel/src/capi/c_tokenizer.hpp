// The C tokenizer: a token environment over the caller's vocabulary whose tokenization calls back
// into the host, and the shared context that tokenizer handles hold.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "capi/capi_error.hpp"
#include "lattix/tok_env.hpp"
#include "quadrel/quadrel.h"
#include "slicer.hpp"
#include "quadrel/token_parser.hpp"

namespace quadrel::capi {

class CTokEnv final : public lattix::TokEnv {
 public:
  CTokEnv(lattix::TokenTrie trie, QdlTokenizeFn fn, const void* context, bool text_only)
      : trie_(std::move(trie)), fn_(fn), context_(context), text_only_(text_only && fn != nullptr) {}

  const lattix::TokenTrie& trie() const override { return trie_; }
  std::vector<lattix::TokenId> tokenize_bytes(lattix::BytesView bytes) const override;
  std::vector<lattix::TokenId> tokenize_text(std::string_view text) const override { return tokenize_bytes(text); }
  std::vector<lattix::TokenId> tokenize_text_special(std::string_view text) const override { return tokenize_bytes(text); }
  std::vector<lattix::TokenId> tokenize_bytes_special(lattix::BytesView bytes) const override {
    return tokenize_bytes(bytes);
  }
  lattix::TokenId eos_token() const override { return trie_.info().eos_id; }
  bool canonical_tokenization() const override { return fn_ != nullptr; }

 private:
  std::vector<lattix::TokenId> host_tokenize(lattix::BytesView bytes) const;

  lattix::TokenTrie trie_;
  QdlTokenizeFn fn_;
  const void* context_;
  bool text_only_;
};

// What every handle made from one tokenizer shares; immutable after construction.
struct TokenizerContext {
  lattix::TokEnvHandle env;
  std::shared_ptr<const ParserContext> parser_ctx;  // its bias computer is the vocabulary slicer
};

// The tokenizer described by a version-2 record (a version-1 record is copied into one first).
Result<std::shared_ptr<const TokenizerContext>> new_tokenizer_from_init(const QdlTokenizerInitV2& init);

}  // namespace quadrel::capi
