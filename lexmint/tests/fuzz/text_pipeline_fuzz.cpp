// Fuzzes the readers of outside input on the normalization side: a precompiled charsmap (parse,
// then normalize a text with it) and a regular-expression pattern (adapt, compile, search), plus
// the change protocol through the normalization forms and byte-level mapping.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lexmint/byte_level.hpp"
#include "lexmint/normalizer.hpp"
#include "lexmint/regex.hpp"
#include "lexmint/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Layout: one selector byte, one split byte, then the two parts.
  const std::uint8_t selector = data[0];
  const std::size_t split = std::min<std::size_t>(data[1], size - 2);
  std::string head(reinterpret_cast<const char*>(data + 2), split);
  std::string text(reinterpret_cast<const char*>(data + 2 + split), size - 2 - split);
  if (!lexmint::unicode::is_valid_utf8(text)) text = lexmint::unicode::from_utf8_lossy(text);
  auto n = lexmint::NormalizedString::from_str(text);
  switch (selector % 4) {
    case 0: {
      auto p = lexmint::normalizers::precompiled_from_charsmap(std::vector<std::uint8_t>(head.begin(), head.end()));
      if (p) p->normalize(n);
      break;
    }
    case 1: {
      auto re = lexmint::SysRegex::create(head);
      if (re) {
        (void)re->find_all(text);
        (void)n.replace(lexmint::Pattern::regex(*re), "_");
        (void)n.split(lexmint::Pattern::regex(*re), lexmint::SplitDelimiterBehavior::MergedWithNext);
      }
      break;
    }
    case 2:
      n.nfkc();
      n.nfd();
      n.lowercase();
      n.strip(true, true);
      break;
    default:
      lexmint::byte_level_map(n);
      n.prepend(head);
      break;
  }
  // The alignments must stay within the original text.
  for (const auto& [s, e] : n.alignments()) {
    if (s > e || e > n.len_original()) __builtin_trap();
  }
  return 0;
}
