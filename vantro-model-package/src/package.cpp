/*
 * Opens a package directory by reading and checking its manifest, then turns the references in
 * manifest, component and executor records into canonical filesystem paths. Every reference passes
 * through resolve_package_reference, which expands "sha256:" shared-asset references and, under
 * portable rules, rejects absolute or ".." paths. It then passes through check_reference_target,
 * which canonicalizes the path and, unless installed rules apply, requires it to lie under the
 * package root. Components are inline or read from size-capped JSON files. Variants are picked by
 * name or by the first match in component order, then resolved through their executor record.
 */
#include "vantro/package/package.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "vantro/base/strings.hpp"
#include "vantro/base/try.hpp"

namespace vantro::package {

namespace fs = std::filesystem;

namespace {

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

// Out-of-memory keeps its own kind. Every other base::Failure becomes an Invalid error prefixed
// "internal failure:".
std::unexpected<PackageError> failure(const base::Failure& f) {
  if (f.kind == base::Failure::Kind::OutOfMemory) return std::unexpected(PackageError::out_of_memory());
  return invalid(fmt::format("internal failure: {}", f.what));
}

// Reads one package JSON file whole: metadata first (size cap, regular files only), then the bytes.
PackageResult<std::string> read_package_json_bytes(const fs::path& path) {
  // The file's status is read before opening it. A missing path gives a Read error with ENOENT, a
  // directory or other non-regular entry gives Invalid, and the size cap is enforced without
  // reading anything. fs::status follows symlinks, so a link to a regular file is accepted.
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec) return std::unexpected(PackageError::read(display_path(path), ec));
  if (!fs::is_regular_file(status)) {
    if (!fs::exists(status))
      return std::unexpected(PackageError::read(display_path(path), std::make_error_code(std::errc::no_such_file_or_directory)));
    return invalid(fmt::format("JSON file is not a regular file: {}", display_path(path)));
  }
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(PackageError::read(display_path(path), ec));
  // The cap is 4194304 bytes (4 MiB). The reserve below relies on the size having passed this
  // check.
  if (size > MAX_PACKAGE_JSON_BYTES)
    return invalid(fmt::format("JSON file exceeds {} bytes: {}", MAX_PACKAGE_JSON_BYTES, display_path(path)));
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  // errno is read right after fopen fails, so it still holds that call's error.
  if (!file) return std::unexpected(PackageError::read(display_path(path), std::error_code(errno, std::generic_category())));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  char buffer[65536];
  for (;;) {
    // Reading runs in 64 KiB chunks until fread returns 0, which happens both at end of file and
    // on error. ferror afterwards tells the two apart.
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    if (n == 0) break;
    // The file may grow after its metadata was read; the cap still holds.
    if (bytes.size() + n > MAX_PACKAGE_JSON_BYTES)
      return invalid(fmt::format("JSON file exceeds {} bytes: {}", MAX_PACKAGE_JSON_BYTES, display_path(path)));
    bytes.append(buffer, n);
  }
  // fread gives no error code of its own, so a read error is reported as EIO.
  if (std::ferror(file.get()))
    return std::unexpected(PackageError::read(display_path(path), std::error_code(EIO, std::generic_category())));
  return bytes;
}

// Reads the bytes, then parses them. A parse failure becomes a Json error whose subject is the
// displayed path.
template <class T, class Parse>
PackageResult<T> read_package_json(const fs::path& path, Parse parse) {
  VANTRO_TRY_ASSIGN(std::string bytes, read_package_json_bytes(path));
  auto record = parse(bytes);
  if (!record) return std::unexpected(PackageError::json(display_path(path), std::move(record.error())));
  return std::move(*record);
}

// A non-empty relative path made only of plain names and ".".
bool portable_reference(std::string_view reference) {
  // Only the text is checked here. "models/a.onnx" and "./a" pass, while "", "/a" and "a/../b"
  // fail, even though "a/../b" would stay inside the base. Links that escape are caught later by
  // check_reference_target.
  if (reference.empty()) return false;
  const fs::path p(reference);
  if (p.has_root_path()) return false;
  for (const auto& part : p)
    if (part == "..") return false;
  return true;
}

// `path` equals `root` or lies under it, compared component by component.
bool lies_under(const fs::path& path, const fs::path& root) {
  // Paths are compared component by component, not as strings. So root "/pkg" does not contain
  // "/pkg2/x", because "pkg" differs from "pkg2". Callers pass canonical paths for both arguments.
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// An empty string counts as hex. The shared-asset caller checks for length 64 first.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Filesystem errors are treated as "no", so an unreadable path counts as neither a file nor a
// directory.
bool file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}
bool directory_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

PackageResult<Component> load_component_impl(const ModelPackage& package, std::string_view name) {
  // Lookup is by manifest key. An inline component is returned as a copy.
  const ComponentReference* entry = package.manifest().components.find(name);
  if (!entry) return std::unexpected(PackageError::component_not_found(std::string(name)));
  if (const Component* inline_component = entry->inline_component()) return *inline_component;
  // A string reference is resolved against the package root. If it names a directory,
  // component.json inside it is checked again for existence and containment. Otherwise the target
  // itself is read as the component file.
  VANTRO_TRY_ASSIGN(fs::path target, resolve_package_reference(package, package.root(), *entry->reference()));
  if (directory_at(target)) {
    VANTRO_TRY_ASSIGN(target, check_reference_target(package, target / kComponentFileName));
  }
  return read_package_json<Component>(target, parse_component);
}

PackageResult<ResolvedVariant> resolve_variant_impl(const ModelPackage& package, std::string_view component,
                                                    std::string_view variant_name, const Variant& variant) {
  // The variant directory is resolved against the package root, not against the component file's
  // location.
  VANTRO_TRY_ASSIGN(fs::path directory, resolve_package_reference(package, package.root(), variant.variant_directory));
  if (!directory_at(directory))
    return invalid(fmt::format("variant '{}' directory is not a directory: {}", variant_name, display_path(directory)));

  // "mavo" is preferred when both entries exist. key keeps the name of the chosen entry for error
  // messages.
  std::string_view key = "mavo";
  const JsonAny* entry = variant.executor_info.find(key);
  if (!entry) {
    key = "ort";
    entry = variant.executor_info.find(key);
  }
  if (!entry) return invalid(fmt::format("variant '{}' has no executor_info.mavo or executor_info.ort", variant_name));

  ExecutorInfo executor;
  // A string is a path to an executor file, resolved against the variant directory. An object is
  // read in place, and its errors carry a manifest-style locator naming the variant and key.
  if (entry->is_string()) {
    VANTRO_TRY_ASSIGN(fs::path file, resolve_package_reference(package, directory, entry->text()));
    VANTRO_TRY_ASSIGN(executor, read_package_json<ExecutorInfo>(file, parse_executor_info));
  } else if (entry->kind() == JsonAny::Kind::Map) {
    auto record = executor_info_from_json(*entry);
    if (!record)
      return std::unexpected(PackageError::json(
          fmt::format("{}:components.*.variants.{}.executor_info.{}", kManifestFileName, variant_name, key),
          std::move(record.error())));
    executor = std::move(*record);
  } else {
    return invalid(fmt::format("executor_info.{} for variant '{}' must be an object or path", key, variant_name));
  }
  // schema_version is optional for executor records and is checked only when present.
  if (executor.schema_version) VANTRO_TRY(check_manifest_schema_version(*executor.schema_version, "executor"));

  ResolvedVariant out;
  out.component_name = std::string(component);
  out.variant_name = std::string(variant_name);
  // model_file must resolve to a regular file. genai_config and inference_metadata may be absent,
  // but a given one must be a file. A given tokenizer must be a directory.
  VANTRO_TRY_ASSIGN(out.model_file, resolve_package_reference(package, directory, executor.model_file));
  if (!file_at(out.model_file))
    return invalid(fmt::format("{} is not a file: {}", "model_file", display_path(out.model_file)));
  VANTRO_TRY_ASSIGN(out.genai_config,
                    resolve_optional_file_reference(package, directory, executor.genai_config, "genai_config"));
  VANTRO_TRY_ASSIGN(out.inference_metadata, resolve_optional_file_reference(package, directory,
                                                                            executor.inference_metadata,
                                                                            "inference_metadata"));
  if (executor.tokenizer) {
    VANTRO_TRY_ASSIGN(fs::path tokenizer, resolve_package_reference(package, directory, *executor.tokenizer));
    if (!directory_at(tokenizer))
      return invalid(fmt::format("tokenizer reference is not a directory: {}", display_path(tokenizer)));
    out.tokenizer = std::move(tokenizer);
  }
  // These two session options name paths, so each is resolved only to check that it exists and
  // lies inside the package, and the result is discarded. Other session options and all
  // provider_options are not checked.
  for (const auto& [option, value] : executor.session_options) {
    if (option == "ep.context_file_path" || option == "session.model_external_initializers_file_folder_path")
      VANTRO_TRY(resolve_package_reference(package, directory, value));
  }
  out.variant_directory = std::move(directory);
  return out;
}

// Both sides are lowercased in ASCII before comparing, so "CUDA" equals "cuda".
bool ascii_iequal(std::string_view a, std::string_view b) { return strings::ascii_lower(a) == strings::ascii_lower(b); }

// An ep of "cuda" with a precision of "fp16" gives "execution provider 'cuda' and precision
// 'fp16'". A request with neither gives "the default selection".
std::string describe_request(const VariantSelection::Match& match) {
  std::string out;
  if (match.execution_provider) out = fmt::format("execution provider '{}'", *match.execution_provider);
  if (match.precision) {
    if (!out.empty()) out += " and ";
    out += fmt::format("precision '{}'", *match.precision);
  }
  return out.empty() ? std::string("the default selection") : out;
}

}  // namespace

