#include "vantro/base/file.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

namespace vantro::base {

std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::string bytes;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) bytes.append(buffer, n);
  if (std::ferror(file.get())) return std::unexpected(std::error_code(EIO, std::generic_category()));
  return bytes;
}

}  // namespace vantro::base
