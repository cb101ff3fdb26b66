/*
 * Chooses a document format from a file path and parses inference metadata in that format. Only
 * the final extension of the last path segment matters: `.yaml` or `.yml` selects YAML and `.json`
 * selects JSON. Anything else, including no extension at all, tries YAML first and falls back to
 * JSON.
 */
#include "vantro/metadata/metadata.hpp"

namespace vantro::metadata {

DocumentFormat format_for_path(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // The dot search covers only the file name, so dots in directory names are ignored. For example,
  // "pkg.v2/meta" gives the name "meta", which has no dot and so maps to YamlThenJson.
  if (dot == std::string_view::npos) return DocumentFormat::YamlThenJson;
  std::string_view ext = name.substr(dot + 1);
  if (ext == "yaml" || ext == "yml") return DocumentFormat::Yaml;
  if (ext == "json") return DocumentFormat::Json;
  return DocumentFormat::YamlThenJson;
}

std::expected<InferenceMetadata, document::ReadError> read_inference_metadata(std::string_view text,
                                                                              DocumentFormat format) {
  switch (format) {
    case DocumentFormat::Yaml: return document::read_yaml<InferenceMetadata>(text);
    case DocumentFormat::Json: return document::read_json<InferenceMetadata>(text);
    case DocumentFormat::YamlThenJson: {
      auto y = document::read_yaml<InferenceMetadata>(text);
      // If YAML parsing fails, the caller sees only the JSON attempt's error; the YAML error is
      // dropped.
      if (y) return y;
      return document::read_json<InferenceMetadata>(text);
    }
  }
  // Reached only for a value outside the three enumerators, which is then parsed as JSON.
  return document::read_json<InferenceMetadata>(text);
}

}  // namespace vantro::metadata
