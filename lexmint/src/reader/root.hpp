// The root of a tokenizer file, read straight from the document text, with the records read there
// too: truncation, padding and the added-token entries.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lexmint/added_vocabulary.hpp"
#include "lexmint/utils/padding.hpp"
#include "lexmint/utils/truncation.hpp"
#include "reader/pipeline.hpp"
#include "vantro/document/error.hpp"

namespace lexmint::reader {

using vantro::document::ReadError;

// Everything a tokenizer file describes, as last stored for each root key.
struct TokenizerParts {
  std::optional<pipe::Normalizer> normalizer;
  std::optional<pipe::PreTokenizer> pre_tokenizer;
  std::optional<pipe::Model> model;
  std::optional<pipe::PostProcessor> post_processor;
  std::optional<pipe::Decoder> decoder;
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;
  std::vector<AddedTokenWithId> added_tokens;  // ids as declared; only compared with the model's
};

// Reads the whole text; the model is always set on success.
std::expected<TokenizerParts, ReadError> read_tokenizer_parts(std::string_view text);

}  // namespace lexmint::reader
