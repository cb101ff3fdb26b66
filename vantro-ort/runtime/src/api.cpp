/*
 * Resolves the ONNX Runtime function table and turns its C statuses into `Result` errors. A
 * process-wide override table takes precedence over the loaded library. It can be set directly, or
 * for a scope with `ScopedApiTable`. Otherwise the table comes from the library's API base at the
 * built-in API version. A failure yields an error naming the loaded library's path, source and
 * versions, with ways to correct them. `status_to_result`, `read_type_and_dims` and the string
 * helpers are the glue that callers apply after each C call.
 */
#include "vantro/ort/api.hpp"

#include <fmt/format.h>

#include <atomic>

#include "vantro/base/strings.hpp"
#include "vantro/ort/library.hpp"

namespace vantro::ort {
namespace {
// This is atomic so any thread can read the override while another sets it. Null means no
// override.
std::atomic<const capi::OrtApi*> g_override{nullptr};
}

void set_api_table_override(const capi::OrtApi* table) { g_override.store(table, std::memory_order_release); }
bool api_table_overridden() { return g_override.load(std::memory_order_acquire) != nullptr; }

// The previous override is saved here and stored back on destruction, so nested scopes unwind in
// reverse order. The restore is a plain store of the saved value, whatever was set in between.
ScopedApiTable::ScopedApiTable(const capi::OrtApi* table)
    : previous_(g_override.exchange(table, std::memory_order_acq_rel)) {}
ScopedApiTable::~ScopedApiTable() { g_override.store(previous_, std::memory_order_release); }

// The lookup order is: the override table, then the library's API base, then `GetApi` at the
// built-in version.
Result<const capi::OrtApi*> ort_api() {
  if (const auto* table = g_override.load(std::memory_order_acquire)) return table;
  const capi::OrtApiBase* base = get_api_base();
  if (!base) {
    // The library loader's own error text is preferred over the generic message.
    if (auto error = ort_library_error()) return fail(OrtError::runtime_library(*error));
    return fail(OrtError::runtime_library("Failed to load ONNX Runtime: OrtGetApiBase returned null"));
  }
  if (!base->GetApi) return fail(OrtError::api_unavailable("GetApi"));
  // A null result from `GetApi` is reported as a version mismatch, with the loaded library's
  // details.
  if (const capi::OrtApi* api = base->GetApi(capi::kApiVersion)) return api;
  const auto api_version = ort_library_api_version();
  return fail(OrtError::api_version_mismatch(fmt::format(
      "ONNX Runtime API version mismatch: loaded {} ({}), ORT version {}, API {}; vantro was built against API {} "
      "(ORT 1.29.x).\nFix: set VANTRO_ORT_LIB to the full path of the ORT 1.29 library (for example a {} env's "
      "libonnxruntime.so.1), set VANTRO_ORT_LIB_DIR to its containing directory, activate that {} env and put its "
      "library directory first on PATH/LD_LIBRARY_PATH, or rebuild so {} downloads ORT 1.29.0.",
      strings::lossy_utf8(ort_library_path().value_or("<unknown path>")),
      ort_library_source().value_or("dynamic loader search path"), ort_library_version().value_or("unknown"),
      api_version ? std::to_string(*api_version) : std::string("unknown"), capi::kApiVersion, kPackageManagerName,
      kPackageManagerName, kOrtDownloadPackage)));
}

// A null status means success. The message is copied into a string before the status is released,
// because the text belongs to the status.
Status status_to_result(capi::OrtStatus* status) {
  if (!status) return {};
  VANTRO_TRY_ASSIGN(const auto* api, ort_api());
  auto get_code = capi::entry<capi::fn::GetErrorCode>(*api);
  if (!get_code) return fail(OrtError::api_unavailable("GetErrorCode"));
  auto get_message = capi::entry<capi::fn::GetErrorMessage>(*api);
  if (!get_message) return fail(OrtError::api_unavailable("GetErrorMessage"));
  const auto code = get_code(status);
  const char* message = get_message(status);
  std::string text = message ? strings::lossy_utf8(message) : std::string("<no ORT error message>");
  if (auto release = capi::entry<capi::fn::ReleaseStatus>(*api)) release(status);
  return fail(OrtError::runtime(code, std::move(text)));
}

// This only checks for an embedded NUL, then returns a copy. The copy's `c_str()` is then the
// whole text.
Result<std::string> to_c_string(std::string_view text, std::string_view message) {
  if (text.find('\0') != std::string_view::npos) return invalid(std::string(message));
  return std::string(text);
}

// When an entry is missing, the first missing one is returned, checked in the order element type,
// count, dimensions.
Result<std::pair<std::int32_t, std::vector<std::int64_t>>> read_type_and_dims(
    const capi::OrtApi& api, const capi::OrtTensorTypeAndShapeInfo* info) {
  auto get_type = require<capi::fn::GetTensorElementType>(api);
  auto get_count = require<capi::fn::GetDimensionsCount>(api);
  auto get_dims = require<capi::fn::GetDimensions>(api);
  if (!get_type || !get_count || !get_dims) {
    return fail(std::move((!get_type ? get_type.error() : !get_count ? get_count.error() : get_dims.error())));
  }
  capi::ONNXTensorElementDataType code = 0;
  VANTRO_TRY(status_to_result((*get_type)(info, &code)));
  std::size_t rank = 0;
  VANTRO_TRY(status_to_result((*get_count)(info, &rank)));
  // The vector is sized to the rank before `GetDimensions` fills exactly `rank` values. A rank of
  // 0 gives an empty vector.
  std::vector<std::int64_t> dims(rank, 0);
  VANTRO_TRY(status_to_result((*get_dims)(info, dims.data(), rank)));
  return std::pair{code, std::move(dims)};
}

// Null becomes an empty string. Other text is converted lossily from UTF-8.
std::string from_c_string(const char* text) { return text ? strings::lossy_utf8(text) : std::string(); }

}  // namespace vantro::ort
