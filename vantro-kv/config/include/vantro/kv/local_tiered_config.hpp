// The settings of the local tiered KV connector (a hot tier in memory over an optional disk tier);
// standard types only, so a caller's own settings can extend it cheaply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace vantro::kv {

struct LocalTieredConfig {
  std::optional<std::filesystem::path> disk_path;
  std::uint64_t limit = 0;
  std::uint64_t page_size = 16;
  std::uint64_t hot_pages = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t reserved = 0;
  double cost_per_page = 1.0;
  std::uint8_t compression = 0;
};

}  // namespace vantro::kv
