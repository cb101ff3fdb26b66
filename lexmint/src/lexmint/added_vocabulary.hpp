// Tokens registered on top of the model's vocabulary, recognised in the input before any other
// stage touches it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lexmint/added_token.hpp"
#include "lexmint/error.hpp"
#include "lexmint/normalizer.hpp"
#include "lexmint/pre_tokenized_string.hpp"
#include "lexmint/types.hpp"

namespace lexmint {

struct AddedTokenWithId {
  TokenId id;
  AddedToken token;
};

// Multi-pattern byte matcher: leftmost-longest, non-overlapping, exact bytes; among identical
// patterns the earlier one wins.
class TokenMatcher {
 public:
  struct Match {
    std::size_t pattern;
    std::size_t start;
    std::size_t end;
  };
  TokenMatcher() = default;
  TokenMatcher(const std::vector<std::string>& patterns, std::vector<TokenId> ids);

  const std::vector<TokenId>& ids() const { return ids_; }
  std::vector<Match> find_all(std::string_view text) const;

 private:
  struct Node {
    std::vector<std::pair<unsigned char, std::uint32_t>> children;  // sorted by byte
    std::int64_t pattern = -1;
  };
  std::uint32_t child(std::uint32_t node, unsigned char b) const;
  std::vector<Node> nodes_{Node{}};
  std::vector<TokenId> ids_;
};

// What the added vocabulary asks of the model.
struct ModelVocab {
  std::function<std::optional<TokenId>(const std::string&)> token_to_id;
  std::size_t vocab_size = 0;
};

class AddedVocabulary {
 public:
  AddedVocabulary() = default;

  // Registers `tokens`; returns how many were taken. Fails, changing nothing, when a normalized
  // token's content normalizes to the empty text or a new id would not fit in 32 bits.
  Result<std::size_t> add_tokens(const std::vector<AddedToken>& tokens, const ModelVocab& model,
                                 const NormalizerWrapper* normalizer);

  std::optional<TokenId> token_to_id(const std::string& content, const ModelVocab& model) const;
  std::optional<TokenId> added_token_id(const std::string& content) const;
  std::optional<std::string> added_token_content(TokenId id) const;
  bool is_special(std::string_view content) const;

  std::size_t len() const { return content_to_id_.size(); }
  const std::unordered_map<std::string, TokenId>& content_to_id() const { return content_to_id_; }
  const std::unordered_map<TokenId, AddedToken>& id_to_added() const { return id_to_added_; }
  const std::vector<AddedToken>& special_tokens() const { return special_list_; }
  const std::vector<AddedToken>& ordinary_tokens() const { return ordinary_tokens_; }

  // The input as pieces, with the added-token pieces already carrying their token; the other
  // pieces are normalized (a normalizer failure leaves the piece as the normalizer left it).
  // Fails only with the internal error "AddedVocabulary bad split".
  Result<PreTokenizedString> split_and_normalize(const NormalizerWrapper* normalizer, std::string_view text) const;

  // A range of a text, with the id of the added token it holds, if any.
  struct TextRange {
    std::size_t start, end;
    std::optional<TokenId> id;
  };
  // The ranges split_and_normalize cuts `text` into when there is no normalizer (empty ones left
  // out), without building the pieces.
  Result<std::vector<TextRange>> split_unnormalized(std::string_view text) const;

  // Cuts one piece at the matches of the raw (normalized = false) or normalized matcher.
  Result<std::vector<PreTokenizedString::Split>> split_on_added_tokens(NormalizedString piece, bool normalized_side) const;

 private:
  Result<void> refresh_matchers(const NormalizerWrapper* normalizer);
  // `text` cut at the matches of one matcher: the ranges cover the text in order (one empty range
  // for an empty text).
  Result<std::vector<TextRange>> added_token_ranges(std::string_view text, bool normalized_side) const;

  std::vector<AddedToken> ordinary_tokens_;
  std::vector<AddedToken> special_list_;
  std::unordered_map<std::string, TokenId> content_to_id_;
  std::unordered_map<TokenId, AddedToken> id_to_added_;
  std::unordered_set<std::string> special_contents_;
  TokenMatcher raw_matcher_;
  TokenMatcher normalized_matcher_;
};

}  // namespace lexmint
