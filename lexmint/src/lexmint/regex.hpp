// The tokenizer's backtracking regular expression: a compiled pattern with Unicode classes, a
// backtracking limit and a nesting limit. Immutable after construction; searchable from several
// threads at once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexmint/error.hpp"
#include "lexmint/types.hpp"

namespace lexmint {

class SysRegex {
 public:
  static constexpr std::uint32_t kMatchLimit = 1'000'000;
  static constexpr std::uint32_t kNestLimit = 250;

  // Compiles `pattern`. Errors: "Parsing error at position {}: {}" for syntax errors,
  // "Error compiling regex: {}" for other compile failures.
  static Result<SysRegex> create(std::string_view pattern);

  SysRegex(const SysRegex& other);  // recompiles from the pattern text
  SysRegex& operator=(const SysRegex& other);
  SysRegex(SysRegex&& other) noexcept;
  SysRegex& operator=(SysRegex&& other) noexcept;
  ~SysRegex();

  const std::string& pattern() const { return pattern_; }

  // Successive non-overlapping matches, leftmost first. The next search starts where the previous
  // match ended (one character later after an empty match); an empty match at the end of the
  // previous match is not reported. A search that hits the backtracking or memory limit ends the
  // list. Text that is not valid UTF-8 has no matches.
  std::vector<Offsets> find_all(std::string_view text) const;

 private:
  SysRegex() = default;
  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code_8
  bool byte_level_words_ = false;  // the byte-level word pattern, matched by a hand-written scanner
};

// A regular-expression text that matches `text` literally.
std::string escape_regex_pattern(std::string_view text);

// The pattern rewriting applied before compilation (exposed for tests): `\s`/`\S` become the
// White_Space property and `\w`/`\W` the tokenizer's word class.
std::string adapt_regex_pattern(std::string_view pattern);

}  // namespace lexmint
