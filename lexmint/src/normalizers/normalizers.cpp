/*
 * Implements the text normalizers, each rewriting a NormalizedString in place. The Bert, accent,
 * Nmt and precompiled normalizers filter, map or transform characters; transform calls pass
 * per-character change values so alignments to the source text survive. The precompiled normalizer
 * parses a character map into a double-array trie of units plus a replacement blob and validates
 * it. It then rewrites each grapheme cluster, or each character, that has an entry.
 * NormalizerWrapper dispatches over the variant, passing results on only for the members that
 * return one.
 */
#include "lexmint/normalizer.hpp"
#include "vantro/base/try.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <memory>

namespace lexmint {

namespace normalizers {

namespace {

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_private_use(char32_t c) {
  return (c >= 0xE000 && c <= 0xF8FF) || (c >= 0xF0000 && c <= 0xFFFFD) || (c >= 0x100000 && c <= 0x10FFFD);
}

// Drops NUL, U+FFFD, other control and format characters and private-use ones, but keeps tab,
// newline and carriage return for the whitespace mapping that follows.
bool bert_removes(char32_t c) {
  if (c == 0 || c == 0xFFFD) return true;
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return unicode::is_control_cc(c) || unicode::is_format_cf_v8(c) || is_private_use(c);
}

}  // namespace

void BertNormalizer::normalize(NormalizedString& n) const {
  if (clean_text) {
    n.filter([](char32_t c) { return !bert_removes(c); });
    n.map([](char32_t c) { return unicode::is_white_space(c) ? U' ' : c; });
  }
  if (handle_chinese_chars) {
    // Each Chinese character becomes space, character, space: the leading space takes the original
    // character's change-0 slot and the other two count as insertions; nothing is rewritten when
    // no such character occurs.
    std::vector<Change> changes;
    changes.reserve(n.len());
    bool any = false;
    for (std::size_t i = 0, len = 0; i < n.get().size(); i += len) {
      char32_t c = unicode::decode(n.get(), i, len);
      if (is_chinese_char(c)) {
        changes.push_back({U' ', 0});
        changes.push_back({c, 1});
        changes.push_back({U' ', 1});
        any = true;
      } else {
        changes.push_back({c, 0});
      }
    }
    if (any) n.transform(changes, 0);
  }
  // Accents are stripped when asked, or, when strip_accents is unset, whenever lowercase is on;
  // NFD first splits accented letters so their marks can be filtered out.
  if (strip_accents.value_or(lowercase)) {
    n.nfd();
    n.filter([](char32_t c) { return !unicode::is_nonspacing_mark_v8(c); });
  }
  if (lowercase) n.lowercase();
}

void StripAccents::normalize(NormalizedString& n) const {
  n.filter([](char32_t c) { return !unicode::is_combining_mark(c); });
}

void Nmt::normalize(NormalizedString& n) const {
  n.filter([](char32_t c) {
    return !((c >= 0x01 && c <= 0x08) || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F || c == 0x8F ||
             c == 0x9F);
  });
  n.map([](char32_t c) -> char32_t {
    switch (c) {
      case 0x09: case 0x0A: case 0x0C: case 0x0D: case 0x1680: case 0x200B: case 0x200C: case 0x200D:
      case 0x200E: case 0x200F: case 0x2028: case 0x2029: case 0x2581: case 0xFEFF: case 0xFFFD:
        return U' ';
      default:
        return c;
    }
  });
}

Result<void> Sequence::normalize(NormalizedString& n) const {
  for (const auto& member : normalizers) {
    VANTRO_TRY(member.normalize(n));
  }
  return {};
}

// ---- Precompiled ----

namespace {

constexpr std::string_view kCharsmapError = "Cannot parse precompiled_charsmap";

// Keeps bit 31 together with the low byte, so a unit with bit 31 set never equals a byte label.
std::uint32_t unit_label(std::uint32_t u) { return u & 0x800000FFu; }
bool unit_has_leaf(std::uint32_t u) { return ((u >> 8) & 1u) != 0; }
// The offset is the bits above 10, shifted left by 8 more when bit 9 is set: bits above 10 equal
// to 3 with bit 9 set give 768.
std::uint32_t unit_offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }
std::uint32_t unit_value(std::uint32_t u) { return u & 0x7FFFFFFFu; }

// Checks every node reachable from the root: leaf targets inside the unit list, values inside the
// blob and on character boundaries.
bool trie_is_sound(const std::vector<std::uint32_t>& units, std::string_view blob) {
  // Iterative walk with visited flags, so each unit is checked once even if offsets lead back to
  // it; labels start at 1 because byte 0 ends a lookup in transform.
  if (units.empty()) return true;
  std::vector<bool> visited(units.size(), false);
  std::vector<std::uint32_t> stack{unit_offset(units[0])};
  while (!stack.empty()) {
    std::uint32_t base = stack.back();
    stack.pop_back();
    for (std::uint32_t b = 1; b < 256; ++b) {
      std::uint32_t p = base ^ b;
      if (p >= units.size() || unit_label(units[p]) != b || visited[p]) continue;
      visited[p] = true;
      std::uint32_t next = p ^ unit_offset(units[p]);
      if (unit_has_leaf(units[p])) {
        if (next >= units.size()) return false;
        std::uint32_t v = unit_value(units[next]);
        if (v > blob.size() || !unicode::is_char_boundary(blob, v)) return false;
      }
      stack.push_back(next);
    }
  }
  return true;
}

}  // namespace

// The layout is a little-endian u32 holding the byte size of the unit array, then that many bytes
// of little-endian u32 units, then the UTF-8 blob of replacements: a header of 8 gives 2 units and
// a blob starting at byte 12.
Result<Precompiled> precompiled_from_charsmap(std::vector<std::uint8_t> bytes) {
  auto fail = [] { return make_error(ErrorKind::Precompiled, std::string(kCharsmapError)); };
  if (bytes.size() < 4) return fail();
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(bytes[at]) | (std::uint32_t(bytes[at + 1]) << 8) | (std::uint32_t(bytes[at + 2]) << 16) |
           (std::uint32_t(bytes[at + 3]) << 24);
  };
  const std::size_t n_units = u32(0) / 4;
  if (n_units > (bytes.size() - 4) / 4) return fail();
  Precompiled p;
  p.units_.reserve(n_units);
  for (std::size_t i = 0; i < n_units; ++i) p.units_.push_back(u32(4 + 4 * i));
  const std::size_t blob_at = 4 + 4 * n_units;
  p.blob_.assign(reinterpret_cast<const char*>(bytes.data()) + blob_at, bytes.size() - blob_at);
  if (!unicode::is_valid_utf8(p.blob_) || !trie_is_sound(p.units_, p.blob_)) return fail();
  p.charsmap_ = std::move(bytes);
  return p;
}

