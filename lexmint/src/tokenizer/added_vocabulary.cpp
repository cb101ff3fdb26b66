/*
 * Keeps the tokens added on top of a model: their content-to-id and id-to-token maps, the list of
 * special tokens, and two byte tries that locate added tokens in text. `add_tokens` assigns ids on
 * a copy and rebuilds both tries before committing, so a failure leaves the vocabulary unchanged.
 * Tokens that are not normalized go into the raw trie, and normalized ones go into the other trie
 * after passing through the normalizer. Splitting first cuts the original text on raw matches,
 * then normalizes the remaining pieces and cuts them on normalized matches. `single_word`,
 * `lstrip` and `rstrip` adjust each match.
 */
#include "lexmint/added_vocabulary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "vantro/base/display.hpp"
#include "vantro/base/try.hpp"

namespace lexmint {

// ---- TokenMatcher ----

TokenMatcher::TokenMatcher(const std::vector<std::string>& patterns, std::vector<TokenId> ids)
    : ids_(std::move(ids)) {
  // Each pattern is inserted byte by byte, and a new node is added for each byte that has no child
  // yet.
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    if (patterns[i].empty()) continue;  // never matched: it would match everywhere
    std::uint32_t node = 0;
    for (unsigned char b : patterns[i]) {
      std::uint32_t next = child(node, b);
      if (next == 0) {
        next = static_cast<std::uint32_t>(nodes_.size());
        nodes_.push_back(Node{});
        auto& kids = nodes_[node].children;
        // Children are kept sorted by byte so that `child` can find them with a binary search.
        auto at = std::lower_bound(kids.begin(), kids.end(), b,
                                   [](const auto& kid, unsigned char v) { return kid.first < v; });
        kids.insert(at, {b, next});
      }
      node = next;
    }
    // When two patterns have equal bytes, the first index is kept. For example, patterns `{"ab",
    // "ab"}` map that node to pattern 0.
    if (nodes_[node].pattern < 0) nodes_[node].pattern = static_cast<std::int64_t>(i);
  }
}

// Node 0 is the root and is never anyone's child, so returning 0 means that no child exists.
std::uint32_t TokenMatcher::child(std::uint32_t node, unsigned char b) const {
  const auto& kids = nodes_[node].children;
  auto at = std::lower_bound(kids.begin(), kids.end(), b, [](const auto& kid, unsigned char v) { return kid.first < v; });
  return at != kids.end() && at->first == b ? at->second : 0;
}

// The search is leftmost-longest and never overlaps. From `pos`, each start is tried in turn,
// walking the trie while remembering the longest pattern that ends there. The first start with a
// match wins, and the search resumes at its end. For patterns "a" and "ab" in "xab", start 0
// fails, start 1 reaches "a" and then "ab", and the result is (1, 3).
std::vector<TokenMatcher::Match> TokenMatcher::find_all(std::string_view text) const {
  std::vector<Match> out;
  if (nodes_[0].children.empty()) return out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool found = false;
    for (std::size_t s = pos; s < text.size() && !found; ++s) {
      std::uint32_t node = 0;
      std::int64_t best = -1;
      std::size_t best_end = 0;
      for (std::size_t i = s; i < text.size(); ++i) {
        node = child(node, static_cast<unsigned char>(text[i]));
        if (node == 0) break;
        if (nodes_[node].pattern >= 0) {
          best = nodes_[node].pattern;
          best_end = i + 1;
        }
      }
      if (best >= 0) {
        out.push_back({static_cast<std::size_t>(best), s, best_end});
        pos = best_end;
        found = true;
      }
    }
    // If no start from `pos` onward matches, none can match later either, so the search stops.
    if (!found) break;
  }
  return out;
}

// ---- AddedVocabulary ----

