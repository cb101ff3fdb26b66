/*
 * Builds a regex step from a pattern setting and applies it two ways. normalize rewrites through
 * the NormalizedString's own replace, which keeps offsets. decode_chain rewrites each decoded
 * token on its own.
 */
#include "lexmint/replace.hpp"
#include "vantro/base/try.hpp"

namespace lexmint {

Result<SysRegex> compile_pattern_setting(const PatternSetting& pattern) {
  // A String setting is escaped before compiling, so its text is matched literally.
  if (pattern.kind == PatternSetting::Kind::String) return SysRegex::create(escape_regex_pattern(pattern.value));
  return SysRegex::create(pattern.value);
}

Result<Replace> Replace::create(ReplacePattern pattern, std::string content) {
  VANTRO_TRY_ASSIGN(auto regex, compile_pattern_setting(pattern));
  return Replace(std::move(pattern), std::move(content), std::move(regex));
}

Result<void> Replace::normalize(NormalizedString& n) const { return n.replace(Pattern::regex(regex_), content_); }

Result<std::vector<std::string>> Replace::decode_chain(std::vector<std::string> tokens) const {
  const Pattern pattern = Pattern::regex(regex_);
  for (std::string& token : tokens) {
    // Every range of the token comes back, each flagged as matched or not. Each matched range
    // becomes content_ once, and unmatched text is copied as it is.
    VANTRO_TRY_ASSIGN(auto matches, pattern.find_matches(token));
    std::string out;
    out.reserve(token.size());
    for (const auto& [range, is_match] : matches) {
      if (is_match) {
        out += content_;
      } else {
        out.append(token, range.first, range.second - range.first);
      }
    }
    token = std::move(out);
  }
  return tokens;
}

}  // namespace lexmint
