// Reading and writing the inference-metadata document.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/document/error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

// How a document's text is read: by its file extension ("yaml"/"yml" YAML, "json" JSON, compared
// exactly), or, for any other extension or none, as YAML first and then as JSON, whose result or
// failure then stands.
enum class DocumentFormat : std::uint8_t { Yaml, Json, YamlThenJson };

DocumentFormat format_for_path(std::string_view path);

// Reads a whole document into the root record; the error's text() is the document path, the
// reader's message and its position.
std::expected<InferenceMetadata, document::ReadError> read_inference_metadata(std::string_view text,
                                                                              DocumentFormat format);

// Canonical JSON of a record (keys in declaration order, absent optional keys left out), or the
// failure text (a float JSON cannot hold).
template <class T>
std::expected<std::string, std::string> write_metadata_json(const T& record) {
  return document::write_json(record);
}

// Every description of the schema rendered for conformance checks, one line each: records
// ("Name {key r, ...} refuses"), string enums ("Name [a, b]") and tagged enums.
std::vector<std::string> description_summaries();

}  // namespace vantro::metadata
