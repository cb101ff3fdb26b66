// The components of a tokenizer file (normalizers, pre-tokenizers, models, post-processors and
// decoders), each described once as a record of the document layer and read from a buffered value
// through a content view (see vantro/document/content.hpp). Normalizers, pre-tokenizers, models
// and decoders are families named by their `type` key with the legacy untagged reading behind;
// post-processors are only tried kind by kind. Failures carry no place: the root adds it.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lexmint/decoders.hpp"
#include "lexmint/model.hpp"
#include "lexmint/normalizer.hpp"
#include "lexmint/pre_tokenizer.hpp"
#include "lexmint/processors.hpp"
#include "vantro/document/content.hpp"

namespace lexmint::reader {

using vantro::document::ContentView;
using vantro::document::ReadError;
using vantro::document::Value;

// A built normalizer or pre-tokenizer held in a result. Those wrappers convert from any value,
// so a result holding one directly would ask, while it is moved, whether the wrapper converts
// from the result itself; this holder converts from the wrapper alone.
template <typename T>
struct Built {
  template <typename U>
    requires std::same_as<std::remove_cvref_t<U>, T>
  Built(U&& v) : value(std::forward<U>(v)) {}  // NOLINT: implicit from the component
  T value;
};

std::expected<Built<NormalizerWrapper>, ReadError> read_normalizer(const Value& value, ContentView view);
std::expected<Built<PreTokenizerWrapper>, ReadError> read_pre_tokenizer(const Value& value, ContentView view);
std::expected<ModelWrapper, ReadError> read_model(const Value& value, ContentView view);
std::expected<DecoderWrapper, ReadError> read_decoder(const Value& value, ContentView view);
std::expected<PostProcessorWrapper, ReadError> read_post_processor(const Value& value, ContentView view);

// Base64 (standard alphabet, optional padding, zero trailing bits) to bytes.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

// "a b" merge strings to pairs; "#version" lines are skipped and not counted.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> convert_merge_strings(
    const std::vector<std::string_view>& lines);

}  // namespace lexmint::reader
