// Whole-file reads.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace vantro::base {

// The file's bytes; the open failure's errno, or EIO on a read failure.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

}  // namespace vantro::base