namespace {

// ends-with-word: "\w$"
bool ends_with_word(std::string_view t) {
  if (t.empty()) return false;
  // The index steps back to the first byte of the last character before that character is decoded.
  std::size_t i = t.size() - 1;
  while (i > 0 && !unicode::is_char_boundary(t, i)) --i;
  std::size_t len = 0;
  return unicode::is_word_char(unicode::decode(t, i, len));
}

// starts-with-word: "^\w"
bool starts_with_word(std::string_view t) {
  if (t.empty()) return false;
  std::size_t len = 0;
  return unicode::is_word_char(unicode::decode(t, 0, len));
}

// Start of the run of space characters that ends `t` ("\s*$").
std::size_t trailing_space_start(std::string_view t) {
  // Whitespace characters are peeled off from the end one at a time. For "ab  " the result is 2,
  // and for text that is all spaces it is 0.
  std::size_t end = t.size();
  while (end > 0) {
    std::size_t i = end - 1;
    while (i > 0 && !unicode::is_char_boundary(t, i)) --i;
    std::size_t len = 0;
    if (!unicode::is_white_space(unicode::decode(t, i, len))) break;
    end = i;
  }
  return end;
}

// Length of the run of space characters that begins `t` ("^\s*").
std::size_t leading_space_len(std::string_view t) {
  // For example, "  x" gives 2 and "x" gives 0.
  std::size_t i = 0;
  while (i < t.size()) {
    std::size_t len = 0;
    if (!unicode::is_white_space(unicode::decode(t, i, len))) break;
    i += len;
  }
  return i;
}

}  // namespace

std::optional<TokenId> AddedVocabulary::added_token_id(const std::string& content) const {
  auto it = content_to_id_.find(content);
  if (it == content_to_id_.end()) return std::nullopt;
  return it->second;
}

std::optional<TokenId> AddedVocabulary::token_to_id(const std::string& content, const ModelVocab& model) const {
  // Added tokens take precedence over the model. The model is consulted only when it provides a
  // lookup function.
  if (auto id = added_token_id(content)) return id;
  return model.token_to_id ? model.token_to_id(content) : std::nullopt;
}

std::optional<std::string> AddedVocabulary::added_token_content(TokenId id) const {
  auto it = id_to_added_.find(id);
  if (it == id_to_added_.end()) return std::nullopt;
  return it->second.content;
}

bool AddedVocabulary::is_special(std::string_view content) const {
  // A temporary `std::string` is built for the lookup in `special_contents_`.
  return special_contents_.contains(std::string(content));
}

Result<std::size_t> AddedVocabulary::add_tokens(const std::vector<AddedToken>& tokens, const ModelVocab& model,
                                                const NormalizerWrapper* normalizer) {
  constexpr std::uint64_t kMaxId = std::numeric_limits<TokenId>::max();
  // All changes are made on `next`, and `*this` is replaced only after the matchers have been
  // rebuilt successfully.
  AddedVocabulary next = *this;  // committed only when everything succeeds
  for (const AddedToken& t : tokens) {
    // Special tokens are recorded once per content. Empty content is never recorded as special.
    if (t.special && !t.content.empty() && !next.special_contents_.contains(t.content)) {
      next.special_list_.push_back(t);
      next.special_contents_.insert(t.content);
    }
  }
  std::size_t ignored = 0;
  std::optional<std::uint64_t> max_id;
  // The highest id already used by added tokens. It stays empty when there are none.
  for (const auto& [content, cid] : next.content_to_id_) max_id = std::max<std::uint64_t>(max_id.value_or(0), cid);
  for (const AddedToken& t : tokens) {
    // An equal token can only sit under the id of its content.
    bool known = false;
    // A token counts as known only when an equal token is already held under the id of its
    // content. If the same content comes with different flags, the token is stored again.
    if (auto cid = next.content_to_id_.find(t.content); cid != next.content_to_id_.end()) {
      auto held = next.id_to_added_.find(cid->second);
      known = held != next.id_to_added_.end() && held->second == t;
    }
    if (t.content.empty() || known) {
      ++ignored;
      continue;
    }
    TokenId id;
    // Content that already has an id, in the added map or in the model, keeps that id.
    if (auto existing = next.token_to_id(t.content, model)) {
      id = *existing;
    } else {
      const std::uint64_t size = model.vocab_size;
      std::uint64_t new_id;
      if (!max_id) {
        new_id = size;
      } else {
        // For example, with a vocabulary size of 100, a maximum of 5 gives 100, and a maximum of
        // 120 gives 121. With a size of 0 the new id is always the maximum plus 1.
        new_id = (*max_id < size && size != 0) ? size : *max_id + 1;
      }
      // The new id must fit in `TokenId`. Otherwise the whole call fails, and nothing is
      // committed.
      if (new_id > kMaxId) {
        return make_error(ErrorKind::AddedVocabulary,
                          fmt::format("Cannot add token {}: its id {} would not fit in 32 bits; the vocabulary is "
                                      "full, register fewer added tokens",
                                      vantro::display::quoted(t.content), new_id));
      }
      id = static_cast<TokenId>(new_id);
    }
    next.content_to_id_[t.content] = id;
    max_id = std::max<std::uint64_t>(max_id.value_or(0), id);
    next.id_to_added_[id] = t;
    if (!next.special_contents_.contains(t.content)) next.ordinary_tokens_.push_back(t);
  }
  VANTRO_TRY(next.refresh_matchers(normalizer));
  *this = std::move(next);
  // This is the number of tokens that were not ignored as empty or already known.
  return tokens.size() - ignored;
}

