/*
 * Locates and loads the ONNX Runtime shared library once per process and keeps the result for the
 * accessor functions. load_ort_library walks the candidates in a fixed order: explicit file,
 * explicit directory, environment and interpreter locations, then bare names for the dynamic
 * loader. Each candidate goes to bind_ort_library, which opens it, finds OrtGetApiBase and rejects
 * a library lacking the API version this code was built for. slot runs that search inside
 * std::call_once and stores either the library or an error text. get_api_base and the
 * ort_library_* getters all read that slot, so whichever runs first starts the search.
 */
#include "vantro/ort/library.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "vantro/base/strings.hpp"
#include "vantro/base/try.hpp"

namespace vantro::ort {
namespace fs = std::filesystem;
using strings::lossy_utf8;

namespace {

// dlerror reports and clears the last failure, so callers clear it just before each dlopen or
// dlsym; a null return means nothing was recorded, and the fallback text is used.
std::string dl_error(const char* fallback) {
  const char* e = ::dlerror();
  return e ? lossy_utf8(e) : std::string(fallback);
}

// The error_code overload turns permission errors into false instead of throwing, and a dangling
// link counts as absent because its target is checked.
bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_dir_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Directory entries in the order the listing returns them.
std::optional<std::vector<std::string>> list_dir(const fs::path& dir) {
  // Gives nullopt when the directory cannot be opened, and an empty list when it holds only "."
  // and "..".
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    std::string name(e->d_name);
    if (name == "." || name == "..") continue;
    names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

// Every existing name is added, in kOrtLibraryNames order, so one directory can contribute several
// candidates, each marked to be announced when loaded.
void add_existing_names(const fs::path& dir, const std::string& source, std::vector<LibraryCandidate>& out) {
  for (const char* name : kOrtLibraryNames) {
    const auto path = dir / name;
    if (exists_following_links(path)) out.push_back({path.string(), source, true});
  }
}

void add_prefix_candidates(const std::string& prefix, const std::string& source, std::vector<LibraryCandidate>& out) {
  const fs::path lib = fs::path(prefix) / "lib";
  add_existing_names(lib, source, out);
  const auto entries = list_dir(lib);
  if (!entries) return;
  for (const auto& name : *entries) {
    const auto text = lossy_utf8(name);
    // Any entry starting with "python" counts, the bare name included, so an entry such as
    // python3.x leads to its site-packages/onnxruntime/capi folder.
    if (text.size() >= 6 && text.starts_with("python")) {
      add_existing_names(lib / name / "site-packages" / "onnxruntime" / "capi", source, out);
    }
  }
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, so the value before each step is at most 0xFFFFFFFF and value *
    // 10 + 9 still fits in 64 bits: "4294967295" parses, "4294967296" gives nullopt.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> api_from_version_text(const std::string& version) {
  const auto first_dot = version.find('.');
  // Only major version 1 maps to an API number, taken from the minor part: "1.29.0" and "1.29"
  // give 29, while "2.0.0" and "1." give nullopt.
  if (first_dot == std::string::npos || version.substr(0, first_dot) != "1") return std::nullopt;
  const auto rest = std::string_view(version).substr(first_dot + 1);
  return parse_u32(rest.substr(0, rest.find('.')));
}

std::string join_attempts(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The first line gets no prefix because the message format supplies the leading "- ".
    if (i) out += "\n- ";
    out += lines[i];
  }
  return out;
}

std::string explicit_failure(const std::vector<std::string>& lines) {
  return fmt::format(
      "Failed to load ONNX Runtime from explicit runtime selection.\nAttempted:\n- {}\nFix: set VANTRO_ORT_LIB to the "
      "full ONNX Runtime library file, set VANTRO_ORT_LIB_DIR to its containing directory, or unset them and ensure "
      "the library is discoverable through PATH/LD_LIBRARY_PATH.",
      join_attempts(lines));
}

std::string general_failure(const std::vector<std::string>& lines) {
  return fmt::format(
      "Failed to load ONNX Runtime.\nAttempted:\n- {}\nFix: set VANTRO_ORT_LIB to the full library path, set "
      "VANTRO_ORT_LIB_DIR to a directory containing {}, activate the {} environment that contains ONNX Runtime, or "
      "rebuild so {} downloads ORT 1.29.0.",
      join_attempts(lines), kOrtLibraryNames[0], kPackageManagerName, kOrtDownloadPackage);
}

std::mutex g_site_mutex;
// Set by set_interpreter_site_packages; once set, even to an empty list, interpreter_site_packages
// returns it and never scans.
std::optional<std::vector<std::string>> g_site_packages;

// site-packages folders of the interpreter whose library serves this process, if any.
std::vector<std::string> detect_interpreter_site_packages() {
  std::vector<std::string> dirs;
  // Looked up in the process's global symbol scope; if it is absent, no Python library is loaded
  // and nothing is scanned.
  void* symbol = ::dlsym(RTLD_DEFAULT, "Py_GetVersion");
  if (!symbol) return dirs;
  Dl_info info{};
  if (::dladdr(symbol, &info) == 0 || !info.dli_fname) return dirs;
  std::error_code ec;
  auto file = fs::canonical(info.dli_fname, ec);
  if (ec) return dirs;
  const auto parent = file.parent_path();
  const auto parent_name = parent.filename().string();
  // Only a library directly in lib, lib64 or bin is taken to sit under an install prefix:
  // /usr/lib/libpythonX.so gives prefix /usr, and then /usr/lib and /usr/local/lib are searched.
  if (parent_name != "lib" && parent_name != "lib64" && parent_name != "bin") return dirs;
  const auto prefix = parent.parent_path();
  for (const auto& lib : {prefix / "lib", prefix / "local" / "lib"}) {
    const auto entries = list_dir(lib);
    if (!entries) continue;
    for (const auto& name : *entries) {
      if (name.size() < 6 || !name.starts_with("python")) continue;
      for (const char* leaf : {"site-packages", "dist-packages"}) {
        const auto dir = lib / name / leaf;
        if (is_dir_following_links(dir)) dirs.push_back(dir.string());
      }
    }
  }
  return dirs;
}

// After the call_once in slot has run, exactly one of library and error holds a result.
struct Slot {
  std::once_flag once;
  std::optional<LoadedOrtLibrary> library;
  std::string error;
};

Slot& slot() {
  static Slot s;
  // The search runs once per process however many threads call; guard's handler turns a reported
  // failure into the stored error text, with its own wording for out of memory.
  std::call_once(s.once, [] {
    auto result = vantro::base::guard(
        [](const vantro::base::Failure& f) -> std::expected<LoadedOrtLibrary, std::string> {
          if (f.kind == vantro::base::Failure::Kind::OutOfMemory)
            return std::unexpected("Failed to load ONNX Runtime: out of memory during the library search");
          return std::unexpected(fmt::format("Failed to load ONNX Runtime: the library search failed ({})",
                                             f.what.empty() ? std::string_view("unknown exception") : f.what));
        },
        [] { return load_ort_library(runtime_config::runtime_config()); });
    if (result) {
      s.library = std::move(*result);
    } else {
      s.error = std::move(result.error());
    }
  });
  return s;
}

}  // namespace

std::expected<LoadedOrtLibrary, std::string> bind_ort_library(const LibraryCandidate& candidate) {
  const auto shown = lossy_utf8(candidate.path);
  ::dlerror();
  // RTLD_LOCAL keeps the runtime's symbols out of the global scope, and lazy binding resolves them
  // on first use.
  void* handle = ::dlopen(candidate.path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    return std::unexpected(fmt::format("{} ({})", shown, dl_error("dlopen failed, but system did not report the error")));
  }
  ::dlerror();
  void* symbol = ::dlsym(handle, "OrtGetApiBase");
  if (!symbol) {
    auto text = fmt::format("{} is not an ONNX Runtime library ({})", shown,
                            dl_error("dlsym failed, but system did not report the error"));
    ::dlclose(handle);
    return std::unexpected(std::move(text));
  }
  const auto entry = reinterpret_cast<capi::OrtGetApiBaseFn>(symbol);
  // From here on every failure closes the handle before returning; only a success keeps it open
  // inside the returned LoadedOrtLibrary.
  const capi::OrtApiBase* base = entry();
  if (!base) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("{} returned a null OrtApiBase", shown));
  }
  std::string version = "unknown";
  if (base->GetVersionString) {
    if (const char* v = base->GetVersionString()) version = lossy_utf8(v);
  }
  std::optional<std::uint32_t> api;
  if (base->GetApi) {
    // Only a non-null GetApi result for the built-in version passes; otherwise the version text
    // supplies a number for the error message, and api stays empty when GetApi is missing.
    if (base->GetApi(capi::kApiVersion)) {
      api = capi::kApiVersion;
    } else {
      api = api_from_version_text(version);
    }
  }
  std::string resolved;
  const fs::path path(candidate.path);
  // A path with a directory part, such as lib/libx.so with two elements, is canonicalised. A bare
  // name is resolved by asking the loader which file holds the symbol, since the loader picked it
  // from its search path. If either lookup fails, the path as given is kept.
  if (path.is_absolute() || std::distance(path.begin(), path.end()) > 1) {
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    resolved = ec ? candidate.path : canonical.string();
  } else {
    Dl_info info{};
    resolved = (::dladdr(symbol, &info) != 0 && info.dli_fname) ? lossy_utf8(info.dli_fname) : candidate.path;
  }
  // Checked after resolution, so the mismatch message names the file actually opened.
  if (api != capi::kApiVersion) {
    ::dlclose(handle);
    return std::unexpected(fmt::format(
        "ONNX Runtime API version mismatch: loaded {} ({}), ORT version {}, API {}; vantro was built against API {} "
        "(ORT 1.29.x). Fix: set VANTRO_ORT_LIB to the full path of an ORT 1.29 library, set VANTRO_ORT_LIB_DIR to its "
        "containing directory, activate the {} environment that contains ORT 1.29 and put its library directory first "
        "on PATH/LD_LIBRARY_PATH, or rebuild so {} downloads ORT 1.29.0.",
        lossy_utf8(resolved), candidate.source, version, api ? std::to_string(*api) : std::string("unknown"),
        capi::kApiVersion, kPackageManagerName, kOrtDownloadPackage));
  }
  return LoadedOrtLibrary{resolved, candidate.source, version, api, entry, handle, candidate.announce};
}