// Follows piece byte by byte and returns at the first leaf reached: the blob text from the leaf's
// value up to the next NUL, or to the blob's end if there is none. Returns nullopt when a byte is
// 0 or has no transition, or when the piece ends first.
std::optional<std::string_view> Precompiled::transform(std::string_view piece) const {
  if (units_.empty()) return std::nullopt;
  std::uint32_t pos = unit_offset(units_[0]);
  for (unsigned char b : piece) {
    if (b == 0) break;
    pos ^= b;
    if (pos >= units_.size()) break;
    std::uint32_t unit = units_[pos];
    if (unit_label(unit) != b) break;
    pos ^= unit_offset(unit);
    if (unit_has_leaf(unit)) {
      if (pos >= units_.size()) break;
      std::uint32_t v = unit_value(units_[pos]);
      if (v > blob_.size()) break;
      std::string_view rest = std::string_view(blob_).substr(v);
      return rest.substr(0, rest.find('\0'));
    }
  }
  return std::nullopt;
}

namespace {

struct GraphemeBreaker {
  std::unique_ptr<icu::BreakIterator> it;
  GraphemeBreaker() {
    UErrorCode st = U_ZERO_ERROR;
    it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
    if (U_FAILURE(st)) it.reset();
  }
};

// Byte offsets of the extended grapheme cluster boundaries of `text`, 0 and the end included.
std::vector<std::size_t> grapheme_boundaries(std::string_view text) {
  // One break iterator per thread, created once; a creation failure leaves it null and forces the
  // fallback below.
  thread_local GraphemeBreaker breaker;
  std::vector<std::size_t> out{0};
  UErrorCode st = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &st);
  if (breaker.it && U_SUCCESS(st)) {
    breaker.it->setText(ut, st);
    if (U_SUCCESS(st)) {
      for (int32_t b = breaker.it->next(); b != icu::BreakIterator::DONE; b = breaker.it->next()) {
        out.push_back(static_cast<std::size_t>(b));
      }
    }
    breaker.it->setText(icu::UnicodeString());  // drop the reference to `text`
  }
  utext_close(ut);
  // Fallback when ICU produced no boundary at the end: boundaries step one UTF-8 character at a
  // time, clamped to the text's end.
  if (out.back() != text.size()) {  // no segmentation available: one character per cluster
    out.assign(1, 0);
    for (std::size_t i = 0; i < text.size();) {
      i += unicode::utf8_len(static_cast<unsigned char>(text[i]));
      out.push_back(std::min(i, text.size()));
    }
  }
  return out;
}

}  // namespace

