/*
 * Classifies and normalizes Unicode characters with ICU, handling ASCII directly. Some predicates
 * are pinned to Unicode 8.0 or 9.0 by checking each character's age, so their answers do not
 * follow newer ICU data. normalize_with_changes decomposes, reorders and optionally recomposes
 * text, recording how many characters each output character adds or removes.
 */
#include "lexmint/unicode.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

namespace lexmint::unicode {

std::string to_utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  // decode sets n to the number of bytes the character took; the byte count bounds the character
  // count, hence the reserve.
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) out.push_back(decode(text, i, n));
  return out;
}

// The same set as kWordClass in regex.cpp: Alphabetic, marks, decimal digits, connector
// punctuation and join controls.
bool is_word_char(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  }
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_JOIN_CONTROL)) return true;
  const std::uint32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

bool is_combining_mark(char32_t c) {
  // No code point below U+0300 has a mark category.
  if (c < 0x300) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0;
}

namespace {

// True when `c` was assigned in Unicode `major`.`minor` or earlier.
bool assigned_by(char32_t c, int major, int minor) {
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(c), age);
  // An age of 0.0 marks an unassigned code point.
  if (age[0] == 0 && age[1] == 0) return false;
  // An age of 6.1 checked against 8.0 gives true, because 6 < 8.
  return age[0] < major || (age[0] == major && age[1] <= minor);
}

}  // namespace

// C0 controls, DEL and the C1 range.
bool is_control_cc(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_format_cf_v8(char32_t c) {
  // General category Cf as of Unicode 8.0 (150 code points).
  static constexpr std::array<std::pair<char32_t, char32_t>, 17> kRanges{{
      {0x00AD, 0x00AD}, {0x0600, 0x0605}, {0x061C, 0x061C}, {0x06DD, 0x06DD}, {0x070F, 0x070F},
      {0x180E, 0x180E}, {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F},
      {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
  }};
  for (auto [lo, hi] : kRanges)
    if (c >= lo && c <= hi) return true;
  return false;
}

bool is_nonspacing_mark_v8(char32_t c) {
  if (c < 0x300) return false;
  return U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_MN_MASK ? assigned_by(c, 8, 0) : false;
}

bool is_punctuation_v8(char32_t c) {
  // Every ASCII punctuation character and symbol counts, including $, + and ~. Beyond ASCII, only
  // category P characters assigned by Unicode 8.0 count.
  if (c < 0x80) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
  }
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_P_MASK) ? assigned_by(c, 8, 0) : false;
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

void lowercase_into(char32_t c, std::u32string& out) {
  if (c < 0x80) {
    out.push_back(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  if (c == 0x130) {  // the only unconditional multi-character lowercase mapping
    out.push_back(U'i');
    out.push_back(0x307);
    return;
  }
  // u_tolower gives the one-to-one mapping, so any other character yields exactly one code point.
  out.push_back(static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
}

int script_class(char32_t c) {
  // U+30FC joins Han like the kana do. A space fits any script, and controls are Common.
  // Characters unassigned in 9.0 and failed lookups also fit any script. Hiragana and Katakana
  // fold into Han, so kana and kanji form one class.
  if (c == 0x30FC) return USCRIPT_HAN;
  if (c == 0x20) return kScriptAny;
  if (c < 0x20) return USCRIPT_COMMON;
  if (!assigned_by(c, 9, 0)) return kScriptAny;
  UErrorCode status = U_ZERO_ERROR;
  UScriptCode script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status)) return kScriptAny;
  if (script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA) return USCRIPT_HAN;
  return script;
}

namespace {

// One decomposed code point. change is 0 for the first code point of each input character and 1
// for each extra one, and ccc is its canonical combining class.
struct Entry {
  char32_t c;
  std::int64_t change;
  std::uint8_t ccc;
};

const icu::Normalizer2& instance(NormalForm form) {
  UErrorCode status = U_ZERO_ERROR;
  // NFD and NFC share the canonical decomposition, while NFKD and NFKC share the compatibility
  // one.
  const icu::Normalizer2* n = (form == NormalForm::NFD || form == NormalForm::NFC)
                                  ? icu::Normalizer2::getNFDInstance(status)
                                  : icu::Normalizer2::getNFKDInstance(status);
  return *n;  // ICU's data is linked in; the instances always exist
}

}  // namespace

std::vector<CharChange> normalize_with_changes(std::string_view text, NormalForm form) {
  const icu::Normalizer2& decomp = instance(form);
  std::vector<Entry> entries;
  entries.reserve(text.size());
  icu::UnicodeString buf;
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    char32_t c = decode(text, i, n);
    // Code points below U+00A0 have no decomposition and class 0.
    if (c < 0xA0) {
      entries.push_back({c, 0, 0});
      continue;
    }
    if (!decomp.getDecomposition(static_cast<UChar32>(c), buf)) {
      entries.push_back({c, 0, static_cast<std::uint8_t>(u_getCombiningClass(static_cast<UChar32>(c)))});
      continue;
    }
    // For U+00E9 under NFD the entries are e with change 0 and U+0301 with change 1.
    std::int64_t change = 0;
    for (int32_t k = 0; k < buf.length();) {
      UChar32 d = buf.char32At(k);
      k += U16_LENGTH(d);
      entries.push_back({static_cast<char32_t>(d), change, static_cast<std::uint8_t>(u_getCombiningClass(d))});
      change = 1;
    }
  }
  // Canonical ordering: stable sort of every run of non-starters by combining class.
  for (std::size_t i = 0; i < entries.size();) {
    if (entries[i].ccc == 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < entries.size() && entries[j].ccc != 0) ++j;
    if (j - i > 1) {
      std::stable_sort(entries.begin() + static_cast<std::ptrdiff_t>(i), entries.begin() + static_cast<std::ptrdiff_t>(j),
                       [](const Entry& a, const Entry& b) { return a.ccc < b.ccc; });
    }
    i = j;
  }
  std::vector<CharChange> out;
  out.reserve(entries.size());
  if (form == NormalForm::NFD || form == NormalForm::NFKD) {
    for (const Entry& e : entries) out.push_back({e.c, e.change});
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  std::size_t starter = SIZE_MAX;
  int last_ccc = -1;  // -1: nothing appended since the starter
  // Greedy composition with the last starter: an entry combines unless a non-starter appended
  // since that starter has a class at or above its own.
  for (const Entry& e : entries) {
    if (starter != SIZE_MAX && (last_ccc == -1 || last_ccc < e.ccc)) {
      UChar32 comp = nfc->composePair(static_cast<UChar32>(out[starter].c), static_cast<UChar32>(e.c));
      if (comp >= 0) {
        out[starter].c = static_cast<char32_t>(comp);
        // The change folds into the starter. The é from above gives 0 + 1 - 1 = 0, while a
        // separate e and U+0301 in the input give 0 + 0 - 1 = -1, one character fewer.
        out[starter].change += e.change - 1;
        continue;
      }
    }
    // A starter that did not compose becomes the new composition target.
    if (e.ccc == 0) {
      starter = out.size();
      last_ccc = -1;
    } else {
      last_ccc = e.ccc;
    }
    out.push_back({e.c, e.change});
  }
  return out;
}

}  // namespace lexmint::unicode
