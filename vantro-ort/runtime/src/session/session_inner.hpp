// The shared body of a session and the session operations used inside the binding: session
// options, IO information, graph-capture runs and the provider-derived queries.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantro/ort/session.hpp"
#include "vantro/ort/thread_affinity.hpp"

namespace vantro::ort {

class Allocator;

struct SessionInner : std::enable_shared_from_this<SessionInner> {
  std::shared_ptr<const OrtEnvironment> environment;  // kept alive while the session exists
  std::string model_path;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<IoInfo> inputs;
  std::vector<IoInfo> outputs;
  std::vector<ProviderSpec> providers;
  std::vector<std::pair<std::string, std::string>> provider_failures;
  std::unique_ptr<OwnerThread> owner;
  bool concurrent_runs_allowed = false;
  capi::OrtSession* handle = nullptr;
  bool graph_capture = false;
  bool on_cpu_fallback = false;
  bool cpu_fallback_permitted = false;
  std::uint8_t fallback_mode = 0;

  SessionInner() = default;
  SessionInner(const SessionInner&) = delete;
  SessionInner& operator=(const SessionInner&) = delete;
  ~SessionInner();
};

// The failure of appending one provider to session options: its requested text, its position in
// the attempt and the error.
struct AppendFailure {
  std::string provider;
  std::size_t position = 0;
  OrtError error;
};

using SessionOptionsHandle = capi::OrtSessionOptions*;
using CreateOptionsError = std::variant<OrtError, AppendFailure>;

namespace session {

// Session options for the configuration; on success the caller owns (and releases) the handle.
std::expected<SessionOptionsHandle, CreateOptionsError> create_options(const OrtEnvironment& env,
                                                                      const SessionConfig& config);
Status add_config_entry(SessionOptionsHandle options, std::string_view key, std::string_view value);
Result<std::vector<IoInfo>> io_infos(const capi::OrtSession* handle, bool outputs);

Result<std::vector<OrtTensor>> run(const SessionInner& session,
                                   std::span<const std::pair<std::string, const OrtTensor*>> inputs);
Status run_with_binding(const SessionInner& session, IoBinding& binding);
GraphRunResult run_with_binding_graph(const SessionInner& session, IoBinding& binding, std::int32_t graph_id);
Status run_with_graph_id(const SessionInner& session, IoBinding& binding, std::int32_t graph_id);

bool uses_fixed_capacity_present_binding(const SessionInner& session);
std::pair<bool, std::uint32_t> nvidia_device_id(const SessionInner& session);
Status synchronize_cuda(const SessionInner& session);
std::shared_ptr<Allocator> device_kv_allocator(const SessionInner& session);

}  // namespace session
}  // namespace vantro::ort
