/*
 * Turns the tokenized splits of a pre-tokenized string into one Encoding, carrying each token's
 * offsets back from its normalized piece to the input text. Offsets stay in bytes, become
 * character indices through a byte-to-character map built once per call, or are dropped.
 */
#include "lexmint/pre_tokenized_string.hpp"

namespace lexmint {

namespace {

constexpr std::uint32_t kNoEntry = UINT32_MAX;

// Character index of the character containing each byte of `text`.
std::vector<std::uint32_t> char_offset_map(std::string_view text) {
  // Every byte of a multi-byte character gets that character's index, so for "aé" the map is {0,
  // 1, 1}.
  std::vector<std::uint32_t> map(text.size(), kNoEntry);
  std::uint32_t index = 0;
  for (std::size_t b = 0; b < text.size();) {
    std::size_t len = std::min(unicode::utf8_len(static_cast<unsigned char>(text[b])), text.size() - b);
    for (std::size_t k = 0; k < len; ++k) map[b + k] = index;
    b += len;
    ++index;
  }
  return map;
}

// An end inside the text maps to the index of the character starting there, and an end equal to
// the text's length maps just past the last character. With the map {0, 1, 1}, the byte range {1,
// 3} becomes {1, 2}. A start at or past the end yields nothing.
std::optional<Offsets> to_char_offsets(const std::vector<std::uint32_t>& map, Offsets o) {
  if (map.empty() || o.first >= map.size()) return std::nullopt;
  if (o.second < map.size()) return Offsets{map[o.first], map[o.second]};
  if (o.second == map.size()) return Offsets{map[o.first], map[o.second - 1] + 1};
  return std::nullopt;
}

// A token's piece-relative range as a range of the input; a range that cannot be converted stays.
Offsets input_offsets(const NormalizedString& piece, Offsets range) {
  auto r = piece.to_original_range(range.first, range.second);
  if (!r) return range;
  return {piece.original_start() + r->first, piece.original_start() + r->second};
}

}  // namespace

Result<Encoding> PreTokenizedString::into_encoding(std::optional<std::uint32_t> word_idx, std::uint32_t type_id,
                                                  OffsetType offset_type) && {
  if (splits_.empty()) return Encoding{};
  // Every split is checked before any token is pushed, so an untokenized split fails the call with
  // no partial encoding.
  std::size_t total = 0;
  for (const Split& s : splits_) {
    if (!s.tokens) {
      return make_error(ErrorKind::PreTokenizedString,
                        "Split has not been tokenized, call `PreTokenizedString::tokenize` first");
    }
    total += s.tokens->size();
  }
  Encoding encoding = Encoding::with_capacity(total);
  // With no offsets wanted, only the ids are kept: type 0, empty values, no word index and zero
  // offsets.
  if (offset_type == OffsetType::None) {
    for (const Split& s : splits_) {
      for (const Token& t : *s.tokens) encoding.push(t.id, 0, std::string(), std::nullopt, Offsets{0, 0}, 0, 1);
    }
    return encoding;
  }
  std::vector<std::uint32_t> map;
  if (offset_type == OffsetType::Char) map = char_offset_map(original_);
  // The word index is the caller's word_idx when given, else the split's position. Token values
  // are moved out, which is why the method needs an rvalue string.
  for (std::size_t i = 0; i < splits_.size(); ++i) {
    Split& s = splits_[i];
    for (Token& t : *s.tokens) {
      Offsets offsets = input_offsets(s.normalized, t.offsets);
      if (offset_type == OffsetType::Char) {
        if (auto c = to_char_offsets(map, offsets)) offsets = *c;
      }
      encoding.push(t.id, type_id, std::move(t.value), word_idx ? *word_idx : static_cast<std::uint32_t>(i), offsets,
                    0, 1);
    }
  }
  return encoding;
}

}  // namespace lexmint
