#include "vantro/metadata/find.hpp"

#include <array>
#include <new>
#include <string_view>
#include <system_error>

namespace vantro::metadata {

std::optional<std::filesystem::path> find_inference_metadata_file(const std::filesystem::path& dir) {
  static constexpr std::array<std::string_view, 3> kNames{"inference_metadata.yaml", "inference_metadata.yml",
                                                          "inference_metadata.json"};
  try {
    for (auto name : kNames) {
      std::filesystem::path candidate = dir / name;
      std::error_code ec;
      if (std::filesystem::is_regular_file(candidate, ec) && !ec) return candidate;
    }
  } catch (const std::bad_alloc&) {
    // Out of memory while joining the path: nothing found.
  }
  return std::nullopt;
}

}  // namespace vantro::metadata
