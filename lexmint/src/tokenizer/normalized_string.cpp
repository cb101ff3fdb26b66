/*
 * Keeps a normalized text with its original and, for each normalized byte, the original byte range
 * it stands for, and rewrites the text while keeping that map right. Most edits build a list of
 * Change records, one per output character, for transform or transform_range. Those two consume
 * the old characters in order and give each new byte an alignment. The fast paths of map_bytes and
 * slice_map_bytes, and replace, rewrite text and alignments directly instead. Slices carry shifted
 * alignments and the matching part of the original.
 */
#include "lexmint/normalized_string.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vantro/base/diagnostics.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/try.hpp"

namespace lexmint {

namespace {

constexpr std::string_view kTraceTarget = "lexmint::tokenizer::normalizer";

void trace_line(const std::string& message) { vantro::diag::trace(kTraceTarget, message); }

}  // namespace

NormalizedString NormalizedString::from_str(std::string_view text) {
  // All bytes of a character get that character's whole range, so a two-byte character at 3..5
  // gives bytes 3 and 4 the alignment {3, 5}. A sequence cut off by the end of the text is clamped
  // to the bytes left.
  std::vector<Offsets> alignments(text.size());
  for (std::size_t b = 0; b < text.size();) {
    std::size_t len = unicode::utf8_len(static_cast<unsigned char>(text[b]));
    if (b + len > text.size()) len = text.size() - b;
    std::fill_n(alignments.begin() + static_cast<std::ptrdiff_t>(b), len, Offsets{b, b + len});
    b += len;
  }
  return NormalizedString(std::string(text), std::string(text), std::move(alignments), 0);
}

bool NormalizedString::transform_range(std::size_t start, std::size_t end, std::span<const Change> changes,
                                       std::size_t initial_offset) {
  // Returns false, changing nothing, unless start..end lies in the text on character boundaries.
  if (start > end || end > normalized_.size() || !unicode::is_char_boundary(normalized_, start) ||
      !unicode::is_char_boundary(normalized_, end)) {
    return false;
  }
  const bool tracing = vantro::diag::enabled(vantro::diag::Level::Trace, kTraceTarget);
  if (tracing) {
    trace_line(fmt::format("===== transform_range call with {}..{} (initial_offset: {}) =====", start, end,
                           initial_offset));
  }
  // The queue of replaced characters is normalized_[qpos..end).
  std::size_t qpos = start;
  // Consumes one character from the queue and returns its byte length, or 0 once the queue is
  // empty.
  auto take = [&](char32_t* taken) -> std::size_t {
    if (qpos >= end) return 0;
    std::size_t n = 0;
    char32_t c = unicode::decode(normalized_, qpos, n);
    if (taken != nullptr) *taken = c;
    qpos += n;
    return n;
  };
  std::size_t removed_initial = 0;
  // The first initial_offset characters are consumed with no output, which removes them. offset is
  // the old byte position of the next character to consume.
  for (std::size_t i = 0; i < initial_offset; ++i) {
    std::size_t n = take(nullptr);
    if (n == 0) break;
    removed_initial += n;
  }
  std::size_t offset = start + removed_initial;
  std::vector<Offsets> new_alignments;
  new_alignments.reserve(end - start);
  std::string new_text;
  new_text.reserve(end - start);
  if (tracing) trace_line("=> Applying transformations");
  const std::vector<Offsets>& old = alignments_;
  for (const Change& ch : changes) {
    const std::size_t clen = unicode::utf8_len(ch.c);
    if (tracing) {
      std::string label = ch.change == 0  ? std::string("Replacing")
                          : ch.change > 0 ? std::string("Adding")
                                          : fmt::format("Replacing + removing {} following chars", ch.change);
      trace_line(fmt::format("### {} with size {}: {} with offset {} ###", vantro::display::quoted_char(ch.c),
                             clen, label, offset));
    }
    Offsets align{0, 0};
    // An insertion borrows the alignment of the byte just before offset, which is the last
    // consumed character, or {0, 0} at the very start. A replacement takes the alignment of the
    // character it consumes.
    if (ch.change > 0) {
      if (offset > 0) align = old[std::min(offset, old.size()) - 1];
    } else if (offset < old.size()) {
      align = old[offset];
    } else if (!old.empty()) {
      align = old.back();  // the change list consumed more than the range holds
    }
    std::size_t replaced = 0;
    // A change <= 0 consumes one character, and a negative change then removes -change more, so
    // {'x', -2} replaces one character and drops the next two. Consumption stops at end.
    if (ch.change <= 0) {
      char32_t taken = 0;
      replaced = take(&taken);
      if (tracing && replaced > 0) {
        trace_line(fmt::format("Replacing char {} - with a change in size: {}", vantro::display::quoted_char(taken),
                               static_cast<std::int64_t>(clen) - static_cast<std::int64_t>(replaced)));
      }
    }
    std::size_t to_remove = 0;
    if (ch.change < 0) {
      for (std::int64_t k = 0; k < -ch.change; ++k) {
        std::size_t n = take(nullptr);
        if (n == 0) break;
        to_remove += n;
      }
    }
    if (tracing) trace_line(fmt::format("Total bytes to remove: {}", to_remove));
    offset += replaced + to_remove;
    if (tracing) {
      trace_line(fmt::format("New offset: {}", static_cast<std::int64_t>(offset)));
      trace_line(fmt::format("New normalized alignment: {}x ({}, {})", clen, align.first, align.second));
    }
    unicode::append_utf8(new_text, ch.c);
    new_alignments.insert(new_alignments.end(), clen, align);
  }
  // Characters still queued after the last change are dropped, since the whole range becomes
  // new_text.
  if (start == 0 && end == normalized_.size()) {
    alignments_ = std::move(new_alignments);
    normalized_ = std::move(new_text);
    return true;
  }
  // Overwrite the common length in place, then grow or shrink at its end: one move of the tail.
  const std::size_t common = std::min(end - start, new_alignments.size());
  const auto at = [](auto& v, std::size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(i); };
  std::copy(new_alignments.begin(), at(new_alignments, common), at(alignments_, start));
  if (new_alignments.size() > common) {
    alignments_.reserve(alignments_.size() + new_alignments.size() - common);  // exactly, not doubled
    alignments_.insert(at(alignments_, start + common), at(new_alignments, common), new_alignments.end());
  } else {
    alignments_.erase(at(alignments_, start + common), at(alignments_, end));
  }
  normalized_.replace(start, end - start, new_text);
  return true;
}

namespace {

// True when `changes` rewrites `text` into itself: every character replaced by itself.
bool is_identity(std::string_view text, std::span<const Change> changes) {
  std::size_t pos = 0;
  for (const Change& ch : changes) {
    // Any insertion or removal, a different character, or more changes than characters rules out
    // identity. Fewer changes than characters is caught by the final check.
    if (ch.change != 0 || pos >= text.size()) return false;
    std::size_t len = 0;
    if (unicode::decode(text, pos, len) != ch.c) return false;
    pos += len;
  }
  return pos == text.size();
}

}  // namespace

void NormalizedString::transform(std::span<const Change> changes, std::size_t initial_offset) {
  // An identity rewrite changes nothing; it is skipped unless the protocol is being traced.
  if (initial_offset == 0 && !vantro::diag::enabled(vantro::diag::Level::Trace, kTraceTarget) &&
      is_identity(normalized_, changes)) {
    return;
  }
  // Callers build `changes` from the whole normalized text, so the whole text is the range, also
  // when it begins with bytes inserted with no original text behind them.
  transform_range(0, normalized_.size(), changes, initial_offset);
}

namespace {

// An alignment of the whole original text as one of a slice whose original text starts at `ostart`.
Offsets shift_alignment(Offsets a, std::size_t ostart) {
  // Alignments before ostart clamp to 0, so {10, 14} with ostart 12 becomes {0, 2}.
  return {a.first >= ostart ? a.first - ostart : 0, a.second >= ostart ? a.second - ostart : 0};
}

}  // namespace

// Builds a piece with only original_ and original_start_ set, and the callers fill in the rest. If
// the mapped original range is off character boundaries, the piece's original stays empty but its
// start is still set.
std::optional<NormalizedString> NormalizedString::begin_slice(std::size_t start, std::size_t end) const {
  if (!unicode::is_char_boundary(normalized_, start) || !unicode::is_char_boundary(normalized_, end)) {
    return std::nullopt;
  }
  auto range = to_original_range(start, end);
  if (!range) return std::nullopt;
  if (start > end || end > alignments_.size()) return std::nullopt;
  auto [ostart, oend] = *range;
  std::optional<NormalizedString> piece(std::in_place);
  if (ostart <= oend && oend <= original_.size() && unicode::is_char_boundary(original_, ostart) &&
      unicode::is_char_boundary(original_, oend)) {
    piece->original_.assign(original_, ostart, oend - ostart);
  }
  piece->original_start_ = original_start_ + ostart;
  return piece;
}

// Both slices fill the value begin_slice returns in place (no moves of its strings on the way out).
std::optional<NormalizedString> NormalizedString::slice(std::size_t start, std::size_t end) const {
  auto piece = begin_slice(start, end);
  if (!piece) return piece;
  // Offset of the piece's original within this one, recovered from the two starts.
  const std::size_t ostart = piece->original_start_ - original_start_;
  piece->normalized_.assign(normalized_, start, end - start);
  piece->alignments_.reserve(end - start);
  // Shifted so the piece's alignments index its own original.
  for (std::size_t i = start; i < end; ++i) piece->alignments_.push_back(shift_alignment(alignments_[i], ostart));
  return piece;
}

std::optional<NormalizedString> NormalizedString::slice_map_bytes(std::size_t start, std::size_t end,
                                                                  const std::array<char32_t, 256>& table) const {
  if (vantro::diag::enabled(vantro::diag::Level::Trace, kTraceTarget)) {
    // map_bytes writes the change protocol's trace lines.
    auto piece = slice(start, end);
    if (piece) piece->map_bytes(table);
    return piece;
  }
  auto piece = begin_slice(start, end);
  if (!piece) return piece;
  const std::size_t ostart = piece->original_start_ - original_start_;
  std::size_t size = 0;
  // Each input byte becomes one table character of 1 to 4 bytes.
  for (std::size_t i = start; i < end; ++i) size += unicode::utf8_len(table[static_cast<unsigned char>(normalized_[i])]);
  piece->normalized_.resize(size);
  piece->alignments_.reserve(size);
  char* text = piece->normalized_.data();
  for (std::size_t i = start; i < end; ++i) {
    const std::size_t len = unicode::encode_utf8(table[static_cast<unsigned char>(normalized_[i])], text);
    text += len;
    const Offsets a = shift_alignment(alignments_[i], ostart);
    for (std::size_t k = 0; k < len; ++k) piece->alignments_.push_back(a);
  }
  return piece;
}

void NormalizedString::map_bytes(const std::array<char32_t, 256>& table) {
  if (vantro::diag::enabled(vantro::diag::Level::Trace, kTraceTarget)) {
    // The change protocol writes its trace lines.
    std::vector<Change> changes;
    changes.reserve(normalized_.size());
    for (std::size_t i = 0; i < normalized_.size();) {
      std::size_t len = std::min(unicode::utf8_len(static_cast<unsigned char>(normalized_[i])), normalized_.size() - i);
      for (std::size_t k = 0; k < len; ++k) {
        // Each byte yields one mapped character. The first byte's character replaces the whole
        // source character, and the rest are inserted after it with the alignment of its last
        // byte.
        changes.push_back({table[static_cast<unsigned char>(normalized_[i + k])], k == 0 ? 0 : 1});
      }
      i += len;
    }
    transform(changes, 0);
    return;
  }
  std::size_t size = 0;
  for (unsigned char b : normalized_) size += unicode::utf8_len(table[b]);
  // Every byte becomes at least one byte, so the text can be rewritten in place from the back.
  const std::size_t n = normalized_.size();
  normalized_.resize(size);
  alignments_.resize(size);
  std::size_t out = size;
  // Walking back keeps every write at or past the byte being read. For example, three bytes that
  // each map to a two-byte character grow the text to 6, and bytes 2, 1, 0 are written to 4..5,
  // 2..3, 0..1.
  for (std::size_t i = n; i-- > 0;) {
    const char32_t c = table[static_cast<unsigned char>(normalized_[i])];
    const Offsets a = alignments_[i];
    char buf[4];
    const std::size_t len = unicode::encode_utf8(c, buf);
    out -= len;
    for (std::size_t k = 0; k < len; ++k) {
      normalized_[out + k] = buf[k];
      alignments_[out + k] = a;
    }
  }
}

void NormalizedString::lowercase() {
  std::vector<Change> changes;
  changes.reserve(normalized_.size());
  std::u32string lower;
  for_each_char([&](char32_t c) {
    lower.clear();
    unicode::lowercase_into(c, lower);
    // The first lowercase character replaces the source character, and any further ones are
    // inserted after it.
    for (std::size_t k = 0; k < lower.size(); ++k) changes.push_back({lower[k], k == 0 ? 0 : 1});
  });
  transform(changes, 0);
}

void NormalizedString::strip(bool left, bool right) {
  std::u32string chars = unicode::to_u32(normalized_);
  const std::size_t n = chars.size();
  std::size_t leading = 0, trailing = 0;
  if (left) {
    while (leading < n && unicode::is_white_space(chars[leading])) ++leading;
  }
  // Trailing is bounded by n - leading, so all-whitespace text is not counted twice.
  if (right) {
    while (trailing < n - leading && unicode::is_white_space(chars[n - 1 - trailing])) ++trailing;
  }
  if (leading == 0 && trailing == 0) return;
  std::vector<Change> changes;
  changes.reserve(n);
  for (std::size_t i = leading; i < n - trailing; ++i) {
    // Leading whitespace goes through initial_offset, and trailing whitespace through a negative
    // change on the last kept character. "  ab " gives {a, 0}, {b, -1} with initial_offset 2. If
    // nothing is kept, the list is empty and the text becomes empty.
    changes.push_back({chars[i], i == n - trailing - 1 ? -static_cast<std::int64_t>(trailing) : 0});
  }
  transform(changes, leading);
}

void NormalizedString::prepend(std::string_view s) {
  // An empty prefix changes nothing (it would otherwise detach the first character from its text).
  if (normalized_.empty() || s.empty()) return;
  std::size_t flen = 0;
  char32_t first = unicode::decode(normalized_, 0, flen);
  std::vector<Change> changes;
  bool head = true;
  for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
    changes.push_back({unicode::decode(s, i, n), head ? 0 : 1});
    head = false;
  }
  // The first prefix character replaces the text's first character and takes its alignment. The
  // other prefix characters and the first character itself are inserted with the alignment of that
  // character's last byte. So "hi" with h at {0, 1} becomes " hi" with both the space and h at {0,
  // 1}.
  changes.push_back({first, 1});
  transform_range(0, flen, changes, 0);
}

