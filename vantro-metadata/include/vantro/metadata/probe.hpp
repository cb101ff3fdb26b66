// The reading function behind the `metadata-probe` test utility and its fuzz target.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/metadata/metadata.hpp"

namespace vantro::metadata {

// Reads `text` as an inference-metadata document (or, with `legacy`, as a legacy `config.json`)
// and returns its canonical JSON, or the reader's error text.
std::expected<std::string, std::string> probe_text(std::string_view text, DocumentFormat format, bool legacy);

// The same for a file (the format from its extension; files over 64 MiB are refused).
std::expected<std::string, std::string> probe_file(const std::string& path, bool legacy);

// Loads a document as the engine does (a directory is searched for its metadata document) and
// validates it: the findings (empty when clean), or the load error's display text.
std::expected<std::vector<std::string>, std::string> probe_validate(const std::string& dir_or_file);

}  // namespace vantro::metadata
