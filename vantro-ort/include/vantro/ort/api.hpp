// Access to the ONNX Runtime function table, status conversion and C-string conversion.
#pragma once

#include <string>
#include <string_view>

#include "vantro/ort/c_api.hpp"
#include "vantro/ort/error.hpp"

namespace vantro::ort {

// The OrtApi table of the loaded library (loading it on first use), or the loading error.
Result<const capi::OrtApi*> ort_api();

// Null status: success; otherwise OrtError::Runtime with the status's code and message.
Status status_to_result(capi::OrtStatus* status);

// Replaces the table that ort_api() returns, for tests that script paths real ONNX Runtime cannot
// take; nullptr restores the loaded library. Not for concurrent use with running operations.
void set_api_table_override(const capi::OrtApi* table);

// Installs a replacement table for the lifetime of the guard.
class ScopedApiTable {
 public:
  explicit ScopedApiTable(const capi::OrtApi* table);
  ~ScopedApiTable();
  ScopedApiTable(const ScopedApiTable&) = delete;
  ScopedApiTable& operator=(const ScopedApiTable&) = delete;

 private:
  const capi::OrtApi* previous_;
};

// The checked entry of slot S: OrtError::ApiUnavailable naming the function when it is missing.
template <typename S>
Result<typename S::Fn> require(const capi::OrtApi& api) {
  if (auto f = capi::entry<S>(api)) return f;
  return fail(OrtError::api_unavailable(S::name));
}

// The text as a NUL-terminated string; a NUL byte inside fails with InvalidArgument `message`.
Result<std::string> to_c_string(std::string_view text, std::string_view message);

// A C string from ONNX Runtime as text, invalid UTF-8 replaced.
std::string from_c_string(const char* text);

}  // namespace vantro::ort
