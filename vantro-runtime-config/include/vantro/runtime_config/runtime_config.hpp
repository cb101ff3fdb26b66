// Process-wide settings read once from VANTRO_ environment variables. The parser is a pure
// function of an environment map; `runtime_config()` wraps it with a once-initialised record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantro::runtime_config {

// Environment values as raw bytes, keyed by variable name.
using EnvMap = std::map<std::string, std::string, std::less<>>;
using OptionPairs = std::vector<std::pair<std::string, std::string>>;

// A named execution-provider request: lower-cased name and options ordered by key.
struct ProviderRequest {
  std::string name;
  std::map<std::string, std::string> options;
  bool operator==(const ProviderRequest&) const = default;
};

// An inline plugin entry "plugin:<library>|name=..|device=..|opt.<key>=<value>".
struct PluginRequest {
  std::string library;
  OptionPairs options;
  std::optional<std::string> registration_name;
  std::optional<std::string> device;
  bool operator==(const PluginRequest&) const = default;
};

using ProviderItem = std::variant<ProviderRequest, PluginRequest>;

struct CudaDeviceSetting {
  bool valid = true;
  std::uint32_t device = 0;
  std::string invalid_text;
  bool operator==(const CudaDeviceSetting&) const = default;
};

enum class CudaAttentionMode { Auto, Fused, Unfused };

struct CudaAttentionSetting {
  std::optional<CudaAttentionMode> mode = CudaAttentionMode::Auto;  // nullopt: invalid text
  std::string invalid_text;
  bool operator==(const CudaAttentionSetting&) const = default;
};

struct IntraOpThreadsSetting {
  enum class State { Unset, Valid, Invalid } state = State::Unset;
  std::int32_t value = 0;
  std::string invalid_text;
  bool operator==(const IntraOpThreadsSetting&) const = default;
};

struct RuntimeConfig {
  // Execution providers.
  std::vector<ProviderItem> providers;
  OptionPairs ep_options;
  CudaDeviceSetting cuda_device;
  CudaAttentionSetting cuda_attention;
  IntraOpThreadsSetting intra_op_threads;
  bool webgpu_validation = false;
  bool webgpu_graph_capture = false;
  bool cuda_graph = false;
  bool ep_fallback = false;
  bool device_kv = false;
  bool shared_kv_present_binding = false;
  std::optional<std::string> metal_ep_library;
  // QNN.
  std::optional<std::string> qnn_ep_library;
  std::optional<std::string> qnn_backend_path;
  std::optional<std::string> qnn_backend_type;
  std::optional<std::string> qnn_performance_mode;
  std::optional<std::string> qnn_vtcm_mb;
  std::optional<std::string> qnn_htp_arch;
  std::optional<std::string> qnn_soc_model;
  std::optional<std::string> qnn_device_id;
  std::optional<std::string> qnn_device;
  bool qnn_disable_cpu_fallback = false;
  bool qnn_context_enable = false;
  std::optional<std::string> qnn_context_file;
  std::optional<std::string> qnn_context_embed;
  // Session entries, library location, plugin provider, diagnostics.
  OptionPairs session_options;
  // Entries of VANTRO_ORT_SESSION_OPTIONS that give no key=value pair, as written (blank ones aside).
  std::vector<std::string> skipped_session_options;
  std::optional<std::string> ort_lib;
  std::optional<std::string> ort_lib_dir;
  std::optional<std::string> package_env_prefix;
  std::optional<std::string> virtual_env;
  std::optional<std::string> ep_library;
  std::optional<std::string> ep_name;
  std::optional<std::string> ep_device;
  bool profile = false;
  std::optional<std::string> trace;
  // Root of the linked-model cache of execution islands; empty counts as unset.
  std::optional<std::string> linked_model_cache;
  // Read but not used by any operation of the module.
  bool require_cuda = false;
  bool cuda_graph_set = false;
  std::int64_t plugin_fusion_min_net_score = 0;
  std::optional<std::string> fim_model_dir;
  std::optional<std::string> spec_target;
  std::optional<std::string> spec_draft;
  std::string spec_prompt = "Once upon a time, there was a small robot who";
  std::uint64_t spec_max_new_tokens = 32;
  std::uint64_t spec_k = 4;
  bool spec_allow_slow = false;
  std::optional<std::string> mb_full;
  std::optional<std::string> mb_target;
  std::string mb_prompt = "<bos>The capital of France is";
  std::uint64_t mb_max = 64;
};

// Builds the record from an environment map; never fails.
RuntimeConfig parse_runtime_config(const EnvMap& env);

// Reads the process environment into the record (every call reads afresh).
RuntimeConfig load_runtime_config();

// The shared record, read from the environment on the first call only; that call writes the
// record's ignored-setting notices to standard error.
const RuntimeConfig& runtime_config();

// One line per setting the record ignores for its value ("vantro: Ignoring ..."): an invalid
// VANTRO_INTRA_OP_THREADS and each skipped VANTRO_ORT_SESSION_OPTIONS entry.
std::vector<std::string> ignored_setting_notices(const RuntimeConfig& config);

// The process environment as an EnvMap.
EnvMap process_environment();

// Readers over an environment map.
bool env_flag(const EnvMap& env, std::string_view key);
std::optional<std::string> env_text(const EnvMap& env, std::string_view key);
std::uint64_t env_u64_or(const EnvMap& env, std::string_view key, std::uint64_t fallback);

std::vector<ProviderItem> parse_provider_list(std::string_view text, const OptionPairs& ep_options);
ProviderItem parse_provider_item(std::string_view piece);
// `skipped`, when given, receives the non-blank pieces that give no pair.
OptionPairs parse_option_list(std::string_view text, std::vector<std::string>* skipped = nullptr);
std::optional<std::pair<std::string, std::string>> parse_option_pair(std::string_view piece);
std::string normalize_provider_name(std::string_view name);

// Accessors that turn kept-invalid settings into values, warning at every use of invalid text.
std::uint32_t configured_cuda_device(const RuntimeConfig& config);
std::int32_t configured_intra_op_threads(const RuntimeConfig& config, std::int32_t requested);
CudaAttentionMode configured_cuda_attention(const RuntimeConfig& config);
inline std::uint32_t configured_cuda_device() { return configured_cuda_device(runtime_config()); }
inline std::int32_t configured_intra_op_threads(std::int32_t requested) {
  return configured_intra_op_threads(runtime_config(), requested);
}
inline CudaAttentionMode configured_cuda_attention() { return configured_cuda_attention(runtime_config()); }

// Text checks of the environment readers.
std::string_view trim_unicode(std::string_view text);
bool valid_utf8(std::string_view text);

}  // namespace vantro::runtime_config
