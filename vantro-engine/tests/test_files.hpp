// Whole-file reads and writes for tests that copy and edit fixture files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vantro/base/file.hpp"

namespace vantro::engine::test_files {

inline std::string read_file(const std::filesystem::path& path) {
  auto bytes = base::read_file_bytes(path);
  if (!bytes) {
    ADD_FAILURE() << "cannot read " << path << ": " << bytes.error().message();
    return {};
  }
  return std::move(*bytes);
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) ADD_FAILURE() << "cannot write " << path;
}

}  // namespace vantro::engine::test_files