void Precompiled::normalize(NormalizedString& n) const {
  const std::string& text = n.get();
  std::vector<Change> changes;
  changes.reserve(text.size());
  bool modified = false;
  // Characters deleted before anything was kept: they become the transform's initial offset, so
  // the kept characters keep their own alignments.
  std::size_t leading = 0;
  // Adds the replacement's characters, then fixes alignment by the character-count difference d.
  // One old character replaced by three gives d = 2 and marks the last two entries as insertions.
  // Two replaced by one gives d = -1 on the last entry. Deletions made before anything was
  // recorded go to leading.
  auto record = [&](std::string_view old_text, std::string_view replacement) {
    for (std::size_t i = 0, len = 0; i < replacement.size(); i += len) {
      changes.push_back({unicode::decode(replacement, i, len), 0});
    }
    const std::int64_t d = static_cast<std::int64_t>(unicode::char_count(replacement)) -
                           static_cast<std::int64_t>(unicode::char_count(old_text));
    if (d > 0) {
      for (std::int64_t k = 0; k < d; ++k) changes[changes.size() - 1 - static_cast<std::size_t>(k)].change = 1;
    } else if (d < 0 && !changes.empty()) {
      changes.back().change += d;
    } else if (d < 0) {
      leading += static_cast<std::size_t>(-d);
    }
  };
  const auto bounds = grapheme_boundaries(text);
  for (std::size_t k = 0; k + 1 < bounds.size(); ++k) {
    std::string_view cluster = std::string_view(text).substr(bounds[k], bounds[k + 1] - bounds[k]);
    // Clusters under 6 bytes are tried whole first; otherwise, or without a match, each character
    // is looked up alone and unmatched ones are kept with change 0.
    if (cluster.size() < 6) {
      if (auto rep = transform(cluster)) {
        record(cluster, *rep);
        modified = true;
        continue;
      }
    }
    for (std::size_t i = 0, len = 0; i < cluster.size(); i += len) {
      char32_t c = unicode::decode(cluster, i, len);
      std::string_view one = cluster.substr(i, len);
      if (auto rep = transform(one)) {
        record(one, *rep);
        modified = true;
      } else {
        changes.push_back({c, 0});
      }
    }
  }
  // The string is rewritten only when at least one replacement happened.
  if (modified) n.transform(changes, leading);
}

}  // namespace normalizers

Result<void> NormalizerWrapper::normalize(NormalizedString& n) const {
  return std::visit(
      [&n](const auto& k) -> Result<void> {
        using T = std::decay_t<decltype(k)>;
        // Sequence and Replace return a Result that is passed on; every other normalizer returns
        // nothing and counts as success.
        if constexpr (std::is_same_v<T, normalizers::Sequence> || std::is_same_v<T, Replace>) {
          return k.normalize(n);
        } else {
          k.normalize(n);
          return {};
        }
      },
      kind);
}

}  // namespace lexmint
