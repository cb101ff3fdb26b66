/*
 * Locates the files a model load needs: tokenizer.json, the graph file, inference metadata and a
 * genai config. It works either from a plain model directory or from a package whose manifest
 * selects a component variant. Plain directories prefer decoder.onnx, then decoder.onnx.textproto,
 * then the single graph file present. Packages use the "model" component or the only one, select a
 * variant, and retry with a provider-neutral variant before refusing with a list of what the
 * variants offer. A separate helper resolves relative paths inside the model directory and refuses
 * escapes through ".." or links.
 */
#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "loader/paths.hpp"
#include "vantro/base/file.hpp"
#include "vantro/base/try.hpp"
#include "vantro/metadata/find.hpp"
#include "vantro/genai_config/import.hpp"
#include "vantro/ort/model_loader.hpp"

namespace vantro::ort {

namespace fs = std::filesystem;
using loader::is_file;
using loader::shown;

namespace {

// The importer's lookup; a failed existence check (not "absent") is an error of the load.
Result<std::optional<fs::path>> genai_config_file(const fs::path& dir) {
  auto found = genai_config::find_genai_config_file(dir);
  // A failed lookup becomes an invalid-argument error, while an absent config is a successful
  // nullopt.
  if (!found) return std::unexpected(OrtError::invalid_argument(found.error().message()));
  return std::move(*found);
}

}  // namespace

namespace {

// Only ASCII letters are folded, so any other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) { return strings::ascii_lower(a) == strings::ascii_lower(b); }

// The extension of a file name (text after its last '.'; none for names starting with their only dot).
std::optional<std::string> extension_of(const fs::path& path) {
  // A name with no dot, or a name like ".hidden", has no extension. For "a.onnx" the extension
  // ".onnx" loses its dot through substr(1).
  if (!path.has_extension()) return std::nullopt;
  return path.extension().native().substr(1);
}

bool is_graph_candidate(const fs::path& path) {
  auto ext = extension_of(path);
  if (!ext) return false;
  if (ascii_iequal(*ext, "onnx")) return true;
  if (!ascii_iequal(*ext, "textproto")) return false;
  // A textproto counts only as "name.onnx.textproto", whose stem carries an onnx extension. So
  // "m.ONNX.TextProto" qualifies and "m.textproto" does not.
  auto inner = extension_of(path.stem());
  return inner && ascii_iequal(*inner, "onnx");
}

// A variant that names no execution provider runs on any. For a selection naming a provider that no
// variant names: the first variant naming none that meets the selection's other criteria.
std::optional<package::VariantSelection> provider_neutral_selection(const package::ModelPackage& pkg,
                                                                    std::string_view component,
                                                                    const package::VariantSelection& selection) {
  const auto* match = std::get_if<package::VariantSelection::Match>(&selection.request);
  // Only a Match request that names a provider gets a fallback.
  if (!match || !match->execution_provider) return std::nullopt;
  auto loaded = package::load_component(pkg, component);
  if (!loaded) return std::nullopt;
  // The retry keeps the requested precision and drops the provider.
  const package::VariantSelection::Match rest{std::nullopt, match->precision};
  // The first provider-less variant that matches, in the iteration order of loaded->variants, is
  // chosen by name.
  for (const auto& [name, variant] : loaded->variants)
    if (!variant.ep && package::variant_matches(variant, rest)) return package::VariantSelection::named(name);
  return std::nullopt;
}

// The refusal of a selection no variant meets, naming the manifest and what its variants offer.
OrtError no_matching_variant(const fs::path& dir, const package::ModelPackage& pkg, std::string_view component,
                             const package::VariantSelection& selection, const package::PackageError& error) {
  std::string text = error.display();
  const auto* match = std::get_if<package::VariantSelection::Match>(&selection.request);
  auto loaded = package::load_component(pkg, component);
  // Without a provider in the request, or when the component cannot be loaded, only the package
  // error's text is given.
  if (!match || !match->execution_provider || !loaded) return OrtError::invalid_argument(std::move(text));
  std::string offered;
  for (const auto& [name, variant] : loaded->variants) {
    if (!offered.empty()) offered += ", ";
    // Each entry reads like "'a' (cpu)" or "'b' (any provider)".
    offered += fmt::format("'{}' ({})", name, variant.ep ? *variant.ep : std::string("any provider"));
  }
  text += fmt::format("; the variants of component '{}' in {} are {}: add one whose \"ep\" is \"{}\", or one "
                      "without \"ep\"",
                      component, shown(dir / package::kManifestFileName), offered, *match->execution_provider);
  return OrtError::invalid_argument(std::move(text));
}

// "; {path} is a directory, not a regular file" for each entry named like a graph file that exists
// but is not a regular file (a directory, a FIFO, ...), which the search passes over.
std::string unreadable_graph_entries(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::pair<fs::path, std::string_view>> found;
  // A listing error simply ends the walk, since this only adds detail to a message.
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_graph_candidate(it->path())) continue;
    if (const auto kind = base::non_regular_file_kind(it->path())) found.emplace_back(it->path(), *kind);
  }
  // Sorting keeps the message in a stable order.
  std::sort(found.begin(), found.end());
  std::string text;
  for (const auto& [path, kind] : found) text += fmt::format("; {} is {}, not a regular file", shown(path), kind);
  return text;
}