void set_interpreter_site_packages(std::vector<std::string> dirs) {
  std::lock_guard lock(g_site_mutex);
  g_site_packages = std::move(dirs);
}

std::vector<std::string> interpreter_site_packages() {
  {
    std::lock_guard lock(g_site_mutex);
    // The override is copied out under the lock; detection runs unlocked and is not cached, so
    // each call without an override scans again.
    if (g_site_packages) return *g_site_packages;
  }
  return detect_interpreter_site_packages();
}

std::vector<LibraryCandidate> automatic_candidates(const runtime_config::RuntimeConfig& config) {
  std::vector<LibraryCandidate> raw;
  if (config.package_env_prefix) {
    add_prefix_candidates(*config.package_env_prefix,
                          fmt::format("active {} environment from CONDA_PREFIX", kPackageManagerName), raw);
  }
  if (config.virtual_env) {
    add_prefix_candidates(*config.virtual_env, "active Python virtual environment from VIRTUAL_ENV", raw);
  }
  for (const auto& dir : interpreter_site_packages()) {
    add_existing_names(fs::path(dir) / "onnxruntime" / "capi", "Python interpreter site-packages", raw);
  }
  std::vector<LibraryCandidate> out;
  std::set<std::string> seen;
  // Duplicates are dropped by canonical path, or by the raw path when canonicalisation fails. The
  // first occurrence wins, so a library found twice keeps the earlier source's label.
  for (auto& candidate : raw) {
    std::error_code ec;
    auto canonical = fs::canonical(candidate.path, ec);
    auto key = ec ? candidate.path : canonical.string();
    if (seen.insert(std::move(key)).second) out.push_back(std::move(candidate));
  }
  return out;
}

