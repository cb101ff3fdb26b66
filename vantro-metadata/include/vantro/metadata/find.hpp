// Finding the inference-metadata document of a package directory.
#pragma once

#include <filesystem>
#include <optional>

namespace vantro::metadata {

// The first of "inference_metadata.yaml", "inference_metadata.yml", "inference_metadata.json" in
// `dir` that is a regular file (links followed); nothing when none is. Never fails.
std::optional<std::filesystem::path> find_inference_metadata_file(const std::filesystem::path& dir);

}  // namespace vantro::metadata