// Special tokens are added before ordinary ones. When two patterns have equal bytes the trie keeps
// the first index, so a special token wins a tie with an ordinary one.
Result<void> AddedVocabulary::refresh_matchers(const NormalizerWrapper* normalizer) {
  std::vector<std::string> raw_patterns, norm_patterns;
  std::vector<TokenId> raw_ids, norm_ids;
  auto add = [&](const AddedToken& t) -> Result<void> {
    auto id = added_token_id(t.content);
    if (!id) return make_error(ErrorKind::AddedVocabulary, "Missing additional token");
    if (!t.normalized) {
      raw_patterns.push_back(t.content);
      raw_ids.push_back(*id);
      return {};
    }
    auto n = NormalizedString::from_str(t.content);
    if (normalizer != nullptr) {
      VANTRO_TRY(normalizer->normalize(n));
    }
    // An empty pattern is skipped by the matcher and could never be found, so it is refused here
    // instead.
    if (n.is_empty()) {
      return make_error(ErrorKind::AddedVocabulary,
                        fmt::format("Added token {} normalizes to an empty text and could never be matched; register "
                                    "it with `normalized` false or drop it",
                                    vantro::display::quoted(t.content)));
    }
    norm_patterns.push_back(n.get());
    norm_ids.push_back(*id);
    return {};
  };
  for (const auto& t : special_list_) {
    VANTRO_TRY(add(t));
  }
  for (const auto& t : ordinary_tokens_) {
    VANTRO_TRY(add(t));
  }
  raw_matcher_ = TokenMatcher(raw_patterns, std::move(raw_ids));
  normalized_matcher_ = TokenMatcher(norm_patterns, std::move(norm_ids));
  return {};
}

Result<std::vector<AddedVocabulary::TextRange>> AddedVocabulary::added_token_ranges(std::string_view t,
                                                                                    bool normalized_side) const {
  const TokenMatcher& matcher = normalized_side ? normalized_matcher_ : raw_matcher_;
  const std::size_t n = t.size();
  std::vector<TextRange> ranges;
  // Empty text yields one empty, unmatched range, so callers always receive at least one range.
  if (n == 0) {
    ranges.push_back({0, 0, std::nullopt});
    return ranges;
  }
  std::size_t prev_end = 0;
  for (const auto& m : matcher.find_all(t)) {
    // A pattern index without an id, or an id without a stored token, is reported as a bad split.
    if (m.pattern >= matcher.ids().size()) return make_error(ErrorKind::AddedVocabulary, "AddedVocabulary bad split");
    const TokenId id = matcher.ids()[m.pattern];
    auto it = id_to_added_.find(id);
    if (it == id_to_added_.end()) return make_error(ErrorKind::AddedVocabulary, "AddedVocabulary bad split");
    const AddedToken& token = it->second;
    std::size_t start = m.start, stop = m.end;
    // A single-word token is dropped when a word character touches it on either side. For example,
    // "<t>" inside "a<t>" is skipped, and its bytes fall into the following gap.
    if (token.single_word) {
      if ((start > 0 && ends_with_word(t.substr(0, start))) || (stop < n && starts_with_word(t.substr(stop)))) {
        continue;
      }
    }
    // The start moves left over preceding whitespace, but never before the end of the previous
    // range, so ranges cannot overlap.
    if (token.lstrip) start = std::max(prev_end, trailing_space_start(t.substr(0, start)));
    if (token.rstrip) stop += leading_space_len(t.substr(stop));
    if (prev_end < start) ranges.push_back({prev_end, start, std::nullopt});
    ranges.push_back({start, stop, id});
    prev_end = stop;
  }
  // Any text after the last match becomes a final unmatched range.
  if (prev_end != n) ranges.push_back({prev_end, n, std::nullopt});
  return ranges;
}

