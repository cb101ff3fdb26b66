// A token environment over a vocabulary's byte strings, for the mask benchmarks; exits on failure.
#pragma once

#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "lattix/tok_env.hpp"

namespace vantro::bench {

inline lattix::TokEnvHandle trie_env(const std::vector<std::string>& words, TokenId eos) {
  lattix::TrieInfo info;
  info.vocab_size = static_cast<std::uint32_t>(words.size());
  info.eos_id = eos;
  auto trie = lattix::TokenTrie::from_words(info, words);
  if (!trie) {
    std::cerr << trie.error().display() << "\n";
    std::exit(2);
  }
  return std::make_shared<lattix::TrieTokEnv>(std::move(*trie), false);
}

}  // namespace vantro::bench
