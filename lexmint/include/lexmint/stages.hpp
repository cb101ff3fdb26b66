// What code outside the tokenizer reads from, or changes in, its pipeline stages, whose types stay
// private.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lexmint/added_token.hpp"
#include "lexmint/tokenizer.hpp"
#include "lexmint/types.hpp"

namespace lexmint {

// The decoder steps that fix how token names become bytes, found through sequences at any depth.
struct DecoderTraits {
  bool byte_level = false;     // a ByteLevel step
  bool byte_fallback = false;  // a ByteFallback step
  // The text a Replace step turns into " ", when its string pattern is one whole UTF-8 character.
  std::string space = " ";
};

// All unset for a tokenizer without a decoder.
DecoderTraits decoder_traits(const Tokenizer& tokenizer);

// The byte a ByteFallback step reads in the token name `name` ("<0xAB>"; "<0x+A>" reads as one hex
// digit); none for any other name.
std::optional<unsigned char> fallback_byte(std::string_view name);

// The decoder's type name ("BPE", "ByteLevel", "WordPiece", "Metaspace", "CTC", "Sequence",
// "Replace", "Fuse", "Strip", "ByteFallback"); none without a decoder.
std::optional<std::string_view> decoder_type_name(const Tokenizer& tokenizer);

// Drops every Prepend normalizer (a sequence left empty goes too) and switches every Metaspace
// pre-tokenizer to never prepend, so that a piece of text encodes as it stands.
void stop_prepending(Tokenizer& tokenizer);

// The added tokens by id.
const std::unordered_map<TokenId, AddedToken>& added_tokens_by_id(const Tokenizer& tokenizer);

}  // namespace lexmint
