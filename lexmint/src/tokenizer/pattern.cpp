/*
 * Finds a pattern's matches in a text as a list of ranges, each flagged as match or not, that
 * together cover the whole text. It then groups those ranges into split pieces according to a
 * delimiter behavior. find_matches chooses between a single character, a character predicate, a
 * word-run scanner and a system regex, and flips the flags when the pattern is inverted.
 * resolve_split takes that list as its input.
 */
#include "lexmint/pattern.hpp"

#include <algorithm>

#include "lexmint/unicode.hpp"

namespace lexmint {

namespace {

template <typename Test>
MatchList char_test_list(std::string_view text, Test test) {
  MatchList out;
  // An empty text yields one empty non-match, so the list is never empty.
  if (text.empty()) {
    out.push_back({{0, 0}, false});
    return out;
  }
  std::size_t last = 0;
  for (std::size_t b = 0, k = 0; b < text.size(); b += k) {
    char32_t c = unicode::decode(text, b, k);
    if (test(c)) {
      // Each matching character is its own match, even next to another one. "a,b" searched for ','
      // gives {0,1} no, {1,2} yes, {2,3} no.
      if (last < b) out.push_back({{last, b}, false});
      out.push_back({{b, b + k}, true});
      last = b + k;
    }
  }
  if (last < text.size()) out.push_back({{last, text.size()}, false});
  return out;
}

// Matches of "\w+|[^\w\s]+", leftmost first.
std::vector<Offsets> find_word_runs(std::string_view text) {
  std::vector<Offsets> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t k = 0;
    char32_t c = unicode::decode(text, i, k);
    // Whitespace between runs is skipped. A run is either word characters or characters that are
    // neither word nor whitespace, so "ab, c" gives {0,2}, {2,3}, {4,5}.
    if (unicode::is_white_space(c) && !unicode::is_word_char(c)) {
      i += k;
      continue;
    }
    const bool word = unicode::is_word_char(c);
    std::size_t j = i + k;
    while (j < text.size()) {
      std::size_t m = 0;
      char32_t d = unicode::decode(text, j, m);
      bool dword = unicode::is_word_char(d);
      if (word ? !dword : (dword || unicode::is_white_space(d))) break;
      j += m;
    }
    out.emplace_back(i, j);
    i = j;
  }
  return out;
}

}  // namespace

MatchList matches_to_list(std::string_view text, const std::vector<Offsets>& matches) {
  MatchList out;
  if (text.empty()) {
    out.push_back({{0, 0}, false});
    return out;
  }
  out.reserve(matches.size() * 2 + 1);  // every match plus the gaps around them
  std::size_t prev = 0;
  // Matches must be sorted and must not overlap. Each gap before a match becomes a non-match.
  for (auto [s, e] : matches) {
    if (s != prev) out.push_back({{prev, s}, false});
    out.push_back({{s, e}, true});
    prev = e;
  }
  if (prev != text.size()) out.push_back({{prev, text.size()}, false});
  return out;
}

Result<MatchList> Pattern::find_matches(std::string_view text) const {
  MatchList list;
  if (auto* ch = std::get_if<char32_t>(&kind_)) {
    char32_t target = *ch;
    list = char_test_list(text, [target](char32_t c) { return c == target; });
  } else if (auto* pred = std::get_if<CharPredicate>(&kind_)) {
    list = char_test_list(text, *pred);
  } else if (std::holds_alternative<WordRunsPattern>(kind_)) {
    list = matches_to_list(text, find_word_runs(text));
  } else {
    list = matches_to_list(text, std::get<const SysRegex*>(kind_)->find_all(text));
  }
  // Inversion only flips the flags, so the ranges themselves stay the same.
  if (inverted_) {
    for (auto& entry : list) entry.second = !entry.second;
  }
  return list;
}

std::vector<std::pair<Offsets, bool>> resolve_split(const MatchList& matches, SplitDelimiterBehavior behavior) {
  std::vector<std::pair<Offsets, bool>> out;
  out.reserve(matches.size());
  switch (behavior) {
    case SplitDelimiterBehavior::Removed:
      // Removed flags every match for removal. Isolated keeps every range as its own piece.
      for (const auto& [range, is_match] : matches) out.push_back({range, is_match});
      break;
    case SplitDelimiterBehavior::Isolated:
      for (const auto& [range, is_match] : matches) out.push_back({range, false});
      break;
    case SplitDelimiterBehavior::MergedWithPrevious: {
      bool prev_match = false;
      for (const auto& [range, is_match] : matches) {
        // A match joins the piece before it unless it comes first or follows another match. "a,b"
        // split on ',' gives {0,2}, {2,3}.
        if (is_match && !prev_match && !out.empty()) {
          out.back().first.second = range.second;
        } else {
          out.push_back({range, false});
        }
        prev_match = is_match;
      }
      break;
    }
    case SplitDelimiterBehavior::MergedWithNext: {
      bool next_match = false;
      for (auto it = matches.rbegin(); it != matches.rend(); ++it) {
        const auto& [range, is_match] = *it;
        // Mirrors the previous case from the back, so a match joins the piece after it: "a,b"
        // gives {0,1}, {1,3}.
        if (is_match && !next_match && !out.empty()) {
          out.back().first.first = range.first;
        } else {
          out.push_back({range, false});
        }
        next_match = is_match;
      }
      std::reverse(out.begin(), out.end());
      break;
    }
    case SplitDelimiterBehavior::Contiguous: {
      bool prev_match = false;
      for (const auto& [range, is_match] : matches) {
        // Neighbouring ranges with the same flag merge, so ",,a" gives {0,2}, {2,3}. The first
        // range always starts a piece, and nothing is flagged for removal.
        if (is_match == prev_match && !out.empty()) {
          out.back().first.second = range.second;
        } else {
          out.push_back({range, false});
        }
        prev_match = is_match;
      }
      break;
    }
  }
  return out;
}

}  // namespace lexmint
