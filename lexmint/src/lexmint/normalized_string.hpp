// Text with its original form and a per-byte alignment of the normalized text to the original.
// Every change goes through transform_range, which keeps the alignments right.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lexmint/error.hpp"
#include "lexmint/pattern.hpp"
#include "lexmint/types.hpp"
#include "lexmint/unicode.hpp"

namespace lexmint {

// One entry of a change list: 0 replaces the next character of the range, a positive value
// inserts, -N replaces the next character and removes the N after it.
struct Change {
  char32_t c;
  std::int64_t change;
};

class NormalizedString {
 public:
  NormalizedString() = default;
  static NormalizedString from_str(std::string_view text);

  const std::string& get() const { return normalized_; }
  const std::string& get_original() const { return original_; }
  std::size_t len() const { return normalized_.size(); }
  std::size_t len_original() const { return original_.size(); }
  bool is_empty() const { return normalized_.empty(); }
  const std::vector<Offsets>& alignments() const { return alignments_; }
  std::size_t original_start() const { return original_start_; }
  // The span of this value in the whole input.
  Offsets offsets_original_full() const { return {original_start_, original_start_ + original_.size()}; }

  // Converts a byte range of the normalized text into a byte range of `original`.
  std::optional<Offsets> to_original_range(std::size_t start, std::size_t end) const {
    if (start == end) return Offsets{start, start};
    if (start > end || end > alignments_.size()) return std::nullopt;
    return Offsets{alignments_[start].first, alignments_[end - 1].second};
  }

  // Replaces the normalized bytes [start, end) by the characters of `changes`. A range off
  // character boundaries or past the end is refused (false) and nothing changes.
  bool transform_range(std::size_t start, std::size_t end, std::span<const Change> changes,
                       std::size_t initial_offset);
  // The same over the whole normalized text (every caller builds `changes` from the whole text).
  void transform(std::span<const Change> changes, std::size_t initial_offset);

  // An independent value for the normalized byte range [start, end), or nothing.
  std::optional<NormalizedString> slice(std::size_t start, std::size_t end) const;
  // slice(start, end) followed by map_bytes(table), built in one pass.
  std::optional<NormalizedString> slice_map_bytes(std::size_t start, std::size_t end,
                                                  const std::array<char32_t, 256>& table) const;

  template <typename F>
  void map(F f) {
    std::vector<Change> changes;
    changes.reserve(normalized_.size());
    for_each_char([&](char32_t c) { changes.push_back({static_cast<char32_t>(f(c)), 0}); });
    transform(changes, 0);
  }
  // Keeps the characters for which `keep` is true.
  template <typename F>
  void filter(F keep) {
    std::vector<Change> changes;
    changes.reserve(normalized_.size());
    std::int64_t removed = 0;
    std::size_t leading = 0;
    std::optional<char32_t> last;
    for_each_char([&](char32_t c) {
      if (!keep(c)) {
        ++removed;
        return;
      }
      if (last) {
        changes.push_back({*last, -removed});
      } else {
        leading = static_cast<std::size_t>(removed);
      }
      last = c;
      removed = 0;
    });
    if (last) changes.push_back({*last, -removed});
    transform(changes, leading);
  }
  // Replaces every byte by table[byte]; each produced character keeps the alignment of the
  // character its byte belonged to (the per-byte change list (c, 0), (c, 1)... in one pass).
  void map_bytes(const std::array<char32_t, 256>& table);
  void lowercase();
  void strip(bool left, bool right);
  void prepend(std::string_view s);
  void nfd() { normalize_form(unicode::NormalForm::NFD); }
  void nfkd() { normalize_form(unicode::NormalForm::NFKD); }
  void nfc() { normalize_form(unicode::NormalForm::NFC); }
  void nfkc() { normalize_form(unicode::NormalForm::NFKC); }
  Result<void> replace(const Pattern& pattern, std::string_view content);
  Result<std::vector<NormalizedString>> split(const Pattern& pattern, SplitDelimiterBehavior behavior) const;

  bool operator==(const NormalizedString&) const = default;

 private:
  NormalizedString(std::string original, std::string normalized, std::vector<Offsets> alignments,
                   std::size_t original_start)
      : original_(std::move(original)),
        normalized_(std::move(normalized)),
        alignments_(std::move(alignments)),
        original_start_(original_start) {}
  template <typename F>
  void for_each_char(F f) const {
    for (std::size_t i = 0, n = 0; i < normalized_.size(); i += n) f(unicode::decode(normalized_, i, n));
  }
  void normalize_form(unicode::NormalForm form);
  // The start of a slice of [start, end): its original text and position, normalized text and
  // alignments still empty; nothing when the range cannot be cut.
  std::optional<NormalizedString> begin_slice(std::size_t start, std::size_t end) const;

  std::string original_;
  std::string normalized_;
  std::vector<Offsets> alignments_;
  std::size_t original_start_ = 0;
};

}  // namespace lexmint