// A criterion that is absent matches anything, so the default selection matches every variant.
// Precision comes from additional_metadata["precision"] and must be a string.
bool variant_matches(const Variant& variant, const VariantSelection::Match& match) {
  if (match.execution_provider && !(variant.ep && ascii_iequal(*variant.ep, *match.execution_provider))) return false;
  if (match.precision) {
    const JsonAny* precision = variant.additional_metadata.find("precision");
    if (!precision || !precision->is_string() || !ascii_iequal(precision->text(), *match.precision)) return false;
  }
  return true;
}

// Non-UTF-8 bytes are replaced, so messages can always be formatted.
std::string display_path(const fs::path& path) { return strings::lossy_utf8(path.native()); }

// Steps run in order: the directory must exist, then the manifest is read from the path as given,
// then its schema is checked, then components must be non-empty. The root is canonicalized last.
// installed_rules() later needs both the stored flag and an installed layout.
PackageResult<ModelPackage> ModelPackage::open(const fs::path& dir, bool allow_installed) {
  return base::guard(failure, [&]() -> PackageResult<ModelPackage> {
    if (!directory_at(dir)) return invalid(fmt::format("package directory does not exist: {}", display_path(dir)));
    ModelPackage package;
    VANTRO_TRY_ASSIGN(package.manifest_, read_package_json<Manifest>(dir / kManifestFileName, parse_manifest));
    VANTRO_TRY(check_manifest_schema_version(package.manifest_.schema_version, "package"));
    if (package.manifest_.components.empty()) return invalid("manifest components must not be empty");
    std::error_code ec;
    package.root_ = fs::canonical(dir, ec);
    if (ec) return std::unexpected(PackageError::read(display_path(dir), ec));
    package.allow_installed_ = allow_installed;
    return package;
  });
}

