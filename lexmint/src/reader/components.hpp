// Readers of the component descriptions of a tokenizer file: normalizers, pre-tokenizers,
// models, post-processors and decoders. Each takes one buffered value (the text road for a value
// of the document's root, else the road it was found on) and returns the built component or a
// message without a place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "reader/pipeline.hpp"
#include "reader/records.hpp"

namespace lexmint::reader {

R<Built<pipe::Normalizer>> read_normalizer(Node n);
R<Built<pipe::PreTokenizer>> read_pre_tokenizer(Node n);
R<pipe::Model> read_model(Node n);
R<pipe::PostProcessor> read_post_processor(Node n);
R<pipe::Decoder> read_decoder(Node n);

// Base64 (standard alphabet, optional padding, zero trailing bits) to bytes.
R<std::vector<std::uint8_t>> decode_base64(std::string_view text);

// "a b" merge strings to pairs; "#version" lines are skipped and not counted.
R<std::vector<std::pair<std::string, std::string>>> convert_merge_strings(const std::vector<std::string_view>& lines);

}  // namespace lexmint::reader
