#include "vantro/metadata/probe.hpp"

#include "vantro/metadata/legacy.hpp"

namespace vantro::metadata {

namespace {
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
  return probe_text(*text, legacy ? DocumentFormat::Json : format_for_path(path), legacy);
}

}  // namespace vantro::metadata