Result<fs::path> single_graph_file(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(loader::system_io(ec));
  std::vector<fs::path> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An iteration error stops the scan and keeps the candidates gathered so far.
    if (ec) break;
    // is_file leaves out non-regular entries, and unreadable_graph_entries names them later if
    // nothing is found.
    if (is_file(it->path()) && is_graph_candidate(it->path())) candidates.push_back(it->path());
  }
  std::sort(candidates.begin(), candidates.end());
  std::set<fs::path> binaries;
  for (const auto& c : candidates)
    if (ascii_iequal(*extension_of(c), "onnx")) binaries.insert(c);
  // A text model beside its binary twin drops out. With "m.onnx" and "m.onnx.textproto" present,
  // replace_extension gives "m.onnx", so only the binary stays. The comparison is exact and
  // case-sensitive.
  std::erase_if(candidates, [&](const fs::path& c) {
    if (!ascii_iequal(*extension_of(c), "textproto")) return false;
    fs::path without = c;
    without.replace_extension();
    return binaries.contains(without);
  });
  if (candidates.empty()) return fail(loader::not_found(fmt::format("no .onnx model found in {}{}", shown(dir),
                                                                   unreadable_graph_entries(dir))));
  if (candidates.size() > 1) {
    std::string list;
    // The sorted candidates are listed, each in quotes, separated by commas.
    for (const auto& c : candidates) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", shown(c));
    return invalid(fmt::format("multiple .onnx files found in {}; expected decoder.onnx or exactly one .onnx file: [{}]",
                               shown(dir), list));
  }
  return candidates.front();
}

OrtError from_package(const package::PackageError& e) { return OrtError::invalid_argument(e.display()); }

}  // namespace

std::optional<fs::path> find_package_metadata_file(const fs::path& dir) {
  return metadata::find_inference_metadata_file(dir);
}

OrtError model_dir_missing_error(const fs::path& dir) {
  return OrtError::invalid_argument(fmt::format("model directory does not exist: {}", shown(dir)));
}

Result<fs::path> decoder_graph_file(const fs::path& dir) {
  // The fixed names are checked first, case-sensitively and binary before text. Only then is the
  // directory scanned.
  if (is_file(dir / "decoder.onnx")) return dir / "decoder.onnx";
  if (is_file(dir / "decoder.onnx.textproto")) return dir / "decoder.onnx.textproto";
  return single_graph_file(dir);
}

Result<ModelFiles> resolve_model_directory_files(const fs::path& dir) {
  ModelFiles files;
  files.tokenizer_path = dir / "tokenizer.json";
  // A missing tokenizer fails before any graph search.
  if (!is_file(files.tokenizer_path))
    return fail(loader::not_found(fmt::format("tokenizer.json not found in {}", shown(dir))));
  VANTRO_TRY_ASSIGN(files.model_path, decoder_graph_file(dir));
  // Inference metadata is optional, so its absence is not an error.
  files.inference_metadata_path = metadata::find_inference_metadata_file(dir);
  VANTRO_TRY_ASSIGN(files.genai_config_path, genai_config_file(dir));
  files.model_dir = dir;
  return files;
}