std::expected<LoadedOrtLibrary, std::string> load_ort_library(const runtime_config::RuntimeConfig& config) {
  std::vector<std::string> attempts;
  auto try_one = [&](const LibraryCandidate& c) -> std::optional<LoadedOrtLibrary> {
    auto bound = bind_ort_library(c);
    if (bound) {
      announce_ort_library(*bound);
      return std::move(*bound);
    }
    // Each failure is recorded with its source, so the final message lists every attempt in order.
    attempts.push_back(fmt::format("{}: {}", c.source, bound.error()));
    return std::nullopt;
  };
  if (config.ort_lib) {
    // An explicit file is the only candidate: its failure is final and no other location is tried.
    if (auto lib = try_one({*config.ort_lib, "VANTRO_ORT_LIB", true})) return std::move(*lib);
    return std::unexpected(explicit_failure(attempts));
  }
  // An explicit directory is tried with each library name in turn, again without falling back to
  // the automatic search.
  if (config.ort_lib_dir) {
    for (const char* name : kOrtLibraryNames) {
      if (auto lib = try_one({(fs::path(*config.ort_lib_dir) / name).string(), "VANTRO_ORT_LIB_DIR", true})) {
        return std::move(*lib);
      }
    }
    return std::unexpected(explicit_failure(attempts));
  }
  for (const auto& candidate : automatic_candidates(config)) {
    if (auto lib = try_one(candidate)) return std::move(*lib);
  }
  for (const char* name : kOrtLibraryNames) {
    // Last resort: bare names searched by the dynamic loader, loaded without an announcement line.
    if (auto lib = try_one({name, "dynamic loader default search path", false})) return std::move(*lib);
  }
  return std::unexpected(general_failure(attempts));
}

