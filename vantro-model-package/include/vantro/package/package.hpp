// Opening a model package, resolving the paths its records name and choosing variants.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vantro/package/manifest.hpp"

namespace vantro::package {

inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kComponentFileName = "component.json";
inline constexpr std::uint64_t MAX_PACKAGE_JSON_BYTES = 4194304;
inline constexpr std::string_view kSharedAssetPrefix = "sha256:";

class ModelPackage {
 public:
  // Reads and checks `dir`/manifest.json; `allow_installed` lets an "installed" layout use its
  // own path rules (otherwise every package follows the portable ones).
  static PackageResult<ModelPackage> open(const std::filesystem::path& dir, bool allow_installed);

  const std::filesystem::path& root() const { return root_; }
  const Manifest& manifest() const { return manifest_; }
  bool allow_installed() const { return allow_installed_; }
  bool installed_rules() const { return allow_installed_ && manifest_.layout == PackageLayout::Installed; }

 private:
  std::filesystem::path root_;
  Manifest manifest_;
  bool allow_installed_ = false;
};

struct VariantSelection {
  struct Named {
    std::string name;
  };
  struct Match {
    std::optional<std::string> execution_provider;
    std::optional<std::string> precision;
  };
  std::variant<Named, Match> request = Match{};

  static VariantSelection default_selection() { return {}; }
  static VariantSelection named(std::string name) { return {Named{std::move(name)}}; }
  static VariantSelection match(std::optional<std::string> ep, std::optional<std::string> precision) {
    return {Match{std::move(ep), std::move(precision)}};
  }
};

struct ResolvedVariant {
  std::string component_name;
  std::string variant_name;
  std::filesystem::path variant_directory;
  std::filesystem::path model_file;
  std::optional<std::filesystem::path> genai_config;
  std::optional<std::filesystem::path> inference_metadata;
  std::optional<std::filesystem::path> tokenizer;
};

// Whether `variant` meets every criterion `match` gives; a variant without `ep` meets no
// execution-provider criterion.
bool variant_matches(const Variant& variant, const VariantSelection::Match& match);

PackageResult<Component> load_component(const ModelPackage& package, std::string_view component);
PackageResult<ResolvedVariant> select_component_variant(const ModelPackage& package, std::string_view component,
                                                        const VariantSelection& selection);
PackageResult<ResolvedVariant> resolve_variant(const ModelPackage& package, std::string_view component,
                                               std::string_view variant_name, const Variant& variant);
// Loads every component in manifest order and resolves each of its variants.
PackageResult<void> check_component_map(const ModelPackage& package);

PackageResult<std::filesystem::path> resolve_package_reference(const ModelPackage& package,
                                                               const std::filesystem::path& base,
                                                               std::string_view reference);
PackageResult<std::filesystem::path> check_reference_target(const ModelPackage& package,
                                                            const std::filesystem::path& path);
PackageResult<std::optional<std::filesystem::path>> resolve_optional_file_reference(
    const ModelPackage& package, const std::filesystem::path& base, const std::optional<std::string>& reference,
    std::string_view label);

// True when the last path component's extension is "ortpackage" or "mavopackage" (any ASCII case).
bool has_package_extension(const std::filesystem::path& path);

// A path as messages show it (bytes that are not UTF-8 replaced).
std::string display_path(const std::filesystem::path& path);

}  // namespace vantro::package