Result<ModelFiles> resolve_model_package(const fs::path& dir, const package::VariantSelection& selection) {
  auto opened = package::ModelPackage::open(dir, false);
  if (!opened) return fail(from_package(opened.error()));
  const package::ModelPackage& pkg = *opened;
  if (auto checked = package::check_component_map(pkg); !checked) return fail(from_package(checked.error()));
  const auto& components = pkg.manifest().components;
  std::string component;
  // For example, components {"model", "vision"} pick "model", {"vision"} picks "vision", and {"a",
  // "b"} is refused.
  if (components.contains("model")) {
    component = "model";
  } else if (components.size() == 1) {
    component = components[0].first;
  } else {
    return invalid("model package must contain a 'model' component when multiple components exist");
  }
  auto variant = package::select_component_variant(pkg, component, selection);
  // Only a NoMatchingVariant error triggers the provider-neutral retry; other errors pass through
  // at the check below.
  if (!variant && variant.error().kind() == package::PackageError::Kind::NoMatchingVariant) {
    if (auto neutral = provider_neutral_selection(pkg, component, selection))
      variant = package::select_component_variant(pkg, component, *neutral);
  }
  // The error here is the retry's own error if a retry happened, otherwise the first selection's
  // error.
  if (!variant && variant.error().kind() == package::PackageError::Kind::NoMatchingVariant)
    return fail(no_matching_variant(dir, pkg, component, selection, variant.error()));
  if (!variant) return fail(from_package(variant.error()));
  // A tokenizer directory named by the variant overrides the variant's own directory.
  const fs::path tokenizer_dir = variant->tokenizer.value_or(variant->variant_directory);
  ModelFiles files;
  files.tokenizer_path = tokenizer_dir / "tokenizer.json";
  if (!is_file(files.tokenizer_path))
    return fail(
        loader::not_found(fmt::format("tokenizer.json not found in resolved tokenizer directory {}", shown(tokenizer_dir))));
  files.model_dir = variant->variant_directory;
  files.model_path = variant->model_file;
  // Entries named explicitly by the variant win over searching the variant directory.
  files.inference_metadata_path = variant->inference_metadata
                                      ? variant->inference_metadata
                                      : metadata::find_inference_metadata_file(variant->variant_directory);
  if (variant->genai_config) {
    files.genai_config_path = variant->genai_config;
  } else {
    VANTRO_TRY_ASSIGN(files.genai_config_path, genai_config_file(variant->variant_directory));
  }
  return files;
}

Result<fs::path> resolve_model_relative_file(const fs::path& dir, std::string_view relative, std::string_view label) {
  const auto refused = [&] {
    return invalid(fmt::format("{} path must be relative to the model directory without '..': {}", label, relative));
  };
  const fs::path rel(relative);
  // Rooted paths are refused, and so is any ".." component, even one that would stay inside, such
  // as "a/../b".
  if (relative.starts_with('/') || rel.has_root_path()) return refused();
  for (const auto& part : rel)
    if (part == "..") return refused();
  fs::path joined = dir / rel;
  const auto missing = [&] { return fail(loader::not_found(fmt::format("{} file not found: {}", label, shown(joined)))); };
  if (!is_file(joined)) return missing();
  // Links must not lead out of the model directory.
  std::error_code ec;
  // A canonicalisation failure is reported as a missing file.
  const fs::path canonical_dir = fs::canonical(dir, ec);
  if (ec) return missing();
  const fs::path target = fs::canonical(joined, ec);
  if (ec) return missing();
  // The check is a component-wise prefix test, so a directory /m does not admit a target under
  // /m2, whose component "m2" differs from "m".
  auto [d, t] = std::mismatch(canonical_dir.begin(), canonical_dir.end(), target.begin(), target.end());
  if (d != canonical_dir.end())
    return invalid(fmt::format("{} file resolves outside the model directory: {}", label, shown(joined)));
  // The joined path is returned, not the canonical one.
  return joined;
}

}  // namespace vantro::ort