void announce_ort_library(const LoadedOrtLibrary& library) {
  // Candidates whose announce flag is false load silently; the line goes straight to stderr.
  if (!library.announce) return;
  const auto line = fmt::format(
      "vantro: loaded ONNX Runtime support library {} (API {}) from {} ({}); this does not select the decode "
      "backend\n",
      library.version, library.api_version ? std::to_string(*library.api_version) : std::string("unknown"),
      lossy_utf8(library.resolved_path), library.source);
  std::fputs(line.c_str(), stderr);
}

const capi::OrtApiBase* get_api_base() {
  auto& s = slot();
  // Null when the search failed; ort_library_error then holds the reason.
  if (!s.library) return nullptr;
  return s.library->api_base_entry();
}

std::optional<std::string> ort_library_error() {
  auto& s = slot();
  if (s.library) return std::nullopt;
  // nullopt on success, otherwise the message stored by slot.
  return s.error;
}

std::optional<std::string> ort_library_path() {
  auto& s = slot();
  return s.library ? std::optional(s.library->resolved_path) : std::nullopt;
}
std::optional<std::string> ort_library_source() {
  auto& s = slot();
  return s.library ? std::optional(s.library->source) : std::nullopt;
}
std::optional<std::string> ort_library_version() {
  auto& s = slot();
  return s.library ? std::optional(s.library->version) : std::nullopt;
}
std::optional<std::uint32_t> ort_library_api_version() {
  auto& s = slot();
  return s.library ? s.library->api_version : std::nullopt;
}

}  // namespace vantro::ort
