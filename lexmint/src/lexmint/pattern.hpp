// Patterns that cut or rewrite text by a search, and the split behaviours.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lexmint/error.hpp"
#include "lexmint/regex.hpp"
#include "lexmint/types.hpp"

namespace lexmint {

enum class SplitDelimiterBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

// (range, is_match); a list that covers the searched text in order.
using MatchList = std::vector<std::pair<Offsets, bool>>;

// The fixed word pattern "\w+|[^\w\s]+" of the linear engine.
struct WordRunsPattern {};

class Pattern {
 public:
  using CharPredicate = bool (*)(char32_t);

  static Pattern character(char32_t c) { return Pattern(Kind{c}); }
  static Pattern predicate(CharPredicate p) { return Pattern(Kind{p}); }
  static Pattern word_runs() { return Pattern(Kind{WordRunsPattern{}}); }
  // The regex must outlive the pattern.
  static Pattern regex(const SysRegex& re) { return Pattern(Kind{&re}); }
  // Flips every is_match flag of the list.
  Pattern inverted() const {
    Pattern p = *this;
    p.inverted_ = !inverted_;
    return p;
  }

  Result<MatchList> find_matches(std::string_view text) const;

 private:
  using Kind = std::variant<char32_t, CharPredicate, WordRunsPattern, const SysRegex*>;
  explicit Pattern(Kind kind) : kind_(kind) {}
  Kind kind_;
  bool inverted_ = false;
};

// Covering list from successive regex matches.
MatchList matches_to_list(std::string_view text, const std::vector<Offsets>& matches);

// Resolves a match list into (range, remove) entries under a behaviour.
std::vector<std::pair<Offsets, bool>> resolve_split(const MatchList& matches, SplitDelimiterBehavior behavior);

}  // namespace lexmint
