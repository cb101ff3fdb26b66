/*
 * Shows every input byte as one printable code point through a pair of tables that are built once
 * and map in both directions. normalize and pre_tokenize map text into that alphabet; pre_tokenize
 * can first cut it into word-like pieces with a fixed regex. decode_chain maps tokens back to
 * bytes and decodes them as UTF-8. trim_byte_level_offsets narrows token offsets so they leave out
 * leading and trailing spaces.
 */
#include "lexmint/byte_level.hpp"

#include "lexmint/regex.hpp"
#include "vantro/base/try.hpp"

namespace lexmint {

using Piece = PreTokenizedString::Split;

namespace {

struct Tables {
  std::array<char32_t, 256> to_char{};
  std::array<std::int16_t, 0x144> to_byte{};  // indexed by character, -1 when not in the table
  Tables() {
    to_byte.fill(-1);
    std::uint32_t n = 0;
    for (std::uint32_t b = 0; b < 256; ++b) {
      const bool kept = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      // Bytes in the three kept ranges stand for themselves. Each other byte takes the next code
      // point from 0x100 in byte order, so 0x00 becomes 0x100 and space (0x20, the 33rd unkept
      // byte) becomes 0x120. 188 bytes are kept and 68 are not, so the highest point is 0x143 and
      // to_byte needs 0x144 slots.
      to_char[b] = kept ? b : 0x100 + n++;
      to_byte[to_char[b]] = static_cast<std::int16_t>(b);
    }
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

const SysRegex& split_regex() {
  static const SysRegex re = *SysRegex::create(
      R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)");
  return re;
}

}  // namespace

const std::array<char32_t, 256>& byte_to_char() { return tables().to_char; }

std::optional<std::uint8_t> char_to_byte(char32_t c) {
  // A plain space (0x20) gives nullopt, because byte 0x20 is shown as 0x120 and no byte maps to
  // 0x20.
  if (c >= tables().to_byte.size() || tables().to_byte[c] < 0) return std::nullopt;
  return static_cast<std::uint8_t>(tables().to_byte[c]);
}

void byte_level_map(NormalizedString& n) { n.map_bytes(byte_to_char()); }

void ByteLevel::normalize(NormalizedString& n) {
  if (!n.is_empty()) byte_level_map(n);
}

Result<void> ByteLevel::pre_tokenize(PreTokenizedString& pretokenized) const {
  return pretokenized.split([this](std::size_t, NormalizedString n) -> Result<std::vector<Piece>> {
    // The space is added before mapping, so it is mapped like any other space.
    if (add_prefix_space && !n.get().starts_with(' ')) n.prepend(" ");
    std::vector<Piece> pieces;
    if (!use_regex) {
      byte_level_map(n);
      pieces.push_back(Piece{std::move(n), std::nullopt});
      return pieces;
    }
    // The regex split with isolated delimiters: every range of the match list is a piece, cut
    // and mapped in one pass.
    VANTRO_TRY_ASSIGN(auto matches, Pattern::regex(split_regex()).find_matches(n.get()));
    pieces.reserve(matches.size());
    for (const auto& [range, is_match] : matches) {
      auto piece = n.slice_map_bytes(range.first, range.second, byte_to_char());
      if (!piece) return make_error(ErrorKind::NormalizedString, "NormalizedString bad split");
      pieces.emplace_back(std::move(*piece), std::nullopt);
    }
    return pieces;
  });
}

std::vector<std::string> ByteLevel::decode_chain(std::vector<std::string> tokens) const {
  std::string bytes;
  for (const std::string& token : tokens) {
    const std::size_t mark = bytes.size();
    bool all_mapped = true;
    for (std::size_t b = 0, n = 0; b < token.size(); b += n) {
      auto byte = char_to_byte(unicode::decode(token, b, n));
      if (!byte) {
        all_mapped = false;
        break;
      }
      bytes.push_back(static_cast<char>(*byte));
    }
    if (!all_mapped) {
      // If any character of a token has no byte, everything appended for that token is dropped by
      // resizing back to mark, and the token's own text is appended instead.
      bytes.resize(mark);
      bytes += token;
    }
  }
  std::vector<std::string> out;
  // All tokens are joined into one byte string before decoding, so a UTF-8 character split across
  // tokens still decodes. The result is always one string, decoded lossily.
  out.push_back(unicode::from_utf8_lossy(bytes));
  return out;
}

void trim_byte_level_offsets(std::span<const std::string> tokens, std::span<Offsets> offsets,
                             bool add_prefix_space) {
  // Input bytes a space-like character stands for, or 0 when it is not space-like.
  auto space_bytes = [](char32_t c) -> std::size_t {
    // 0x120 is the mapped space and stands for one input byte; other whitespace counts at its own
    // UTF-8 length.
    if (c == 0x120) return 1;
    return unicode::is_white_space(c) ? unicode::utf8_len(c) : 0;
  };
  const std::size_t n = std::min(tokens.size(), offsets.size());
  for (std::size_t i = 0; i < n; ++i) {
    std::u32string s = unicode::to_u32(tokens[i]);
    std::size_t leading = 0, leading_bytes = 0;
    while (leading < s.size() && space_bytes(s[leading]) > 0) leading_bytes += space_bytes(s[leading++]);
    std::size_t trailing = 0, trailing_bytes = 0;
    while (trailing < s.size() && space_bytes(s[s.size() - 1 - trailing]) > 0) {
      trailing_bytes += space_bytes(s[s.size() - 1 - trailing++]);
    }
    auto& [start, end] = offsets[i];
    if (leading > 0) {
      const bool first = i == 0 || start == 0;
      // With add_prefix_space, a single leading space on the first token, or on one at offset 0,
      // is left in the offsets. Example: "Ġhi" at (4,7) otherwise becomes (5,7). An all-space "ĠĠ"
      // at (3,5) has 2 leading and 2 trailing bytes and ends as (5,5), since start never passes
      // end and end never drops below start.
      if (!(add_prefix_space && leading == 1 && first)) start = std::min(start + leading_bytes, end);
    }
    if (trailing > 0 && end >= trailing_bytes) end = std::max(end - trailing_bytes, start);
  }
}

}  // namespace lexmint
