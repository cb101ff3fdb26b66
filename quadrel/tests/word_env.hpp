// Test token environments over plain word lists.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>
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

// A word list that starts with the 256 single bytes and keeps each word once, in first-added order.
class WordList {
 public:
  WordList() {
    for (int b = 0; b < 256; ++b) add(std::string(1, static_cast<char>(b)));
  }
  void add(std::string word) {
    if (seen_.insert(word).second) words_.push_back(std::move(word));
  }
  std::size_t size() const { return words_.size(); }
  lattix::TokEnvHandle env() && { return word_env(std::move(words_)); }

 private:
  std::vector<std::string> words_;
  std::unordered_set<std::string> seen_;
};

}  // namespace quadrel::test
