/*
 * Looks in one directory for the inference metadata file and returns the first candidate name that
 * exists there as a regular file, or nothing.
 */
#include "vantro/metadata/find.hpp"

#include <array>
#include <string_view>
#include <system_error>

#include "vantro/base/try.hpp"

namespace vantro::metadata {

std::optional<std::filesystem::path> find_inference_metadata_file(const std::filesystem::path& dir) {
  // Search order is .yaml, then .yml, then .json, so when several exist the earliest name in this
  // list wins.
  static constexpr std::array<std::string_view, 3> kNames{"inference_metadata.yaml", "inference_metadata.yml",
                                                          "inference_metadata.json"};
  // Out of memory while joining a path finds nothing: this lookup never fails.
  return base::guard([](const base::Failure&) { return std::optional<std::filesystem::path>(); },
                     [&]() -> std::optional<std::filesystem::path> {
                       for (auto name : kNames) {
                         std::filesystem::path candidate = dir / name;
                         std::error_code ec;
                         // A status error such as permission denied is treated like absence, and
                         // the next name is tried.
                         if (std::filesystem::is_regular_file(candidate, ec) && !ec) return candidate;
                       }
                       return std::nullopt;
                     });
}

}  // namespace vantro::metadata
