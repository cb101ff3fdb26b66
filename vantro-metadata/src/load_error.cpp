/*
 * Builds and renders MetadataLoadError, a tagged error whose kind_ decides which other field is
 * meaningful. Each factory default-constructs an error and fills only the fields its kind uses;
 * cause() and display() read them back by switching on kind_. The file also formats versions for
 * messages, finds a root key's position in the root record's declared key order, and checks the
 * two preconditions for speculative sampling.
 */
#include "vantro/metadata/load_error.hpp"

#include <fmt/format.h>

namespace vantro::metadata {

// Renders a version such as {1, 8} as "v1.8"; every version shown in these messages goes through
// it.
std::string schema_version_text(const SchemaVersion& v) { return fmt::format("v{}.{}", v.major, v.minor); }

MetadataLoadError MetadataLoadError::io(std::error_code cause, std::string text) {
  MetadataLoadError e;
  e.kind_ = MetadataLoadErrorKind::Io;
  // io_ is only handed out by cause(), and only for the Io kind.
  e.io_ = cause;
  e.message_ = std::move(text);
  return e;
}

MetadataLoadError MetadataLoadError::parse(std::string message) {
  MetadataLoadError e;
  e.kind_ = MetadataLoadErrorKind::Parse;
  e.message_ = std::move(message);
  return e;
}

MetadataLoadError MetadataLoadError::unsupported_schema(UnsupportedSchemaVersion v) {
  MetadataLoadError e;
  e.kind_ = MetadataLoadErrorKind::UnsupportedSchema;
  // unsupported_ is read only by display(), in the UnsupportedSchema case.
  e.unsupported_ = std::move(v);
  return e;
}

// Carries no message; display() supplies fixed text for this kind.
MetadataLoadError MetadataLoadError::out_of_memory() {
  MetadataLoadError e;
  e.kind_ = MetadataLoadErrorKind::OutOfMemory;
  return e;
}

// Every kind except Io yields nullopt, even though io_ exists on every error.
std::optional<std::error_code> MetadataLoadError::cause() const {
  if (kind_ == MetadataLoadErrorKind::Io) return io_;
  return std::nullopt;
}

std::string MetadataLoadError::display() const {
  switch (kind_) {
    case MetadataLoadErrorKind::Io: return "IO error: " + message_;
    case MetadataLoadErrorKind::Parse: return "Parse error: " + message_;
    case MetadataLoadErrorKind::OutOfMemory:
      return "out of memory while loading the inference-metadata document";
    // UnsupportedSchema breaks out of the switch because its message is built from unsupported_
    // below.
    case MetadataLoadErrorKind::UnsupportedSchema: break;
  }
  const auto& u = unsupported_;
  // Errors from a source with no path are described as in-memory.
  std::string source = u.document.path ? fmt::format("file '{}'", *u.document.path) : "an in-memory source";
  std::string observed = schema_version_text(u.observed);
  std::string minimum = schema_version_text(u.supported.minimum);
  std::string maximum = schema_version_text(u.supported.maximum);
  // Same major means a newer minor, for example observed v1.9 with support up to v1.8, so the
  // advice is to upgrade or re-emit within range. Any other major, higher or lower such as v2.0 or
  // v0.3, gets the different-contract message.
  if (u.observed.major == u.supported.maximum.major) {
    return fmt::format(
        "inference-metadata document from {} declares unsupported schema version {}, and this build reads up to {}. "
        "The document is not malformed: upgrade the runtime, or re-emit the package within {} through {} without "
        "newer fields",
        source, observed, maximum, minimum, maximum);
  }
  return fmt::format(
      "inference-metadata document from {} declares unsupported schema version {}, and this build reads major "
      "version {} ({} through {}). A major version is a different contract, not a longer one. The document is not "
      "malformed: use a runtime that declares {}.x support",
      source, observed, u.supported.maximum.major, minimum, maximum, u.observed.major);
}

// The result is the key's index in the root record's declared order, found by linear scan. An
// unknown key gets unknown_field's message listing all valid keys.
std::expected<std::size_t, std::string> root_key_position(std::string_view key) {
  // The root record's own key list: one source for the reader and this check.
  const auto& keys = document_description(std::type_identity<InferenceMetadata>{}).info().keys;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return std::unexpected(document::msg::unknown_field(key, keys.views()));
}

std::expected<void, std::string> check_speculative_sampling(const SpeculativeContract& contract) {
  // Missing probabilities are checked first, so a contract lacking both properties reports only
  // this error.
  if (!contract.verification.probabilities)
    return std::unexpected(std::string(
        "speculative sampling was requested, but speculative.verification.probabilities is absent. Declare both "
        "proposal and target probability outputs for distribution-preserving rejection sampling, or use greedy "
        "verification."));
  if (!contract.distribution_preserving)
    return std::unexpected(std::string(
        "speculative sampling was requested, but this contract does not claim distribution_preserving. Use greedy "
        "verification or re-export a proposer with exact proposal/target probability correction."));
  return {};
}

}  // namespace vantro::metadata
