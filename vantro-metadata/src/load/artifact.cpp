/*
 * Resolves file paths declared by a package against the package root and refuses any that leave
 * the root or are not regular files. It also names speculator proposal kinds and reads a legacy
 * config.json to recover a speculative sidecar. The public entry points run their work under
 * base::guard, whose first lambda maps a base::Failure to a MetadataLoadError. Out of memory keeps
 * its own kind, and any other failure becomes a parse error carrying the failure text.
 */
#include <fmt/format.h>

#include <cerrno>

#include "read_file.hpp"
#include "vantro/base/try.hpp"
#include "vantro/metadata/load.hpp"

namespace vantro::metadata {

namespace fs = std::filesystem;

namespace {

// Both the root and the artifact are canonicalized, so symlinks and '..' are resolved before
// containment is checked. For example, root /a/pkg with declared '../pkg2/x' becomes /a/pkg2/x and
// is refused. An absolute declared path replaces the root in the join and is then refused by the
// loop below.
std::expected<fs::path, MetadataLoadError> resolve_artifact(const fs::path& root, std::string_view declared,
                                                            std::string_view kind_label) {
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  // A root that cannot be canonicalized is an I/O error, while an artifact that cannot be
  // canonicalized is a parse error naming the joined path.
  if (ec) return std::unexpected(MetadataLoadError::io(ec, ec.message()));
  const fs::path joined = canonical_root / fs::path(std::string(declared));
  const fs::path artifact = fs::canonical(joined, ec);
  if (ec)
    return std::unexpected(MetadataLoadError::parse(
        fmt::format("{} artifact '{}' cannot be opened: {}", kind_label, joined.string(), ec.message())));
  // Component by component: /a/pkg does not contain /a/pkg2/x.
  auto r = canonical_root.begin();
  auto a = artifact.begin();
  // Each root component must equal the artifact component at the same position. The artifact may
  // have more components but not fewer.
  for (; r != canonical_root.end(); ++r, ++a) {
    if (a == artifact.end() || *a != *r)
      return std::unexpected(MetadataLoadError::parse(fmt::format("{} artifact '{}' escapes package root '{}'",
                                                                  kind_label, declared, canonical_root.string())));
  }
  // Checked after containment, so a directory or the root itself still fails here even though it
  // lies inside the root.
  if (!fs::is_regular_file(artifact, ec) || ec)
    return std::unexpected(
        MetadataLoadError::parse(fmt::format("{} artifact '{}' is not a file", kind_label, artifact.string())));
  return artifact;
}

}  // namespace

std::expected<fs::path, MetadataLoadError> check_package_artifact(const fs::path& root, std::string_view declared,
                                                                  std::string_view kind_label) {
  return base::guard(
      [](const base::Failure& f) {
        return std::unexpected(f.kind == base::Failure::Kind::OutOfMemory ? MetadataLoadError::out_of_memory()
                                                                          : MetadataLoadError::parse(std::string(f.what)));
      },
      [&] { return resolve_artifact(root, declared, kind_label); });
}

// Known kinds print their bare name, and Unknown shows the authored text; for example, text foo
// gives Unknown("foo").
std::string proposal_type_text(const SpeculatorProposalType& type) {
  using K = SpeculatorProposalType::Kind;
  switch (type.kind) {
    case K::Eagle3: return "Eagle3";
    case K::PEagle: return "PEagle";
    case K::Mtp: return "Mtp";
    case K::DFlash: return "DFlash";
    case K::SharedKv: return "SharedKv";
    case K::Unknown: break;
  }
  return fmt::format("Unknown(\"{}\")", type.text);
}

// Gives nullopt when config.json is absent or not a regular file, or when it has no speculator
// section. An unreadable or unparsable config is an error.
std::expected<std::optional<LegacySpeculativeSidecar>, MetadataLoadError> migrate_legacy_speculative_config(
    const fs::path& dir) {
  using R = std::expected<std::optional<LegacySpeculativeSidecar>, MetadataLoadError>;
  return base::guard(
      [](const base::Failure& f) {
        return std::unexpected(f.kind == base::Failure::Kind::OutOfMemory ? MetadataLoadError::out_of_memory()
                                                                          : MetadataLoadError::parse(std::string(f.what)));
      },
      [&]() -> R {
        const fs::path config = dir / "config.json";
        std::error_code ec;
        const auto status = fs::status(config, ec);
        // Absence is the ordinary case; a status that cannot be read (permission denied) is not.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
          return std::unexpected(MetadataLoadError::io(ec, ec.message()));
        // By this point ec can only be one of the two absence codes, so a missing parent directory
        // also yields nullopt.
        if (ec || !fs::is_regular_file(status)) return std::nullopt;
        // read_regular_file checks the opened file's type again and also enforces the size cap and
        // UTF-8 validity.
        VANTRO_TRY_ASSIGN(std::string text, detail::read_regular_file(config));
        auto parsed = read_legacy_config(text);
        if (!parsed)
          return std::unexpected(
              MetadataLoadError::parse(fmt::format("legacy config '{}' cannot be read for speculative migration: {}",
                                                   config.string(), parsed.error().text())));
        if (!parsed->speculator_config) return std::nullopt;
        return LegacySpeculativeSidecar{dir, parsed->speculator_config->proposal_type};
      });
}

}  // namespace vantro::metadata
