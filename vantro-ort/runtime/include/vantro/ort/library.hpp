// Locating and loading the ONNX Runtime shared library at run time.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "vantro/ort/c_api.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::ort {

// File names tried in every searched directory, in this order.
inline constexpr const char* kOrtLibraryNames[] = {"libonnxruntime.so.1", "libonnxruntime.so.1.29.0",
                                                   "libonnxruntime.so"};

struct LibraryCandidate {
  std::string path;
  std::string source;
  bool announce = true;
};

struct LoadedOrtLibrary {
  std::string resolved_path;
  std::string source;
  std::string version;
  std::optional<std::uint32_t> api_version;
  capi::OrtGetApiBaseFn api_base_entry = nullptr;
  void* handle = nullptr;  // never closed
  bool announce = false;
};

// Opens and checks one candidate; the error text becomes its attempt line.
std::expected<LoadedOrtLibrary, std::string> bind_ort_library(const LibraryCandidate& candidate);

// The whole search over `config` (no process-wide state is touched; announces on success).
std::expected<LoadedOrtLibrary, std::string> load_ort_library(const runtime_config::RuntimeConfig& config);

// The candidates of the automatic search before the loader's default search, in trial order.
std::vector<LibraryCandidate> automatic_candidates(const runtime_config::RuntimeConfig& config);

// The site-packages directories of the running Python interpreter, searched for
// onnxruntime/capi after the environment prefixes. The Python front end may register them (for
// example from the interpreter's own site directories) before the first load; otherwise they are
// derived from the interpreter library that serves the process, when there is one.
void set_interpreter_site_packages(std::vector<std::string> dirs);
std::vector<std::string> interpreter_site_packages();

// Process-wide slot: filled once by the first caller of any accessor below.
const capi::OrtApiBase* get_api_base();
std::optional<std::string> ort_library_error();
std::optional<std::string> ort_library_path();
std::optional<std::string> ort_library_source();
std::optional<std::string> ort_library_version();
std::optional<std::uint32_t> ort_library_api_version();

void announce_ort_library(const LoadedOrtLibrary& library);

// Names that appear in the failure and version-mismatch texts.
inline constexpr const char* kPackageManagerName = "conda";
inline constexpr const char* kOrtDownloadPackage = "onnxruntime";

}  // namespace vantro::ort
