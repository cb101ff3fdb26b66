// The direct route of byte-level BPE pipelines: the word split of the byte-level pattern, the byte
// mapping and the BPE merges done on raw bytes in one pass per piece, writing the encoding
// straight away. Gives exactly what the general stages give for the same pipeline.
#pragma once

#include <cstdint>
#include <optional>

#include "lexmint/added_vocabulary.hpp"
#include "lexmint/encoding.hpp"
#include "lexmint/error.hpp"
#include "lexmint/models/bpe.hpp"
#include "lexmint/models/byte_bpe.hpp"
#include "lexmint/pre_tokenized_string.hpp"
#include "lexmint/pre_tokenizer.hpp"

namespace lexmint {

// For a pre-tokenizer that splits by the byte-level word pattern and maps every byte (ByteLevel
// with its pattern, or a Split by the same pattern followed by ByteLevel without one): whether a
// space is put in front of pieces that do not start with one. Nothing for any other.
std::optional<bool> byte_level_word_split(const PreTokenizerWrapper& pre_tokenizer);

// The encoding of the normalized pieces of `p` (pieces with tokens are taken as they are), with
// byte offsets, as the pre-tokenizer above and `model` would give it.
Result<Encoding> encode_byte_level_words(PreTokenizedString p, const models::BPE& model, const models::ByteBpe& bpe,
                                         bool add_prefix_space, std::uint32_t type_id);

// The same for a pipeline without normalizer, straight from the input text: its pieces are the
// ranges of `added.split_unnormalized`, each byte aligned to its own character.
Result<Encoding> encode_byte_level_text(std::string_view text, const AddedVocabulary& added, const models::BPE& model,
                                        const models::ByteBpe& bpe, bool add_prefix_space, std::uint32_t type_id);

}  // namespace lexmint
