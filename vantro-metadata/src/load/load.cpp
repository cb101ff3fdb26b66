/*
 * Reads metadata documents from disk and parses them into InferenceMetadata. A file is read whole
 * by read_regular_file, and its extension selects YAML, JSON, or YAML-then-JSON. Before the typed
 * read, the text is also read as a generic YAML tree and passed to check_retired_keys, and any
 * finding from that pass ends the load. Each entry point runs under base::guard with load_failure,
 * so a base::Failure becomes an out-of-memory or parse MetadataLoadError.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"
#include "vantro/document/byte_order_mark.hpp"
#include "vantro/metadata/load.hpp"
#include "vantro/metadata/metadata.hpp"
#include "read_file.hpp"

namespace vantro::metadata {

namespace {

auto load_failure = [](const base::Failure& f) {
  return std::unexpected(f.kind == base::Failure::Kind::OutOfMemory
                             ? MetadataLoadError::out_of_memory()
                             : MetadataLoadError::parse(std::string(f.what)));
};

// Converts a reader error into a parse MetadataLoadError that carries only the error's text.
std::expected<InferenceMetadata, MetadataLoadError> typed(std::string_view text, DocumentFormat format) {
  auto r = read_inference_metadata(text, format);
  if (!r) return std::unexpected(MetadataLoadError::parse(r.error().text()));
  return std::move(*r);
}

// Wraps an errno value in a generic-category error code and uses the system message for that code.
MetadataLoadError io_error(int err) {
  std::error_code ec(err, std::generic_category());
  return MetadataLoadError::io(ec, ec.message());
}

}  // namespace

// Reads a whole regular file. Opened without blocking so a FIFO or device never stalls the load;
// anything but a regular file is refused.
std::expected<std::string, MetadataLoadError> detail::read_regular_file(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by child processes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(io_error(errno));
  // Closes the descriptor on every return path once the open has succeeded.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(io_error(errno));
  if (!S_ISREG(st.st_mode)) {
    std::error_code ec = std::make_error_code(std::errc::invalid_argument);
    return std::unexpected(MetadataLoadError::io(ec, "not a regular file"));
  }
  // The size from fstat is checked before any read so an oversized file fails early. The loop
  // checks again because the file can grow while it is being read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxMetadataDocumentBytes) {
    std::error_code ec = std::make_error_code(std::errc::file_too_large);
    return std::unexpected(MetadataLoadError::io(
        ec, "the document is larger than " + std::to_string(kMaxMetadataDocumentBytes) + " bytes"));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    // A read interrupted by a signal (EINTR) is retried, and a result of zero bytes marks end of
    // file.
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(errno));
    }
    if (n == 0) break;
    // The check runs before appending, so text never exceeds kMaxMetadataDocumentBytes, and a file
    // exactly at the limit is accepted.
    if (text.size() + static_cast<std::size_t>(n) > kMaxMetadataDocumentBytes) {
      std::error_code ec = std::make_error_code(std::errc::file_too_large);
      return std::unexpected(MetadataLoadError::io(
          ec, "the document is larger than " + std::to_string(kMaxMetadataDocumentBytes) + " bytes"));
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Validation runs on the whole text, so a multi-byte sequence split across two 64 KiB reads is
  // not misjudged.
  if (!utf8::is_valid(text)) {
    std::error_code ec = std::make_error_code(std::errc::illegal_byte_sequence);
    return std::unexpected(MetadataLoadError::io(ec, "stream did not contain valid UTF-8"));
  }
  return text;
}

std::expected<InferenceMetadata, MetadataLoadError> read_inference_metadata_yaml(std::string_view text) {
  return base::guard(load_failure, [&] { return typed(text, DocumentFormat::Yaml); });
}
std::expected<InferenceMetadata, MetadataLoadError> read_inference_metadata_json(std::string_view text) {
  return base::guard(load_failure, [&] { return typed(text, DocumentFormat::Json); });
}

std::expected<InferenceMetadata, MetadataLoadError> parse_inference_metadata_text(
    std::string_view text, std::optional<std::string_view> extension) {
  return base::guard(load_failure, [&]() -> std::expected<InferenceMetadata, MetadataLoadError> {
    // When the text does not parse as generic YAML, the retired-key pass is skipped.
    if (auto tree = document::read_yaml_generic(text))
      if (auto finding = check_retired_keys(*tree)) return std::unexpected(std::move(*finding));
    // The extension comparison is case-sensitive. No extension, or any other one such as 'YAML' or
    // 'txt', falls back to YamlThenJson.
    if (extension == "yaml" || extension == "yml") return typed(text, DocumentFormat::Yaml);
    if (extension == "json") return typed(text, DocumentFormat::Json);
    return typed(text, DocumentFormat::YamlThenJson);
  });
}

// Returns the text after the last dot of the file name; for example, 'a.tar.json' gives 'json'. A
// name with no dot, or whose only dot is leading as in '.yaml', has no extension. A non-UTF-8
// extension is dropped, so format selection falls back to YamlThenJson.
std::optional<std::string> metadata_file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!utf8::is_valid(ext)) return std::nullopt;
  return ext;
}

std::expected<InferenceMetadata, MetadataLoadError> load_inference_metadata_file(const std::filesystem::path& path) {
  return base::guard(load_failure, [&]() -> std::expected<InferenceMetadata, MetadataLoadError> {
    VANTRO_TRY_ASSIGN(std::string text, detail::read_regular_file(path));
    auto ext = metadata_file_extension(path);
    auto doc = parse_inference_metadata_text(text, ext ? std::optional<std::string_view>(*ext) : std::nullopt);
    // An unsupported-schema error gets this file's path written into its document so the message
    // points at the file.
    if (!doc && doc.error().kind() == MetadataLoadErrorKind::UnsupportedSchema) {
      auto u = doc.error().unsupported();
      u.document.path = path.string();
      return std::unexpected(MetadataLoadError::unsupported_schema(std::move(u)));
    }
    // The JSON reader takes a byte-order mark for a character that cannot begin a value (YAML
    // allows one).
    const bool json_read = ext != "yaml" && ext != "yml";
    // json_read is true unless the extension is yaml or yml, so it also covers the YamlThenJson
    // fallback. Only a parse failure in that case gets a byte-order-mark note appended.
    if (!doc && json_read && doc.error().kind() == MetadataLoadErrorKind::Parse) {
      if (auto refusal = document::byte_order_mark_refusal(text, "the file")) {
        return std::unexpected(MetadataLoadError::parse(fmt::format("{} ({})", doc.error().message(), *refusal)));
      }
    }
    return doc;
  });
}

}  // namespace vantro::metadata
