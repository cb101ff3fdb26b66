// The shared ONNX Runtime environment and the registry of execution-provider plugin libraries.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantro/ort/c_api.hpp"
#include "vantro/ort/error.hpp"

namespace vantro::ort {

// One counted handle on ONNX Runtime's process environment; released when the last shared owner
// (the engine, a pipeline, or a session created in it) goes.
class OrtEnvironment {
 public:
  static Result<std::shared_ptr<OrtEnvironment>> acquire(std::string_view log_id);
  ~OrtEnvironment();
  OrtEnvironment(const OrtEnvironment&) = delete;
  OrtEnvironment& operator=(const OrtEnvironment&) = delete;

  capi::OrtEnv* handle() const { return env_; }
  const std::string& log_id() const { return log_id_; }

 private:
  OrtEnvironment(std::string log_id, capi::OrtEnv* env) : log_id_(std::move(log_id)), env_(env) {}
  std::string log_id_;
  capi::OrtEnv* env_;
};

// Number of live environment handles.
std::uint64_t live_environment_count();

// True when this call registered the library, false when `name` was already registered from the
// same path.
Result<bool> register_provider_library(const OrtEnvironment& env, std::string_view name, const std::string& library);
Status record_provider_name(std::string_view name, std::string_view provider_name);
Result<std::optional<std::string>> registered_provider_name(std::string_view name);
Result<std::unique_lock<std::mutex>> lock_provider_discovery();

// Support operations of plugin registration.
OrtError ep_registration_lock_poisoned_error();
OrtError ep_library_path_nul_error();
std::optional<std::string> first_undotted_provider_name(const std::vector<std::string>& names);

// Two paths naming the same file component by component (repeated or trailing separators ignored).
bool same_path_components(std::string_view a, std::string_view b);

}  // namespace vantro::ort
