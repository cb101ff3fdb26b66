/*
 * Supplies the character classes behind a scanner for the byte-level word pattern. A constant
 * table covers ASCII. Other code points use a per-code-point cache filled by asking the regex
 * engine itself, so the classes agree with the compiled pattern. A process-wide flag switches fast
 * paths on or off.
 */
#include "lexmint/word_scanner.hpp"

#include <array>
#include <atomic>

#include "lexmint/regex.hpp"
#include "lexmint/unicode.hpp"

namespace lexmint {

std::string_view byte_level_word_pattern() {
  return R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
}

namespace {

// Read and written relaxed: the flag orders no other memory, so other threads may see a change
// late.
std::atomic<bool> g_fast_paths{true};

}  // namespace

bool fast_paths_enabled() { return g_fast_paths.load(std::memory_order_relaxed); }
void set_fast_paths_enabled(bool on) { g_fast_paths.store(on, std::memory_order_relaxed); }

namespace detail {

namespace {

constexpr std::array<CharClass, 128> ascii_classes() {
  std::array<CharClass, 128> t{};
  for (int b = 0; b < 128; ++b) {
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) {
      t[b] = CharClass::Letter;
    } else if (b >= '0' && b <= '9') {
      t[b] = CharClass::Number;
    } else if ((b >= 0x09 && b <= 0x0D) || b == ' ') {
      t[b] = CharClass::Space;
    } else {
      t[b] = CharClass::Other;
    }
  }
  return t;
}

// One entry per code point: 0 while unknown, else the class plus one.
std::atomic<std::uint8_t> g_classes[0x110000];

bool engine_matches(const SysRegex& re, char32_t c) { return !re.find_all(unicode::to_utf8(c)).empty(); }

}  // namespace

constinit const std::array<CharClass, 128> kAsciiClass = ascii_classes();

CharClass char_class_slow(char32_t c) {
  if (c >= 0x110000) return CharClass::Other;
  const std::uint8_t known = g_classes[c].load(std::memory_order_relaxed);
  if (known != 0) return static_cast<CharClass>(known - 1);
  // The classes exactly as the compiled word pattern tests them (\s is adapted the same way).
  static const SysRegex letter = *SysRegex::create(R"(\p{L})");
  static const SysRegex number = *SysRegex::create(R"(\p{N})");
  static const SysRegex space = *SysRegex::create(R"(\s)");
  CharClass cls = CharClass::Other;
  // Space is tested first, so a character that matches both Space and another class counts as
  // Space.
  if (engine_matches(space, c)) {
    cls = CharClass::Space;
  } else if (engine_matches(letter, c)) {
    cls = CharClass::Letter;
  } else if (engine_matches(number, c)) {
    cls = CharClass::Number;
  }
  // Storing class plus one keeps 0 free for unknown. Threads racing on one code point each store
  // the same byte.
  g_classes[c].store(static_cast<std::uint8_t>(static_cast<std::uint8_t>(cls) + 1), std::memory_order_relaxed);
  return cls;
}

}  // namespace detail

}  // namespace lexmint
