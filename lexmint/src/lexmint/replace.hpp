// Replacement of pattern matches by a content text; serves as normalizer and as decoder.
#pragma once

#include <string>
#include <vector>

#include "lexmint/error.hpp"
#include "lexmint/normalized_string.hpp"
#include "lexmint/regex.hpp"

namespace lexmint {

// A literal text (String, escaped before compiling) or a regular-expression text (Regex).
struct PatternSetting {
  enum class Kind { String, Regex };
  Kind kind = Kind::String;
  std::string value;

  static PatternSetting string(std::string v) { return {Kind::String, std::move(v)}; }
  static PatternSetting regex(std::string v) { return {Kind::Regex, std::move(v)}; }
  bool operator==(const PatternSetting&) const = default;
};
using ReplacePattern = PatternSetting;
using SplitPattern = PatternSetting;

// Compiles a pattern setting into a SysRegex.
Result<SysRegex> compile_pattern_setting(const PatternSetting& pattern);

class Replace {
 public:
  static Result<Replace> create(ReplacePattern pattern, std::string content);

  const ReplacePattern& pattern() const { return pattern_; }
  const std::string& content() const { return content_; }
  const SysRegex& regex() const { return regex_; }

  // Normalizer: every match in the normalized text is replaced by the content.
  Result<void> normalize(NormalizedString& n) const;
  // Decoder step: every match in each token is replaced by the content; the list keeps its length.
  Result<std::vector<std::string>> decode_chain(std::vector<std::string> tokens) const;

 private:
  Replace(ReplacePattern pattern, std::string content, SysRegex regex)
      : pattern_(std::move(pattern)), content_(std::move(content)), regex_(std::move(regex)) {}
  ReplacePattern pattern_;
  std::string content_;
  SysRegex regex_;  // copies recompile from the pattern text
};

}  // namespace lexmint