PackageResult<fs::path> check_reference_target(const ModelPackage& package, const fs::path& path) {
  return base::guard(failure, [&]() -> PackageResult<fs::path> {
    std::error_code ec;
    // A status error is reported as "does not exist" (Invalid), not as a Read error.
    // Canonicalizing resolves symlinks, so under portable rules a link pointing outside the root
    // fails the lies_under check. Under installed rules any existing path is accepted.
    if (!fs::exists(fs::status(path, ec)) || ec)
      return invalid(fmt::format("referenced path does not exist: {}", display_path(path)));
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(PackageError::read(display_path(path), ec));
    if (!package.installed_rules() && !lies_under(canonical, package.root()))
      return invalid(fmt::format("package reference resolves outside package root: {}", display_path(path)));
    return canonical;
  });
}

PackageResult<fs::path> resolve_package_reference(const ModelPackage& package, const fs::path& base,
                                                  std::string_view reference) {
  return base::guard(failure, [&]() -> PackageResult<fs::path> {
    // The form is "sha256:<64 lowercase hex>[/<subpath>]". For "sha256:<d>/w.bin", the key
    // "sha256:<d>" is looked up in shared_assets, whose value is taken relative to the root. If
    // the key is absent, root/shared_assets/sha256-<d> is used, and "w.bin" is appended. Uppercase
    // hex is rejected.
    const bool portable = !package.installed_rules();
    if (reference.starts_with(kSharedAssetPrefix)) {
      const std::string_view rest = reference.substr(kSharedAssetPrefix.size());
      const auto slash = rest.find('/');
      const std::string_view digest = rest.substr(0, slash);
      if (digest.size() != 64 || !is_lower_hex(digest))
        return invalid(fmt::format("invalid sha256 shared-asset reference: sha256:{}", rest));
      fs::path path;
      const auto& assets = package.manifest().shared_assets;
      if (auto it = assets.find(fmt::format("{}{}", kSharedAssetPrefix, digest)); it != assets.end()) {
        if (portable && !portable_reference(it->second))
          return invalid(fmt::format("portable package reference escapes its base: {}", it->second));
        path = package.root() / fs::path(it->second);
      } else {
        path = package.root() / "shared_assets" / fmt::format("sha256-{}", digest);
      }
      // The part after the first slash is appended as given; only check_reference_target judges
      // the result.
      if (slash != std::string_view::npos) path /= fs::path(rest.substr(slash + 1));
      return check_reference_target(package, path);
    }
    // Other references are resolved against base: the package root for components and variant
    // directories, the variant directory for executor files.
    if (portable && !portable_reference(reference))
      return invalid(fmt::format("portable package reference escapes its base: {}", reference));
    return check_reference_target(package, base / fs::path(reference));
  });
}

