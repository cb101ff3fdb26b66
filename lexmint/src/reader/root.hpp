// The root of a tokenizer file, read straight from the document text (a repeated key reads again,
// the later value replacing the earlier), with the records read there too: truncation, padding and
// the added-token entries. Components are buffered and read by their descriptions.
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
#include "lexmint/decoders.hpp"
#include "lexmint/model.hpp"
#include "lexmint/normalizer.hpp"
#include "lexmint/pre_tokenizer.hpp"
#include "lexmint/processors.hpp"
#include "vantro/document/error.hpp"

namespace lexmint::reader {

using vantro::document::ReadError;

// Everything a tokenizer file describes, as last stored for each root key.
struct TokenizerParts {
  std::optional<NormalizerWrapper> normalizer;
  std::optional<PreTokenizerWrapper> pre_tokenizer;
  std::optional<ModelWrapper> model;
  std::optional<PostProcessorWrapper> post_processor;
  std::optional<DecoderWrapper> decoder;
  std::optional<TruncationParams> truncation;
  std::optional<PaddingParams> padding;
  std::vector<AddedTokenWithId> added_tokens;  // ids as declared; only compared with the model's
};

// Reads the whole text; the model is always set on success.
std::expected<TokenizerParts, ReadError> read_tokenizer_parts(std::string_view text);

}  // namespace lexmint::reader
