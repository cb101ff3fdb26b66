// Sessions: a handle on one loaded model with its inputs and outputs, runs, and the configuration
// it is created from.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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

namespace vantro::ort {

class Allocator;
class IoBinding;
struct SessionInner;  // the shared body; private to the binding
using runtime_config::CudaAttentionMode;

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

// The configuration for the runtime configuration's provider chain, for the CPU provider alone,
// and for one named provider.
SessionConfig session_config_from_runtime(const runtime_config::RuntimeConfig& config);
SessionConfig default_session_config(const runtime_config::RuntimeConfig& config);
SessionConfig single_provider_session_config(const ProviderRequest& request,
                                             const runtime_config::RuntimeConfig& config);

struct IoInfo {
  std::string name;
  TensorElementType element_type = TensorElementType::Float32;
  std::vector<std::int64_t> dims;
};

// True when a model input has one or two dimensions (the shape of a token input).
bool is_token_input_rank(const IoInfo& info);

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

struct IoSignature {
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<IoInfo> inputs;
  std::vector<IoInfo> outputs;
};
IoSignature io_signature(std::vector<IoInfo> inputs, std::vector<IoInfo> outputs);

// Converts the text of a .textproto model to binary model bytes, or returns the reader's error
// text. The loader's text-format reader is the default; tests may install another, and an empty
// converter puts the default back.
using TextprotoConverter = std::function<std::expected<std::string, std::string>(std::string_view text)>;
void set_textproto_converter(TextprotoConverter converter);

// An external data file held in memory: the file name the model's initializers refer to, and its bytes.
struct InMemoryFile {
  std::string name;
  std::string_view bytes;
};

// Result of a graph-capture run: setup failure, run failure or success.
struct GraphRunResult {
  enum class Kind { SetupFailure, RunFailure, Success } kind = Kind::Success;
  std::optional<OrtError> error;
};

// A shared handle on one ONNX Runtime session: copies refer to the same session, which lives
// until the last handle, binding or allocator made for it goes.
class Session {
 public:
  // Creates the session over the configuration's provider chain.
  static Result<Session> create(std::shared_ptr<const OrtEnvironment> env, const std::string& model_path,
                                const SessionConfig& config);
  // Creates the session from model bytes held in memory, without external data files; `name`
  // stands for the path in messages.
  static Result<Session> create_from_memory(std::shared_ptr<const OrtEnvironment> env, const std::string& name,
                                            std::string_view model_bytes, const SessionConfig& config);

  // Runs with the named inputs; returns every output in the order of `outputs()`.
  Result<std::vector<OrtTensor>> run(std::span<const std::pair<std::string, const OrtTensor*>> inputs) const;
  // Runs over a binding created for this session; outputs are read from the binding afterwards.
  Status run_with_binding(IoBinding& binding) const;
  // A binding run whose run options carry a CUDA graph capture id (-1: an uncaptured run).
  Status run_with_graph_id(IoBinding& binding, std::int32_t graph_id) const;
  // The same run, telling a failure to set the run up apart from a failure of the run itself.
  GraphRunResult run_with_binding_graph(IoBinding& binding, std::int32_t graph_id) const;
  // Whether the session was created with ONNX Runtime's CUDA graph capture switch on.
  bool graph_capture_enabled() const;
  // The device id of the session's NVIDIA GPU provider, if it has one.
  std::optional<std::uint32_t> nvidia_device_id() const;
  Status synchronize_cuda() const;
  bool uses_fixed_capacity_present_binding() const;
  // The providers the session was created with, in chain order.
  const std::vector<ProviderSpec>& providers() const;
  // The device allocator for shared KV buffers when a provider and the settings ask for one;
  // null means host buffers.
  std::shared_ptr<Allocator> device_kv_allocator() const;

  const std::vector<IoInfo>& inputs() const;
  const std::vector<IoInfo>& outputs() const;
  const std::vector<std::string>& input_names() const;
  const std::vector<std::string>& output_names() const;

  // The ONNX Runtime handle, owned by the session.
  capi::OrtSession* handle() const;
  // The shared body, for the binding's own types.
  const std::shared_ptr<const SessionInner>& inner() const { return inner_; }
  explicit Session(std::shared_ptr<const SessionInner> inner) : inner_(std::move(inner)) {}

 private:
  friend Result<Session> create_session_from_memory(std::shared_ptr<const OrtEnvironment> env, std::string label,
                                                    std::string_view model_bytes,
                                                    std::span<const InMemoryFile> external_files,
                                                    SessionConfig config);
  static Result<Session> create_session(std::shared_ptr<const OrtEnvironment> env, const std::string& model_path,
                                        std::optional<std::string_view> memory,
                                        std::span<const InMemoryFile> external_files, const SessionConfig& config);
  std::shared_ptr<const SessionInner> inner_;
};

// Creates a session from model bytes over the configuration's provider alternatives, the same
// fallback walk as `Session::create`; the external data files are registered with every attempt.
// `label` names the model in events and stands for its path.
Result<Session> create_session_from_memory(std::shared_ptr<const OrtEnvironment> env, std::string label,
                                           std::string_view model_bytes, std::span<const InMemoryFile> external_files,
                                           SessionConfig config);

}  // namespace vantro::ort