// Raw matches are kept as they stand. Each gap is then searched with the normalized matcher
// without normalizing it, and the inner offsets are shifted by the gap's start.
Result<std::vector<AddedVocabulary::TextRange>> AddedVocabulary::split_unnormalized(std::string_view text) const {
  std::vector<TextRange> out;
  VANTRO_TRY_ASSIGN(auto raw, added_token_ranges(text, false));
  for (const TextRange& r : raw) {
    if (r.start == r.end) continue;
    if (r.id) {
      out.push_back(r);
      continue;
    }
    VANTRO_TRY_ASSIGN(auto inner, added_token_ranges(text.substr(r.start, r.end - r.start), true));
    for (const TextRange& i : inner) {
      if (i.start != i.end) out.push_back({r.start + i.start, r.start + i.end, i.id});
    }
  }
  return out;
}

Result<std::vector<PreTokenizedString::Split>> AddedVocabulary::split_on_added_tokens(NormalizedString piece,
                                                                                     bool normalized_side) const {
  const std::size_t n = piece.get().size();
  VANTRO_TRY_ASSIGN(auto ranges, added_token_ranges(piece.get(), normalized_side));
  std::vector<PreTokenizedString::Split> out;
  // When nothing matched and the piece maps onto its whole original, the piece is returned
  // unsliced.
  if (ranges.size() == 1 && !ranges[0].id && ranges[0].end == n &&
      piece.to_original_range(0, n) == Offsets{0, piece.len_original()}) {
    out.push_back({std::move(piece), std::nullopt});  // no match: the slice would equal the piece
    return out;
  }
  out.reserve(ranges.size());
  for (const TextRange& r : ranges) {
    auto slice = piece.slice(r.start, r.end);
    if (!slice) return make_error(ErrorKind::AddedVocabulary, "AddedVocabulary bad split");
    if (r.id) {
      // The token's offsets are relative to the slice, running from 0 to its length.
      std::vector<Token> tokens{Token{*r.id, slice->get(), {0, slice->len()}}};
      out.push_back({std::move(*slice), std::move(tokens)});
    } else {
      out.push_back({std::move(*slice), std::nullopt});
    }
  }
  return out;
}

Result<PreTokenizedString> AddedVocabulary::split_and_normalize(const NormalizerWrapper* normalizer,
                                                                std::string_view text) const {
  auto p = PreTokenizedString::from_str(text);
  // The first pass cuts the raw text on non-normalized tokens. The second pass normalizes each
  // piece and cuts it on normalized tokens.
  VANTRO_TRY(p.split([this](std::size_t, NormalizedString piece) -> Result<std::vector<PreTokenizedString::Split>> {
    return split_on_added_tokens(std::move(piece), false);
  }));
  VANTRO_TRY(p.split(
      [this, normalizer](std::size_t, NormalizedString piece) -> Result<std::vector<PreTokenizedString::Split>> {
        if (normalizer != nullptr) (void)normalizer->normalize(piece);  // a failure keeps the piece as it is
        return split_on_added_tokens(std::move(piece), true);
      }));
  return p;
}

}  // namespace lexmint
