// File-system helpers of the model loader.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "vantro/base/strings.hpp"
#include "vantro/ort/error.hpp"

namespace vantro::ort::loader {

// A path as messages show it (bytes that are not UTF-8 replaced).
inline std::string shown(const std::filesystem::path& path) { return strings::lossy_utf8(path.native()); }

// A regular file, links followed; missing or unreadable paths are not files.
inline bool is_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// An Io error of the loader's own: the not-found kind with the message as its text.
inline OrtError not_found(std::string message) {
  return OrtError::io(std::make_error_code(std::errc::no_such_file_or_directory), std::move(message));
}

inline OrtError system_io(const std::error_code& ec) { return OrtError::io(ec, ec.message()); }

}  // namespace vantro::ort::loader
