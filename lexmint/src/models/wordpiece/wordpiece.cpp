/*
 * WordPiece model: the builder sets the vocabulary, the unknown token, the continuing-subword
 * prefix and a per-word character limit, and tokenize splits one word by greedy longest match.
 * Every piece after the first carries the prefix; a word that is too long or has an unmatched
 * position becomes a single unknown token spanning it.
 */
#include "lexmint/models/wordpiece.hpp"

#include "lexmint/unicode.hpp"
#include "models/vocab_lookup.hpp"

namespace lexmint::models {

WordPieceBuilder& WordPieceBuilder::vocab(Vocab value) {
  vocab_ = std::move(value);
  return *this;
}
WordPieceBuilder& WordPieceBuilder::unk_token(std::string value) {
  unk_token_ = std::move(value);
  return *this;
}
WordPieceBuilder& WordPieceBuilder::continuing_subword_prefix(std::string value) {
  continuing_subword_prefix_ = std::move(value);
  return *this;
}
WordPieceBuilder& WordPieceBuilder::max_input_chars_per_word(std::size_t value) {
  max_input_chars_per_word_ = value;
  return *this;
}

WordPiece WordPieceBuilder::build() {
  WordPiece model;
  // The reverse map is built before vocab_ is moved out; the builder is left moved-from.
  model.vocab_r_ = invert_vocab(vocab_);
  model.vocab_ = std::move(vocab_);
  model.unk_token_ = std::move(unk_token_);
  model.continuing_subword_prefix_ = std::move(continuing_subword_prefix_);
  model.max_input_chars_per_word_ = max_input_chars_per_word_;
  return model;
}

std::optional<TokenId> WordPiece::token_to_id(std::string_view token) const { return detail::find_id(vocab_, token); }
std::optional<std::string> WordPiece::id_to_token(TokenId id) const { return detail::find_token(vocab_r_, id); }

Result<std::vector<Token>> WordPiece::unknown(std::size_t len) const {
  auto id = detail::find_id(vocab_, unk_token_);
  // Errors when unk_token itself is not in the vocabulary.
  if (!id) return make_error(ErrorKind::MissingUnkToken, "WordPiece error: Missing [UNK] token from the vocabulary");
  return std::vector<Token>{Token{*id, unk_token_, {0, len}}};
}

Result<std::vector<Token>> WordPiece::tokenize(std::string_view word) const {
  const std::size_t len = word.size();
  if (unicode::char_count(word) > max_input_chars_per_word_) return unknown(len);
  std::vector<Token> tokens;
  std::string candidate;
  // With vocab {a, ##bc} and word "abc", start 0 tries abc, ab, then a; start 1 tries ##bc and
  // matches, giving offsets {0, 1} and {1, 3} in bytes of the word without the prefix.
  for (std::size_t start = 0; start < len;) {
    std::size_t end = len;
    bool found = false;
    while (start < end) {
      candidate.clear();
      if (start > 0) candidate = continuing_subword_prefix_;
      candidate.append(word.substr(start, end - start));
      if (auto it = vocab_.find(candidate); it != vocab_.end()) {
        tokens.push_back(Token{it->second, candidate, {start, end}});
        found = true;
        break;
      }
      // Step back over the last character of word[start, end).
      do {
        --end;
      } while (end > start && vantro::utf8::is_continuation(static_cast<unsigned char>(word[end])));
    }
    // One unmatched position discards the tokens found so far and yields the unknown token
    // instead.
    if (!found) return unknown(len);
    start = end;
  }
  return tokens;
}

}  // namespace lexmint::models
