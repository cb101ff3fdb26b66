/*
 * Splits byte strings at the special-token marker so that marked names and bracketed ids become
 * tokens directly. Also builds a default trie environment over all 256 single bytes plus six
 * marked special tokens.
 */
#include "lattix/tok_env.hpp"

#include "vantro/base/try.hpp"

namespace lattix {

std::pair<std::vector<TokenId>, std::size_t> TokEnv::tokenize_bytes_marker(BytesView bytes) const {
  return lattix::tokenize_bytes_marker(*this, bytes);
}

// The second result counts the output tokens up to and including the last special, named or
// referenced one. Bytes between markers go through env.tokenize_bytes.
std::pair<std::vector<TokenId>, std::size_t> tokenize_bytes_marker(const TokEnv& env, BytesView s) {
  std::vector<TokenId> out;
  std::size_t fixed = 0;
  if (s.empty()) return {out, fixed};
  const TokenTrie& trie = env.trie();
  const char marker = static_cast<char>(SPECIAL_TOKEN_MARKER);
  std::size_t p = 0;
  while (true) {
    std::size_t m = s.find(marker, p);
    if (m == BytesView::npos) m = s.size();
    if (m > p) {
      for (TokenId t : env.tokenize_bytes(s.substr(p, m - p))) {
        out.push_back(t);
        if (trie.is_special_token(t)) fixed = out.size();
      }
    }
    std::size_t q = m + 1;
    bool by_name = false;
    if (s.size() - m > 3 && s[q] == '<') {
      // At least 3 bytes follow the marker.
      const std::size_t limit = std::min(s.size(), m + 101);
      // Only a '>' within 100 bytes after the marker counts, and the name looked up runs from the
      // marker through that '>'.
      const std::size_t r = s.substr(0, limit).find('>', q);
      if (r != BytesView::npos) {
        if (auto tok = trie.token_id(s.substr(m, r + 1 - m))) {
          out.push_back(*tok);
          fixed = out.size();
          q = r + 1;
        }
      }
      // With '<' after the marker, the bracketed form is not tried. If no name matched, scanning
      // resumes just past the marker, and the marker itself is not emitted.
      by_name = true;
    }
    if (!by_name && q < s.size()) {
      if (auto ref = parse_bracketed_token_id(s.substr(q)); ref && ref->second < trie.vocab_size()) {
        out.push_back(ref->second);
        fixed = out.size();
        q += ref->first;
      }
    }
    if (q >= s.size()) return {out, fixed};
    p = q;
  }
}

Result<TrieTokEnv> default_trie_tokenizer() {
  std::vector<Bytes> words;
  words.reserve(262);
  for (int b = 0; b < 256; ++b) words.emplace_back(1, static_cast<char>(b));
  for (const char* name : {"<|tool|>", "<|/tool|>", "<|user|>", "<|system|>", "<|assistant|>", "<|end|>"})
    words.push_back(Bytes("\xFF") + name);
  TrieInfo info;
  info.vocab_size = 262;
  // Ids 256..261 are the six marked names, so eos_id 261 is the marked "<|end|>".
  info.eos_id = 261;
  VANTRO_TRY_ASSIGN(auto trie, TokenTrie::from_words(info, words));
  return TrieTokEnv(std::move(trie), true);
}

Result<TokEnvHandle> default_trie_tok_env() {
  VANTRO_TRY_ASSIGN(auto env, default_trie_tokenizer());
  return std::make_shared<const TrieTokEnv>(std::move(env));
}

}  // namespace lattix
