// Loading an inference-metadata document: finding it in a package directory, reading it (a raw
// pass over the generic tree for retired keys and version-gated features, then the typed read),
// the schema version and its feature gate, artifact paths confined to the package, and the legacy
// speculative sidecar of a model's `config.json`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vantro/document/yaml.hpp"
#include "vantro/metadata/legacy.hpp"
#include "vantro/metadata/load_error.hpp"
#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

// The versions this build reads: v1.0 through v1.8.
inline constexpr SupportedSchemaVersions kSupportedSchemaVersions{{1, 0}, {1, 8}};

// Versions compare by major, then minor.
inline auto operator<=>(const SchemaVersion& a, const SchemaVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  return a.minor <=> b.minor;
}

// Nothing (absent or null) means v1.0; otherwise "v<major>.<minor>" or "<major>.<minor>" (a lone
// major means minor 0) after trimming white space, or the message naming the text as given.
std::expected<SchemaVersion, std::string> parse_schema_version(std::optional<std::string_view> text);

enum class SchemaFeature : std::uint8_t { OutputFamilies, TransactionPublication, CompressedAttentionGroups };
SchemaVersion schema_feature_minimum(SchemaFeature feature);
std::string_view schema_feature_description(SchemaFeature feature);

// Nothing when `authored` allows the feature; otherwise the refusal naming `location`.
std::optional<std::string> require_schema_feature(const SchemaVersion& authored, SchemaFeature feature,
                                                  std::string_view location);

// The raw-document pass: the first retired key, unreadable or unsupported `schema_version`, or
// feature the authored version refuses (or requires and lacks), in a fixed order.
std::optional<MetadataLoadError> check_retired_keys(const document::YamlGeneric& root);

// Reads document text: the raw pass (when the text reads as a generic tree), then the typed read
// chosen by `extension` ("yaml"/"yml", "json", anything else YAML then JSON).
std::expected<InferenceMetadata, MetadataLoadError> parse_inference_metadata_text(
    std::string_view text, std::optional<std::string_view> extension);
std::expected<InferenceMetadata, MetadataLoadError> read_inference_metadata_yaml(std::string_view text);
std::expected<InferenceMetadata, MetadataLoadError> read_inference_metadata_json(std::string_view text);

// Documents larger than this are refused before they are read.
inline constexpr std::uint64_t kMaxMetadataDocumentBytes = 64ull << 20;

// Reads a document file (regular files only, UTF-8, at most kMaxMetadataDocumentBytes). An
// unsupported version names the file.
std::expected<InferenceMetadata, MetadataLoadError> load_inference_metadata_file(const std::filesystem::path& path);

// The extension of a path's last component: the text after its last dot, none when it has no dot
// or only a leading one, or is not UTF-8.
std::optional<std::string> metadata_file_extension(const std::filesystem::path& path);

// The canonical path of an artifact declared relative to the package root; refused when it
// cannot be resolved, resolves outside the root (links followed) or is not a regular file.
std::expected<std::filesystem::path, MetadataLoadError> check_package_artifact(const std::filesystem::path& root,
                                                                               std::string_view declared,
                                                                               std::string_view kind_label);

// A legacy `config.json` that declares a speculator: the directory and its proposal type.
struct LegacySpeculativeSidecar {
  std::filesystem::path package_dir;
  SpeculatorProposalType proposal_type;
};
// "Eagle3", "PEagle", "Mtp", "DFlash", "SharedKv", or Unknown("<text>").
std::string proposal_type_text(const SpeculatorProposalType& type);

// Nothing when the directory has no `config.json` regular file or it declares no
// `speculator_config`; a status that cannot be read (other than absence) is an Io error.
std::expected<std::optional<LegacySpeculativeSidecar>, MetadataLoadError> migrate_legacy_speculative_config(
    const std::filesystem::path& dir);

}  // namespace vantro::metadata