void NormalizedString::normalize_form(unicode::NormalForm form) {
  auto out = unicode::normalize_with_changes(normalized_, form);
  std::vector<Change> changes;
  changes.reserve(out.size());
  for (const auto& cc : out) changes.push_back({cc.c, cc.change});
  transform(changes, 0);
}

Result<void> NormalizedString::replace(const Pattern& pattern, std::string_view content) {
  // Builds copies and assigns them only at the end, so an error leaves the string unchanged.
  VANTRO_TRY_ASSIGN(auto matches, pattern.find_matches(normalized_));
  std::string text;
  text.reserve(normalized_.size());
  std::vector<Offsets> aligns;
  aligns.reserve(alignments_.size());
  std::size_t pos = 0;
  for (const auto& [range, is_match] : matches) {
    if (!is_match) continue;
    auto [s, e] = range;
    // Matches must come in order and must not overlap.
    if (s < pos || e < s || e > normalized_.size()) {
      return make_error(ErrorKind::NormalizedString, "Pattern matches out of order");
    }
    text.append(normalized_, pos, s - pos);
    aligns.insert(aligns.end(), alignments_.begin() + static_cast<std::ptrdiff_t>(pos),
                  alignments_.begin() + static_cast<std::ptrdiff_t>(s));
    // Content takes the alignment of the match's last byte. An empty match at 0 gets {0, 0}, and
    // an empty match elsewhere gets the alignment of the byte before it.
    Offsets a = e > 0 ? alignments_[e - 1] : Offsets{0, 0};
    text.append(content);
    aligns.insert(aligns.end(), content.size(), a);
    pos = e;
  }
  text.append(normalized_, pos, std::string::npos);
  aligns.insert(aligns.end(), alignments_.begin() + static_cast<std::ptrdiff_t>(pos), alignments_.end());
  normalized_ = std::move(text);
  alignments_ = std::move(aligns);
  return {};
}

Result<std::vector<NormalizedString>> NormalizedString::split(const Pattern& pattern,
                                                              SplitDelimiterBehavior behavior) const {
  VANTRO_TRY_ASSIGN(auto matches, pattern.find_matches(normalized_));
  std::vector<NormalizedString> pieces;
  // Ranges flagged for removal are skipped, and the rest become slices. This string is not
  // modified.
  for (const auto& [range, remove] : resolve_split(matches, behavior)) {
    if (remove) continue;
    auto piece = slice(range.first, range.second);
    if (!piece) return make_error(ErrorKind::NormalizedString, "NormalizedString bad split");
    pieces.push_back(std::move(*piece));
  }
  return pieces;
}

}  // namespace lexmint
