// The shared ONNX Runtime environment.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

// Whether this process has begun to create an environment. ONNX Runtime starts a thread with its
// first environment that outlives every environment's release, and its static destructors wait for
// that thread at exit: a process forked from then on must not run them.
bool environment_ever_created();

}  // namespace vantro::ort
