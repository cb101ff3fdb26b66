// Reading a whole document file for the loaders of this folder.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "vantro/metadata/load.hpp"

namespace vantro::metadata::detail {

// The file's text: a regular file only (opened without blocking, so a FIFO never stalls),
// at most kMaxMetadataDocumentBytes, valid UTF-8; Io errors otherwise.
std::expected<std::string, MetadataLoadError> read_regular_file(const std::filesystem::path& path);

}  // namespace vantro::metadata::detail
