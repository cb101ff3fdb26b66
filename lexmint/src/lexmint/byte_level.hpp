// Byte-level mapping: every UTF-8 byte as one of 256 printable characters, and back. ByteLevel
// serves as pre-tokenizer, normalizer, post-processor (offset trimming) and decoder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lexmint/error.hpp"
#include "lexmint/normalized_string.hpp"
#include "lexmint/pre_tokenized_string.hpp"
#include "lexmint/types.hpp"

namespace lexmint {

// The 256 characters, indexed by byte value.
const std::array<char32_t, 256>& byte_to_char();
// The byte a table character stands for; nothing for other characters.
std::optional<std::uint8_t> char_to_byte(char32_t c);

struct ByteLevel {
  bool add_prefix_space = true;
  bool trim_offsets = true;
  bool use_regex = true;

  // Pre-tokenizer: optional prefix space, split by the byte-level regex, map every byte.
  Result<void> pre_tokenize(PreTokenizedString& pretokenized) const;
  // Normalizer: map every byte of the text (the settings are not used).
  static void normalize(NormalizedString& n);
  // Decoder step: characters back to bytes, decoded leniently; always a list of one string.
  std::vector<std::string> decode_chain(std::vector<std::string> tokens) const;

  bool operator==(const ByteLevel&) const = default;
};

// Maps every byte of the normalized text to its table character, keeping alignments.
void byte_level_map(NormalizedString& n);

// Moves the token offsets past the mapped spaces at both ends of each token string. Each leading
// or trailing space-like character moves an offset by the number of input bytes it stands for
// (one byte for U+0120, its UTF-8 length for a white-space character kept as it is). Only the
// first min(tokens.size(), offsets.size()) entries are looked at.
void trim_byte_level_offsets(std::span<const std::string> tokens, std::span<Offsets> offsets,
                             bool add_prefix_space);

}  // namespace lexmint
