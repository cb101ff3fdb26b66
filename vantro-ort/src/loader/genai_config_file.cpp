// Stands in for the genai_config importer's own lookup until that library joins the build.
#include "loader/paths.hpp"
#include "vantro/ort/model_loader.hpp"

namespace vantro::ort {

std::optional<std::filesystem::path> find_genai_config_file(const std::filesystem::path& dir) {
  std::filesystem::path candidate = dir / "genai_config.json";
  if (loader::is_file(candidate)) return candidate;
  return std::nullopt;
}

}  // namespace vantro::ort
