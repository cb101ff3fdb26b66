/*
 * Provides entry points that take metadata from raw text, a file or a package directory. They
 * return either the document rewritten as metadata JSON or the validation findings, and flatten
 * every failure into a display string. Legacy configs go through their own reader before being
 * written out as metadata JSON. probe_file reads under a fixed size limit and hands the text to
 * probe_text. probe_validate resolves a directory to its metadata file, then loads and validates
 * that file.
 */
#include "vantro/metadata/probe.hpp"

#include <filesystem>
#include <system_error>

#include "vantro/metadata/find.hpp"
#include "vantro/metadata/legacy.hpp"
#include "vantro/metadata/load.hpp"
#include "vantro/metadata/validate.hpp"
#include "vantro/metadata/workflow_pass.hpp"

namespace vantro::metadata {

namespace {
// Size limit passed to the document reader: 64 << 20 bytes, which is 64 MiB.
constexpr std::uint64_t kMaxDocumentBytes = 64ull << 20;
}

std::expected<std::string, std::string> probe_text(std::string_view text, DocumentFormat format, bool legacy) {
  if (legacy) {
    auto c = read_legacy_config(text);
    if (!c) return std::unexpected(c.error().text());
    return write_metadata_json(*c);
  }
  auto m = read_inference_metadata(text, format);
  if (!m) return std::unexpected(m.error().text());
  return write_metadata_json(*m);
}

std::expected<std::string, std::string> probe_file(const std::string& path, bool legacy) {
  auto text = document::read_document_file(path, kMaxDocumentBytes);
  if (!text) return std::unexpected(text.error().text());
  // Legacy input is passed as JSON whatever its extension, although probe_text never looks at the
  // format on the legacy path.
  return probe_text(*text, legacy ? DocumentFormat::Json : format_for_path(path), legacy);
}

std::expected<std::vector<std::string>, std::string> probe_validate(const std::string& dir_or_file) {
  std::filesystem::path path = dir_or_file;
  std::error_code ec;
  // A directory is replaced by the metadata file found inside it. Any other path is loaded
  // directly as a file, including one whose status cannot be read, since the error code is not
  // inspected.
  if (std::filesystem::is_directory(path, ec)) {
    auto found = find_inference_metadata_file(path);
    if (!found)
      return std::unexpected("package directory '" + dir_or_file +
                             "' holds no inference_metadata.yaml, inference_metadata.yml or inference_metadata.json");
    path = *found;
  }
  auto doc = load_inference_metadata_file(path);
  if (!doc) return std::unexpected(doc.error().display());
  // A non-empty list of findings is still returned as success; only a failure to load or to run
  // validation becomes an error.
  auto findings = validate_inference_metadata(*doc, default_validation_services());
  if (!findings) return std::unexpected(findings.error().display());
  return std::move(*findings);
}

}  // namespace vantro::metadata
