// One input text cut into pieces, each a NormalizedString that remembers where it came from, with
// the tokens of the pieces that are already tokenized.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexmint/encoding.hpp"
#include "lexmint/error.hpp"
#include "vantro/base/try.hpp"
#include "lexmint/normalized_string.hpp"
#include "lexmint/types.hpp"

namespace lexmint {

// How offsets are reported in an Encoding.
enum class OffsetType { Byte, Char, None };

class PreTokenizedString {
 public:
  // One piece (unrelated to the Split pre-tokenizer).
  struct Split {
    NormalizedString normalized;
    std::optional<std::vector<Token>> tokens;  // absent: not tokenized yet
  };

  static PreTokenizedString from_str(std::string_view text) {
    return from_normalized(NormalizedString::from_str(text));
  }
  static PreTokenizedString from_normalized(NormalizedString n) {
    PreTokenizedString p;
    p.original_ = n.get_original();
    p.splits_.push_back(Split{std::move(n), std::nullopt});
    return p;
  }

  const std::string& original() const { return original_; }
  const std::vector<Split>& splits() const { return splits_; }
  std::vector<Split> take_splits() && { return std::move(splits_); }

  // Replaces every piece without tokens by what `split_fn(index, NormalizedString)` returns
  // (Result<std::vector<Split>>); empty pieces are dropped. On an error the pieces are gone.
  template <typename F>
  Result<void> split(F&& split_fn) {
    if (splits_.size() == 1 && !splits_[0].tokens) {
      // One piece: its pieces become the list as they are.
      Result<std::vector<Split>> pieces = split_fn(0, std::move(splits_[0].normalized));
      splits_.clear();
      VANTRO_TRY_ASSIGN(splits_, std::move(pieces));
      std::erase_if(splits_, [](const Split& piece) { return piece.normalized.is_empty(); });
      return {};
    }
    std::vector<Split> taken = std::move(splits_);
    splits_.clear();
    std::vector<Split> next;
    next.reserve(taken.size());
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (taken[i].tokens) {
        next.push_back(std::move(taken[i]));
        continue;
      }
      VANTRO_TRY_ASSIGN(auto pieces, split_fn(i, std::move(taken[i].normalized)));
      for (Split& piece : pieces) {
        if (!piece.normalized.is_empty()) next.push_back(std::move(piece));
      }
    }
    splits_ = std::move(next);
    return {};
  }

  // Gives every piece without tokens to `tokenize_fn(std::string_view)`
  // (Result<std::vector<Token>>) and stores the tokens; stops at the first error.
  template <typename F>
  Result<void> tokenize(F&& tokenize_fn) {
    for (Split& s : splits_) {
      if (s.tokens) continue;
      VANTRO_TRY_ASSIGN(auto tokens, tokenize_fn(std::string_view(s.normalized.get())));
      s.tokens = std::move(tokens);
    }
    return {};
  }

  // The tokens of all pieces as an Encoding; `word_idx`, when given, replaces the piece index.
  // Consumes the object.
  Result<Encoding> into_encoding(std::optional<std::uint32_t> word_idx, std::uint32_t type_id,
                                 OffsetType offset_type) &&;

 private:
  std::string original_;
  std::vector<Split> splits_;
};

// Helpers for the split functions: wrap plain pieces.
inline std::vector<PreTokenizedString::Split> as_splits(std::vector<NormalizedString> pieces) {
  std::vector<PreTokenizedString::Split> out;
  out.reserve(pieces.size());
  for (auto& p : pieces) out.push_back(PreTokenizedString::Split{std::move(p), std::nullopt});
  return out;
}

}  // namespace lexmint
