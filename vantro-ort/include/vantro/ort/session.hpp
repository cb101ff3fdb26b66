// Sessions: configuration, provider chains and attempts, creation, runs and queries.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "vantro/ort/c_api.hpp"
#include "vantro/ort/env.hpp"
#include "vantro/ort/error.hpp"
#include "vantro/ort/providers.hpp"
#include "vantro/ort/tensor.hpp"
#include "vantro/ort/thread_affinity.hpp"

namespace vantro::ort {

// Forward declarations: this header uses them only through references and shared_ptr.
class IoBinding;
class Allocator;
using runtime_config::CudaAttentionMode;

// Defaults: optimization level 99, both thread counts 0, Auto CUDA attention, and every switch
// off.
struct SessionConfig {
  std::vector<ProviderSpec> providers;
  OptionPairs config_entries;
  CudaAttentionMode cuda_attention = CudaAttentionMode::Auto;
  std::uint32_t optimization_level = 99;
  std::int32_t intra_op_threads = 0;
  std::int32_t inter_op_threads = 0;
  bool graph_capture = false;
  bool disable_webgpu_validation = false;
  bool auto_selected = false;
  bool cpu_fallback_allowed = false;
};

// One entry in the chain of provider lists that build_session_attempts produces, marked when it is
// the CPU fallback.
struct SessionAttempt {
  std::vector<ProviderSpec> providers;
  bool cpu_fallback_allowed = false;
  bool is_cpu_fallback = false;
};

// The provider that failed to append, its index in the provider list, and the error.
struct AppendFailure {
  std::string provider;
  std::size_t position = 0;
  OrtError error;
};

// Element type defaults to Float32. Dims use -1 for a dynamic dimension, as in the port tables of
// the tests.
struct IoInfo {
  std::string name;
  TensorElementType element_type = TensorElementType::Float32;
  std::vector<std::int64_t> dims;
};

// A dimension is a fixed size, a named symbol, or unconstrained, held as one variant.
struct TensorDim {
  struct Fixed {
    std::int64_t size;
  };
  struct Symbol {
    std::string name;
  };
  struct Any {};
  std::variant<Fixed, Symbol, Any> value;
  // "Fixed(4)", "Symbol(\"batch\")", "Any".
  std::string debug() const;
};

// Shared by shared_ptr. enable_shared_from_this lets code holding only a reference obtain another
// owner. Copying is deleted because the object holds the raw session handle, which stays null
// until creation succeeds.
struct SessionInner : std::enable_shared_from_this<SessionInner> {
  std::shared_ptr<const OrtEnvironment> environment;  // kept alive while the session exists
  std::string model_path;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<IoInfo> inputs;
  std::vector<IoInfo> outputs;
  std::vector<ProviderSpec> providers;
  // Provider name and failure text pairs, one per provider that failed.
  std::vector<std::pair<std::string, std::string>> provider_failures;
  std::unique_ptr<OwnerThread> owner;
  bool concurrent_runs_allowed = false;
  capi::OrtSession* handle = nullptr;
  bool graph_capture = false;
  bool on_cpu_fallback = false;
  bool cpu_fallback_permitted = false;
  // A small code held alongside the two CPU-fallback flags.
  std::uint8_t fallback_mode = 0;

  SessionInner() = default;
  SessionInner(const SessionInner&) = delete;
  SessionInner& operator=(const SessionInner&) = delete;
  ~SessionInner();
};

using SessionOptionsHandle = capi::OrtSessionOptions*;
using CreateOptionsError = std::variant<OrtError, AppendFailure>;

// Result of a graph-capture run: setup failure, run failure or success.
struct GraphRunResult {
  // Defaults to Success with no error.
  enum class Kind { SetupFailure, RunFailure, Success } kind = Kind::Success;
  std::optional<OrtError> error;
};

// Converts the text of a .textproto model to binary model bytes, or returns the reader's error
// text. The ONNX model loader installs its reader here; without one, text models are refused.
using TextprotoConverter = std::function<std::expected<std::string, std::string>(std::string_view text)>;
// Installs the reader that turns .textproto text into model bytes.
void set_textproto_converter(TextprotoConverter converter);

// Static operations only. The session state lives in SessionInner, which create returns and the
// run and query calls take.
class Session {
 public:
  static Result<std::shared_ptr<SessionInner>> create(std::shared_ptr<const OrtEnvironment> env,
                                                      const std::string& model_path, const SessionConfig& config);
  static std::expected<SessionOptionsHandle, CreateOptionsError> create_options(const OrtEnvironment& env,
                                                                               const SessionConfig& config);
  static Status add_config_entry(SessionOptionsHandle options, std::string_view key, std::string_view value);
  static Result<std::vector<IoInfo>> io_infos(const capi::OrtSession* handle, bool outputs);

  // Inputs are name and tensor-pointer pairs. The tensors are borrowed for the call, and outputs
  // come back as owned OrtTensors.
  static Result<std::vector<OrtTensor>> run(const SessionInner& session,
                                            std::span<const std::pair<std::string, const OrtTensor*>> inputs);
  static Status run_with_binding(const SessionInner& session, IoBinding& binding);
  // Reports setup failure apart from run failure, using the GraphRunResult kinds.
  static GraphRunResult run_with_binding_graph(const SessionInner& session, IoBinding& binding, std::int32_t graph_id);
  static Status run_with_graph_id(const SessionInner& session, IoBinding& binding, std::int32_t graph_id);

  static bool uses_fixed_capacity_present_binding(const SessionInner& session);
  static std::pair<bool, std::uint32_t> nvidia_device_id(const SessionInner& session);
  static Status synchronize_cuda(const SessionInner& session);
  static std::shared_ptr<Allocator> device_kv_allocator(const SessionInner& session);
};

// Names and full infos for both directions, built together by io_signature.
struct IoSignature {
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<IoInfo> inputs;
  std::vector<IoInfo> outputs;
};
IoSignature io_signature(std::vector<IoInfo> inputs, std::vector<IoInfo> outputs);

// Provider selection and the chain of attempts.
SessionConfig default_session_config(const runtime_config::RuntimeConfig& config);
SessionConfig session_config_from_runtime(const runtime_config::RuntimeConfig& config);
SessionConfig single_provider_session_config(const ProviderRequest& request,
                                             const runtime_config::RuntimeConfig& config);
void finalize_session_config(SessionConfig& session_config, const runtime_config::RuntimeConfig& config);
// Turns one config into the ordered list of provider attempts.
std::vector<SessionAttempt> build_session_attempts(const SessionConfig& config);
SessionConfig session_config_for_attempt(const SessionConfig& base, const std::vector<ProviderSpec>& providers,
                                         bool cpu_fallback_allowed, const runtime_config::RuntimeConfig& config);
// Empty on success. Otherwise it holds the failing provider, its position and the error.
std::optional<AppendFailure> append_execution_providers(const OrtEnvironment& env, SessionOptionsHandle options,
                                                        const std::vector<ProviderSpec>& providers);
Result<std::vector<std::string>> available_providers();
Status add_webgpu_entries(SessionOptionsHandle options, const SessionConfig& config);
std::string provider_chain_text(const std::vector<ProviderSpec>& providers);
bool targets_nvidia_gpu(const SessionConfig& config);

// Plugin providers: registration, device selection and appending.
Status append_plugin_provider(const OrtEnvironment& env, SessionOptionsHandle options, const std::string& registration,
                              const std::string& library, const OptionPairs& options_pairs,
                              const std::optional<std::string>& device);

// True when a model input has one or two dimensions (the shape of a token input).
bool is_token_input_rank(const IoInfo& info);

}  // namespace vantro::ort
