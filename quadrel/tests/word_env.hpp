// Test token environments over plain word lists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lattix/tok_env.hpp"
#include "lattix/token_trie.hpp"

namespace quadrel::test {

// The token environment of `words` followed by an end-of-sequence token "\xFF<eos>".
inline lattix::TokEnvHandle word_env(std::vector<std::string> words) {
  words.push_back("\xFF<eos>");
  lattix::TrieInfo info;
  info.vocab_size = static_cast<std::uint32_t>(words.size());
  info.eos_id = info.vocab_size - 1;
  return std::make_shared<const lattix::TrieTokEnv>(*lattix::TokenTrie::from_words(info, words), false);
}

}  // namespace quadrel::test
