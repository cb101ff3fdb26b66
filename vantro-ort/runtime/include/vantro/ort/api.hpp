// Access to the ONNX Runtime function table, status conversion and C-string conversion.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vantro/base/try.hpp"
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
// True while a replacement table is installed (it stands for a table of version kApiVersion).
bool api_table_overridden();

// The element type and dimensions described by a type-and-shape record.
Result<std::pair<std::int32_t, std::vector<std::int64_t>>> read_type_and_dims(
    const capi::OrtApi& api, const capi::OrtTensorTypeAndShapeInfo* info);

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

// Option pairs as parallel arrays of C strings; the first NUL byte fails with the key's or the
// value's message and nothing is handed on.
struct CStringPairs {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  std::vector<const char*> key_ptrs;
  std::vector<const char*> value_ptrs;
};
template <typename Pairs>
Result<CStringPairs> to_c_string_pairs(const Pairs& pairs, std::string_view key_message,
                                       std::string_view value_message) {
  CStringPairs out;
  for (const auto& [k, v] : pairs) {
    VANTRO_TRY_ASSIGN(auto key, to_c_string(k, key_message));
    VANTRO_TRY_ASSIGN(auto value, to_c_string(v, value_message));
    out.keys.push_back(std::move(key));
    out.values.push_back(std::move(value));
  }
  for (std::size_t i = 0; i < out.keys.size(); ++i) {
    out.key_ptrs.push_back(out.keys[i].c_str());
    out.value_ptrs.push_back(out.values[i].c_str());
  }
  return out;
}

// A C string from ONNX Runtime as text, invalid UTF-8 replaced.
std::string from_c_string(const char* text);

}  // namespace vantro::ort
