// Fuzz target: tokenizer.json text as the C tokenizer reads it, through the JSON reader and the
// token-table reader into a token trie.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capi/tokenizer_json.hpp"
#include "lattix/token_trie.hpp"
#include "vantro/document/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = vantro::document::parse_json(text);
  if (!doc) return 0;
  auto table = quadrel::capi::read_tokenizer_json(*doc);
  if (!table) {
    (void)table.error().display().size();
    return 0;
  }
  lattix::TrieInfo info;
  info.vocab_size = static_cast<std::uint32_t>(table->size());
  auto trie = lattix::TokenTrie::from_words(info, *table);
  if (trie) (void)trie->greedy_tokenize("hello world");
  return 0;
}
