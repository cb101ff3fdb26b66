// The error of loading an inference-metadata document, the closed set of root keys, and the
// check of a speculative contract before speculative sampling.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "vantro/metadata/types.hpp"

namespace vantro::metadata {

struct SchemaVersion {
  std::uint32_t major = 1;
  std::uint32_t minor = 0;
  friend bool operator==(const SchemaVersion&, const SchemaVersion&) = default;
};
std::string schema_version_text(const SchemaVersion& v);  // "v{major}.{minor}"

struct SupportedSchemaVersions {
  SchemaVersion minimum;  // inclusive
  SchemaVersion maximum;  // inclusive
};

// Where a document came from: a file (shown as "file '{path}'") or memory ("an in-memory source").
struct DocumentSource {
  std::optional<std::string> path;
};

struct UnsupportedSchemaVersion {
  // The family has one value, the inference-metadata document ("inference-metadata").
  SchemaVersion observed;
  SupportedSchemaVersions supported;
  DocumentSource document;
};

enum class MetadataLoadErrorKind : std::uint8_t { Io, Parse, UnsupportedSchema, OutOfMemory };

class MetadataLoadError {
 public:
  static MetadataLoadError io(std::error_code cause, std::string text);
  static MetadataLoadError parse(std::string message);
  static MetadataLoadError unsupported_schema(UnsupportedSchemaVersion v);
  static MetadataLoadError out_of_memory();

  MetadataLoadErrorKind kind() const { return kind_; }
  // The I/O error for Io; none otherwise.
  std::optional<std::error_code> cause() const;
  const std::string& message() const { return message_; }
  const UnsupportedSchemaVersion& unsupported() const { return unsupported_; }

  // "IO error: {}", "Parse error: {}", or one of the two unsupported-version texts.
  std::string display() const;

 private:
  MetadataLoadErrorKind kind_ = MetadataLoadErrorKind::Parse;
  std::error_code io_;
  std::string message_;
  UnsupportedSchemaVersion unsupported_;
};

// The position of a root key among the document's eleven keys, or the unknown-key message
// listing them.
std::expected<std::size_t, std::string> root_key_position(std::string_view key);

// Whether the contract allows speculative sampling; the refusal's text otherwise.
std::expected<void, std::string> check_speculative_sampling(const SpeculativeContract& contract);

}  // namespace vantro::metadata
