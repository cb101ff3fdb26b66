/*
 * Turns VANTRO_ and a few other environment variables into a RuntimeConfig record.
 * parse_runtime_config reads each key through small readers that differ in trimming, UTF-8 checks
 * and whether empty counts as unset, so the same raw value can read differently per key. Device,
 * attention and thread settings that fail to parse keep their original text, and the configured_
 * accessors turn them into defaults with a warning on every call. runtime_config caches one record
 * built from the process environment and prints the load-time notices once.
 */
#include "vantro/runtime_config/runtime_config.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "vantro/base/diagnostics.hpp"
#include "vantro/base/strings.hpp"
#include "vantro/base/text.hpp"
#include "vantro/base/utf8.hpp"

// The process environment block walked by process_environment.
extern char** environ;

namespace vantro::runtime_config {
using strings::ascii_lower;

namespace {

// Diagnostic target for the warnings the configured_ accessors emit.
constexpr std::string_view kEnvConfigTarget = "vantro_ort::session::env_config";

using vantro::text::is_white_space;

// Returns a pointer into the map, or nullptr when the key is absent; it stays valid only while the
// map lives.
const std::string* lookup(const EnvMap& env, std::string_view key) {
  auto it = env.find(key);
  return it == env.end() ? nullptr : &it->second;
}

// Raw bytes; empty counts as unset.
std::optional<std::string> raw_path(const EnvMap& env, std::string_view key) {
  // No UTF-8 check and no trimming, so paths keep their exact bytes.
  const auto* v = lookup(env, key);
  if (!v || v->empty()) return std::nullopt;
  return *v;
}

// Valid UTF-8 text as it is; `keep_empty` decides whether an empty value counts.
std::optional<std::string> plain_text(const EnvMap& env, std::string_view key, bool keep_empty) {
  // Invalid UTF-8 reads as unset; the value is not trimmed.
  const auto* v = lookup(env, key);
  if (!v || !valid_utf8(*v)) return std::nullopt;
  if (v->empty() && !keep_empty) return std::nullopt;
  return *v;
}

template <typename Int>
std::optional<Int> parse_decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse the magnitude wide enough to hold the negative limit.
  using Wide = std::conditional_t<std::is_signed_v<Int>, __int128, unsigned __int128>;
  Wide value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
    if (value > static_cast<Wide>(std::numeric_limits<Int>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > static_cast<Wide>(std::numeric_limits<Int>::max())) return std::nullopt;
  if constexpr (std::is_signed_v<Int>) {
    if (value < static_cast<Wide>(std::numeric_limits<Int>::min())) return std::nullopt;
  }
  return static_cast<Int>(value);
}

// Unset or non-UTF-8 gives the default device 0. A present value that is empty, negative (e.g.
// "-1") or not a number is kept untrimmed as invalid_text.
CudaDeviceSetting parse_cuda_device(const EnvMap& env) {
  const auto text = plain_text(env, "VANTRO_CUDA_DEVICE", true);
  if (!text) return {};
  if (auto n = parse_decimal<std::int32_t>(trim_unicode(*text), true); n && *n >= 0) {
    return {true, static_cast<std::uint32_t>(*n), {}};
  }
  return {false, 0, *text};
}

// Matching is case-insensitive after trimming; "default" and "optimized" are aliases for Auto, and
// anything else, empty included, is kept as invalid text.
CudaAttentionSetting parse_cuda_attention(const EnvMap& env) {
  const auto text = plain_text(env, "VANTRO_CUDA_ATTENTION", true);
  if (!text) return {};
  const auto word = ascii_lower(trim_unicode(*text));
  if (word == "auto" || word == "default" || word == "optimized") return {CudaAttentionMode::Auto, {}};
  if (word == "fused") return {CudaAttentionMode::Fused, {}};
  if (word == "unfused") return {CudaAttentionMode::Unfused, {}};
  return {std::nullopt, *text};
}

// Only values of 1 or more are valid; "0" or "-2" become Invalid with their original text.
IntraOpThreadsSetting parse_intra_op_threads(const EnvMap& env) {
  const auto text = plain_text(env, "VANTRO_INTRA_OP_THREADS", true);
  if (!text) return {};
  if (auto n = parse_decimal<std::int32_t>(trim_unicode(*text), true); n && *n >= 1) {
    return {IntraOpThreadsSetting::State::Valid, *n, {}};
  }
  return {IntraOpThreadsSetting::State::Invalid, 0, *text};
}

}  // namespace

bool valid_utf8(std::string_view text) { return utf8::is_valid(text); }

std::string_view trim_unicode(std::string_view text) { return strings::trim_unicode(text); }

std::string normalize_provider_name(std::string_view name) { return ascii_lower(name); }

// True only for 1, on, yes or true, in any case and with surrounding whitespace; any other value
// or invalid UTF-8 reads as false.
bool env_flag(const EnvMap& env, std::string_view key) {
  const auto text = plain_text(env, key, true);
  if (!text) return false;
  const auto word = ascii_lower(trim_unicode(*text));
  return word == "1" || word == "on" || word == "yes" || word == "true";
}

// Trimmed text, with a blank value treated as unset.
std::optional<std::string> env_text(const EnvMap& env, std::string_view key) {
  const auto text = plain_text(env, key, true);
  if (!text) return std::nullopt;
  const auto trimmed = trim_unicode(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Neither trims nor accepts a minus, so " 64" or "-1" fall back just like unset or non-UTF-8
// values.
std::uint64_t env_u64_or(const EnvMap& env, std::string_view key, std::uint64_t fallback) {
  const auto text = plain_text(env, key, true);
  if (!text) return fallback;
  return parse_decimal<std::uint64_t>(*text, false).value_or(fallback);
}

// Splits at the first '=', so the value may contain more: " a = b=c " gives {"a", "b=c"}. An empty
// value is kept; an empty key drops the piece.
std::optional<std::pair<std::string, std::string>> parse_option_pair(std::string_view piece) {
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = trim_unicode(piece.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return std::pair{std::string(key), std::string(trim_unicode(piece.substr(eq + 1)))};
}

// Every comma separates entries, so values cannot contain commas; duplicate keys are kept in
// order. Non-blank pieces that give no pair are stored untrimmed in skipped.
OptionPairs parse_option_list(std::string_view text, std::vector<std::string>* skipped) {
  OptionPairs pairs;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (auto pair = parse_option_pair(piece)) {
      pairs.push_back(std::move(*pair));
    } else if (skipped && !trim_unicode(piece).empty()) {
      skipped->emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return pairs;
}

// A piece whose text before the first ':' is "plugin" (any case) is split on '|': the first part
// is the library, possibly empty, and later parts are key=value. device and name match in any
// case, the last non-empty value winning; "opt." is matched in any case but the option key keeps
// its case. Unknown keys and parts without '=' are dropped.
ProviderItem parse_provider_item(std::string_view piece) {
  const auto colon = piece.find(':');
  if (colon != std::string_view::npos && ascii_lower(trim_unicode(piece.substr(0, colon))) == "plugin") {
    PluginRequest request;
    auto rest = piece.substr(colon + 1);
    std::size_t start = 0;
    bool first = true;
    while (true) {
      const auto bar = rest.find('|', start);
      const auto part = trim_unicode(rest.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
      if (first) {
        request.library = std::string(part);
        first = false;
      } else if (!part.empty()) {
        const auto eq = part.find('=');
        if (eq != std::string_view::npos) {
          const auto key = trim_unicode(part.substr(0, eq));
          const auto value = std::string(trim_unicode(part.substr(eq + 1)));
          const auto lowered = ascii_lower(key);
          if (lowered == "device") {
            if (!value.empty()) request.device = value;
          } else if (lowered == "name") {
            if (!value.empty()) request.registration_name = value;
          } else if (lowered.starts_with("opt.")) {
            const auto option = trim_unicode(key.substr(4));
            if (!option.empty()) request.options.emplace_back(std::string(option), value);
          }
        }
      }
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    return request;
  }
  // Any other piece becomes a lower-cased provider name with no options; it is not trimmed here,
  // so callers pass trimmed text.
  return ProviderRequest{ascii_lower(piece), {}};
}

// Blank pieces are skipped. Shared ep_options go into every named provider but not into plugins;
// repeated keys overwrite, so a=1,a=2 leaves a=2.
std::vector<ProviderItem> parse_provider_list(std::string_view text, const OptionPairs& ep_options) {
  std::vector<ProviderItem> items;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const auto piece = trim_unicode(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) items.push_back(parse_provider_item(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A set but blank VANTRO_EP still yields cpu, while an unset one leaves providers empty.
  if (items.empty()) items.push_back(ProviderRequest{"cpu", {}});
  for (auto& item : items) {
    if (auto* named = std::get_if<ProviderRequest>(&item)) {
      for (const auto& [key, value] : ep_options) named->options[key] = value;
    }
  }
  return items;
}

RuntimeConfig parse_runtime_config(const EnvMap& env) {
  RuntimeConfig c;
  // EP options must be parsed before the provider list, which copies them into each named request.
  if (auto text = plain_text(env, "VANTRO_EP_OPTIONS", true)) c.ep_options = parse_option_list(*text);
  if (auto text = plain_text(env, "VANTRO_EP", true)) c.providers = parse_provider_list(*text, c.ep_options);
  c.cuda_device = parse_cuda_device(env);
  c.cuda_attention = parse_cuda_attention(env);
  c.intra_op_threads = parse_intra_op_threads(env);
  c.webgpu_validation = env_flag(env, "VANTRO_WEBGPU_VALIDATION");
  c.webgpu_graph_capture = env_flag(env, "VANTRO_WEBGPU_GRAPH_CAPTURE");
  c.cuda_graph = env_flag(env, "VANTRO_CUDA_GRAPH");
  c.ep_fallback = env_flag(env, "VANTRO_EP_FALLBACK");
  c.device_kv = env_flag(env, "VANTRO_DEVICE_KV");
  c.shared_kv_present_binding = env_flag(env, "VANTRO_SHARED_KV_PRESENT_BINDING");
  c.metal_ep_library = raw_path(env, "VANTRO_METAL_EP_LIB");
  // The MLX variable is consulted only when the Metal one is unset or empty.
  if (!c.metal_ep_library) c.metal_ep_library = raw_path(env, "VANTRO_MLX_EP_LIBRARY");

  c.qnn_ep_library = raw_path(env, "VANTRO_QNN_EP_LIB");
  c.qnn_backend_path = raw_path(env, "VANTRO_QNN_BACKEND_PATH");
  c.qnn_backend_type = env_text(env, "VANTRO_QNN_BACKEND_TYPE");
  c.qnn_performance_mode = env_text(env, "VANTRO_QNN_PERFORMANCE_MODE");
  c.qnn_vtcm_mb = env_text(env, "VANTRO_QNN_VTCM_MB");
  c.qnn_htp_arch = env_text(env, "VANTRO_QNN_HTP_ARCH");
  c.qnn_soc_model = env_text(env, "VANTRO_QNN_SOC_MODEL");
  c.qnn_device_id = env_text(env, "VANTRO_QNN_DEVICE_ID");
  c.qnn_device = env_text(env, "VANTRO_QNN_DEVICE");
  c.qnn_disable_cpu_fallback = env_flag(env, "VANTRO_QNN_DISABLE_CPU_FALLBACK");
  c.qnn_context_enable = env_flag(env, "VANTRO_QNN_CONTEXT_ENABLE");
  c.qnn_context_file = plain_text(env, "VANTRO_QNN_CONTEXT_FILE", false);
  c.qnn_context_embed = env_text(env, "VANTRO_QNN_CONTEXT_EMBED");

  if (auto text = plain_text(env, "VANTRO_ORT_SESSION_OPTIONS", true)) {
    c.session_options = parse_option_list(*text, &c.skipped_session_options);
  }
  c.ort_lib = raw_path(env, "VANTRO_ORT_LIB");
  c.ort_lib_dir = raw_path(env, "VANTRO_ORT_LIB_DIR");
  c.package_env_prefix = raw_path(env, "CONDA_PREFIX");
  c.virtual_env = raw_path(env, "VIRTUAL_ENV");
  c.ep_library = raw_path(env, "VANTRO_EP_LIBRARY");
  c.ep_name = env_text(env, "VANTRO_EP_NAME");
  c.ep_device = env_text(env, "VANTRO_EP_DEVICE");
  // Unlike env_flag, this needs an exact, case-sensitive 1, yes or true with no whitespace; "on"
  // or "TRUE" leave profiling off.
  if (const auto* v = lookup(env, "VANTRO_PROFILE")) c.profile = *v == "1" || *v == "yes" || *v == "true";
  c.trace = plain_text(env, "VANTRO_TRACE", false);
  c.linked_model_cache = raw_path(env, "VANTRO_LINKED_MODEL_CACHE");

  c.require_cuda = env_flag(env, "VANTRO_REQUIRE_CUDA");
  // Records presence only, even for empty or non-UTF-8 values that env_flag reads as false.
  c.cuda_graph_set = lookup(env, "VANTRO_CUDA_GRAPH") != nullptr;
  if (auto text = plain_text(env, "VANTRO_PLUGIN_FUSION_MIN_NET_SCORE", true)) {
    // A present value that fails to parse gives 0.
    c.plugin_fusion_min_net_score = parse_decimal<std::int64_t>(trim_unicode(*text), true).value_or(0);
  }
  c.fim_model_dir = plain_text(env, "VANTRO_FIM_MODEL_DIR", true);
  if (const auto* v = lookup(env, "VANTRO_SPEC_TARGET")) c.spec_target = *v;
  if (const auto* v = lookup(env, "VANTRO_SPEC_DRAFT")) c.spec_draft = *v;
  if (auto text = plain_text(env, "VANTRO_SPEC_PROMPT", true)) c.spec_prompt = *text;
  c.spec_max_new_tokens = env_u64_or(env, "VANTRO_SPEC_MAX_NEW_TOKENS", 32);
  c.spec_k = env_u64_or(env, "VANTRO_SPEC_K", 4);
  // A zero, whether given or from the fallback, is raised to 1.
  if (c.spec_k == 0) c.spec_k = 1;
  // Presence alone enables it, so "0" also sets true.
  c.spec_allow_slow = lookup(env, "VANTRO_SPEC_ALLOW_SLOW") != nullptr;
  c.mb_full = plain_text(env, "VANTRO_MB_FULL", true);
  c.mb_target = plain_text(env, "VANTRO_MB_TARGET", true);
  if (auto text = plain_text(env, "VANTRO_MB_PROMPT", true)) c.mb_prompt = *text;
  c.mb_max = env_u64_or(env, "VANTRO_MB_MAX", 64);
  return c;
}

// Entries without '=' are skipped, and emplace keeps the first value when a name repeats.
EnvMap process_environment() {
  EnvMap env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view kv(*entry);
    const auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

RuntimeConfig load_runtime_config() { return parse_runtime_config(process_environment()); }

// The static is initialised once, even with concurrent callers, so later environment changes are
// not seen and the notices print on the first call only.
const RuntimeConfig& runtime_config() {
  static const RuntimeConfig config = [] {
    auto read = load_runtime_config();
    for (const auto& line : ignored_setting_notices(read)) std::fputs((line + "\n").c_str(), stderr);
    return read;
  }();
  return config;
}

// Only the thread count and skipped session entries are reported here; invalid device and
// attention text is warned about when the accessors use it.
std::vector<std::string> ignored_setting_notices(const RuntimeConfig& config) {
  std::vector<std::string> lines;
  if (config.intra_op_threads.state == IntraOpThreadsSetting::State::Invalid) {
    lines.push_back(fmt::format("vantro: Ignoring invalid VANTRO_INTRA_OP_THREADS={}; expected a positive integer",
                                config.intra_op_threads.invalid_text));
  }
  for (const auto& piece : config.skipped_session_options) {
    lines.push_back(fmt::format(
        "vantro: Ignoring VANTRO_ORT_SESSION_OPTIONS entry '{}'; expected key=value entries separated by commas",
        piece));
  }
  return lines;
}

// Warns on every call that meets invalid text, then uses device 0.
std::uint32_t configured_cuda_device(const RuntimeConfig& config) {
  if (config.cuda_device.valid) return config.cuda_device.device;
  diag::warn(kEnvConfigTarget,
             fmt::format("Ignoring invalid VANTRO_CUDA_DEVICE={}; expected a non-negative integer, using device 0",
                         config.cuda_device.invalid_text));
  return 0;
}

// A positive request wins without reading the record, even if the variable is invalid. Otherwise a
// valid setting is used, e.g. requested 0 with "4" gives 4; Unset and Invalid both give 0, and
// only Invalid warns.
std::int32_t configured_intra_op_threads(const RuntimeConfig& config, std::int32_t requested) {
  if (requested > 0) return requested;
  switch (config.intra_op_threads.state) {
    case IntraOpThreadsSetting::State::Valid:
      return config.intra_op_threads.value;
    case IntraOpThreadsSetting::State::Invalid:
      diag::warn(kEnvConfigTarget,
                 fmt::format("Ignoring invalid VANTRO_INTRA_OP_THREADS={}; expected a positive integer",
                             config.intra_op_threads.invalid_text));
      return 0;
    case IntraOpThreadsSetting::State::Unset:
      break;
  }
  return 0;
}

// Invalid text falls back to Auto with a warning on every call.
CudaAttentionMode configured_cuda_attention(const RuntimeConfig& config) {
  if (config.cuda_attention.mode) return *config.cuda_attention.mode;
  diag::warn(kEnvConfigTarget,
             fmt::format("Ignoring invalid VANTRO_CUDA_ATTENTION={}; expected 'auto', 'fused', or 'unfused'",
                         config.cuda_attention.invalid_text));
  return CudaAttentionMode::Auto;
}

}  // namespace vantro::runtime_config