PackageResult<std::optional<fs::path>> resolve_optional_file_reference(const ModelPackage& package,
                                                                       const fs::path& base,
                                                                       const std::optional<std::string>& reference,
                                                                       std::string_view label) {
  // An absent reference is not an error and is not checked.
  if (!reference) return std::optional<fs::path>();
  VANTRO_TRY_ASSIGN(fs::path path, resolve_package_reference(package, base, *reference));
  if (!file_at(path)) return invalid(fmt::format("{} is not a file: {}", label, display_path(path)));
  return std::optional<fs::path>(std::move(path));
}

// The public wrappers add the guard; internal callers use the _impl forms directly.
PackageResult<Component> load_component(const ModelPackage& package, std::string_view component) {
  return base::guard(failure, [&] { return load_component_impl(package, component); });
}

PackageResult<ResolvedVariant> resolve_variant(const ModelPackage& package, std::string_view component,
                                               std::string_view variant_name, const Variant& variant) {
  return base::guard(failure, [&] { return resolve_variant_impl(package, component, variant_name, variant); });
}

// Works in manifest order and stops at the first error. Each component's component_name must equal
// its map key, and it needs at least one variant. Every variant is fully resolved, and the results
// are discarded.
PackageResult<void> check_component_map(const ModelPackage& package) {
  return base::guard(failure, [&]() -> PackageResult<void> {
    for (const auto& [key, reference] : package.manifest().components) {
      VANTRO_TRY_ASSIGN(Component component, load_component_impl(package, key));
      if (component.component_name != key)
        return invalid(
            fmt::format("component map key '{}' does not match component_name '{}'", key, component.component_name));
      if (component.variants.empty()) return invalid(fmt::format("component '{}' has no variants", key));
      for (const auto& [name, variant] : component.variants) VANTRO_TRY(resolve_variant_impl(package, key, name, variant));
    }
    return {};
  });
}

// A named request is an exact lookup that fails with VariantNotFound. A match request takes the
// first matching variant in component order, so the default selection picks the first variant.
PackageResult<ResolvedVariant> select_component_variant(const ModelPackage& package, std::string_view component,
                                                        const VariantSelection& selection) {
  return base::guard(failure, [&]() -> PackageResult<ResolvedVariant> {
    VANTRO_TRY_ASSIGN(Component loaded, load_component_impl(package, component));
    if (const auto* named = std::get_if<VariantSelection::Named>(&selection.request)) {
      const Variant* variant = loaded.variants.find(named->name);
      if (!variant) return std::unexpected(PackageError::variant_not_found(std::string(component), named->name));
      return resolve_variant_impl(package, component, named->name, *variant);
    }
    const auto& match = std::get<VariantSelection::Match>(selection.request);
    for (const auto& [name, variant] : loaded.variants)
      if (variant_matches(variant, match)) return resolve_variant_impl(package, component, name, variant);
    return std::unexpected(PackageError::no_matching_variant(std::string(component), describe_request(match)));
  });
}

bool has_package_extension(const fs::path& path) {
  // The last component, trailing separators aside ("x.ortpackage/" names x.ortpackage).
  std::string_view text(path.native());
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  // For "models/x.OrtPackage/", the name is "x.OrtPackage" and the extension lowercases to
  // "ortpackage", so the result is true. A lone "/" is kept, and only '/' is stripped.
  const std::string name = fs::path(text).filename().native();
  if (name == ".." || name == ".") return false;
  const auto dot = name.find_last_of('.');
  // A name whose only dot is at the front, such as ".ortpackage", has no extension.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = strings::ascii_lower(std::string_view(name).substr(dot + 1));
  return ext == "ortpackage" || ext == "mavopackage";
}

}  // namespace vantro::package
