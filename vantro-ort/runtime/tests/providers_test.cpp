// The provider option table, item routing, session configurations and the chain of attempts.
#include <gtest/gtest.h>

#include "session/provider_chain.hpp"
#include "session/session_inner.hpp"
#include "vantro/ort/session.hpp"

namespace rc = vantro::runtime_config;
namespace pk = vantro::ort::provider_kind;
using namespace vantro::ort;

namespace {

// Builds a ProviderSpec the way a running process does. The env map goes through
// parse_runtime_config first, so environment-driven settings reach resolve_provider_spec alongside
// the name and the explicit option map. These settings include the CUDA device, plugin libraries,
// QNN settings and graph capture.
ProviderSpec spec(const std::string& name, const rc::EnvMap& env = {}, std::map<std::string, std::string> options = {}) {
  return resolve_provider_spec({name, std::move(options)}, rc::parse_runtime_config(env));
}

// Lookup is spelling-tolerant but case-sensitive. "web_gpu" keeps its requested text but resolves
// to the "webgpu" descriptor. An empty name resolves to CPU and "core-ml" to an NPU descriptor.
// "CPU" in capitals is Unrecognized, with an Unspecified hardware class.
TEST(ProviderTable, NamesAndDescriptors) {
  const auto webgpu = spec("web_gpu");
  EXPECT_EQ(webgpu.requested, "web_gpu");
  EXPECT_EQ(webgpu.descriptor.name, "webgpu");
  EXPECT_TRUE(webgpu.is_webgpu);
  EXPECT_EQ(std::get<pk::Named>(webgpu.kind), (pk::Named{"WebGPU", "WebGpuExecutionProvider"}));
  EXPECT_EQ(spec("").descriptor.hardware_class, HardwareClass::Cpu);
  EXPECT_EQ(spec("core-ml").descriptor.hardware_class, HardwareClass::Npu);
  const auto upper = spec("CPU");
  EXPECT_EQ(std::get<pk::Unrecognized>(upper.kind).requested, "CPU");
  EXPECT_EQ(upper.descriptor.hardware_class, HardwareClass::Unspecified);
  // With VANTRO_MLX_EP_LIBRARY unset, Metal still resolves to a plugin, just with an empty
  // library. When the variable is set, the path comes from it, and the caller's options come back
  // ordered by key: "b","a" becomes "a","b".
  EXPECT_EQ(std::get<pk::Plugin>(spec("metal").kind).library, "");
  EXPECT_EQ(std::get<pk::Plugin>(spec("metal", {{"VANTRO_MLX_EP_LIBRARY", "/m.so"}}, {{"b", "1"}, {"a", "2"}}).kind),
            (pk::Plugin{"/m.so", "onnxruntime_mlx_ep", {{"a", "2"}, {"b", "1"}}, std::nullopt}));
  // The graph-capture switch accepts "yes" as on, not only "1".
  EXPECT_TRUE(spec("webgpu", {{"VANTRO_WEBGPU_GRAPH_CAPTURE", "yes"}}).graph_capture_switch);
}

// The device_id option wins only when it parses as a non-negative 32-bit signed value. "3" and
// "+3" both give 3. "x3", "-", "" and 2147483648 (one past 2^31 - 1) fall back to
// VANTRO_CUDA_DEVICE=5. With neither option nor variable set, the device is 0.
TEST(ProviderTable, CudaDeviceFromOptionOrEnvironment) {
  const rc::EnvMap env{{"VANTRO_CUDA_DEVICE", "5"}};
  struct Row {
    const char* option;
    std::uint32_t device;
  };
  for (const auto& row : std::vector<Row>{{"3", 3}, {"+3", 3}, {"x3", 5}, {"-", 5}, {"", 5}, {"2147483648", 5}}) {
    SCOPED_TRACE(row.option);
    const auto cuda = spec("cuda", env, {{"device_id", row.option}});
    EXPECT_EQ(cuda.descriptor.device_id, row.device);
    EXPECT_EQ(cuda.descriptor.vendor, std::optional<std::string>("NVIDIA"));
  }
  EXPECT_EQ(spec("cuda").descriptor.device_id, 0u);
}

// Plain "qnn" defaults to backend_path libQnnHtp.so on the NPU device. VANTRO_QNN_EP_LIB moves
// that default next to the named library: "/opt/qnn/libqnn.so" gives "/opt/qnn/libQnnHtp.so".
TEST(ProviderTable, QnnOptions) {
  using Pairs = OptionPairs;
  EXPECT_EQ(std::get<pk::Plugin>(spec("qnn").kind).options, (Pairs{{"backend_path", "libQnnHtp.so"}}));
  EXPECT_EQ(std::get<pk::Plugin>(spec("qnn").kind).device, std::optional<std::string>("NPU"));
  EXPECT_EQ(std::get<pk::Plugin>(spec("qnn", {{"VANTRO_QNN_EP_LIB", "/opt/qnn/libqnn.so"}}).kind).options,
            (Pairs{{"backend_path", "/opt/qnn/libQnnHtp.so"}}));
  // Caller options come first in their given spelling. An environment-derived entry is added only
  // when no caller key matches it ignoring case, so VTCM_MB=4 hides vtcm_mb=8. The test also
  // expects backend_type to be absent when Backend_Path is given. Without caller options,
  // backend_type from the environment replaces the default backend_path.
  const rc::EnvMap env{{"VANTRO_QNN_HTP_ARCH", "73"}, {"VANTRO_QNN_BACKEND_TYPE", "htp"}, {"VANTRO_QNN_VTCM_MB", "8"}};
  EXPECT_EQ(std::get<pk::Plugin>(spec("qnn_htp", env, {{"Backend_Path", "/b.so"}, {"VTCM_MB", "4"}}).kind).options,
            (Pairs{{"Backend_Path", "/b.so"}, {"VTCM_MB", "4"}, {"htp_arch", "73"}}));
  EXPECT_EQ(std::get<pk::Plugin>(spec("qnn", env).kind).options,
            (Pairs{{"backend_type", "htp"}, {"vtcm_mb", "8"}, {"htp_arch", "73"}}));
}

// VANTRO_EP items are split on commas with surrounding blanks dropped. A bare "plugin" takes its
// library, device and options from VANTRO_EP_LIBRARY, VANTRO_EP_DEVICE and VANTRO_EP_OPTIONS. Its
// registration is the library's file stem: "/p/libbar.so" gives "libbar". Inline entries derive
// the stem the same way unless "|name=" overrides it.
TEST(ProviderItems, Routing) {
  const auto config = rc::parse_runtime_config(
      {{"VANTRO_EP", "plugin, plugin:/x/libfoo_ep.so, plugin:/x/.so|name=given"}, {"VANTRO_EP_LIBRARY", "/p/libbar.so"},
       {"VANTRO_EP_DEVICE", "npu"}, {"VANTRO_EP_OPTIONS", "k=v"}});
  ASSERT_EQ(config.providers.size(), 3u);
  const auto env_plugin = resolve_provider_item(config.providers[0], config);
  EXPECT_EQ(std::get<pk::Plugin>(env_plugin.kind), (pk::Plugin{"/p/libbar.so", "libbar", {{"k", "v"}}, "npu"}));
  EXPECT_EQ(env_plugin.descriptor.hardware_class, HardwareClass::Npu);
  EXPECT_EQ(std::get<pk::Plugin>(resolve_provider_item(config.providers[1], config).kind).registration, "libfoo_ep");
  EXPECT_EQ(std::get<pk::Plugin>(resolve_provider_item(config.providers[2], config).kind).registration, "given");
  // A file name that is all extension is kept whole. A path with no file name at all falls back to
  // "vantro_ep_plugin".
  EXPECT_EQ(default_plugin_registration("/x/.so"), ".so");
  EXPECT_EQ(default_plugin_registration("/x/"), "vantro_ep_plugin");
  // The ProviderSpec's hardware class is not trimmed; device selection trims.
  const auto blanks = plugin_provider_spec({"/l.so", {}, std::nullopt, std::string(" gpu ")});
  EXPECT_EQ(blanks.descriptor.hardware_class, HardwareClass::Unspecified);
}

// chain and fallback are the raw VANTRO_EP and VANTRO_EP_FALLBACK values. attempts lists the
// expected attempts in order, each in describe's format.
struct AttemptRow {
  const char* chain;
  const char* fallback;
  std::vector<std::string> attempts;  // "<providers> strict|fallback|cpu-retry"
};

// is_cpu_fallback is tested before cpu_fallback_allowed, so a CPU retry always reads "cpu-retry"
// whatever its fallback flag is.
std::string describe(const SessionAttempt& a) {
  std::string names;
  for (const auto& p : a.providers) names += (names.empty() ? "" : ",") + p.requested;
  return names + (a.is_cpu_fallback ? " cpu-retry" : a.cpu_fallback_allowed ? " fallback" : " strict");
}

// A chain starting with cpu is one strict attempt, even with fallback on or more providers after
// it. With fallback on, a lone provider is tried strictly, then with CPU fallback allowed, then on
// CPU. A trailing cpu in the chain acts like fallback=1. Otherwise each next attempt drops the
// head of the chain, an unrecognized "foo" included.
TEST(SessionAttempts, WorkedExamples) {
  const std::vector<AttemptRow> rows = {
      {"cpu", "1", {"cpu strict"}},
      {"webgpu", "0", {"webgpu strict"}},
      {"webgpu", "1", {"webgpu strict", "webgpu fallback", "cpu cpu-retry"}},
      {"webgpu,coreml", "0", {"webgpu,coreml strict", "coreml strict"}},
      {"webgpu,cpu", "0", {"webgpu strict", "webgpu fallback", "cpu cpu-retry"}},
      {"cpu,webgpu", "1", {"cpu strict"}},
      {"foo,webgpu", "1", {"foo,webgpu strict", "webgpu strict"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.chain) + " fallback=" + row.fallback);
    const auto config = rc::parse_runtime_config({{"VANTRO_EP", row.chain}, {"VANTRO_EP_FALLBACK", row.fallback}});
    std::vector<std::string> got;
    for (const auto& a : build_session_attempts(session_config_from_runtime(config))) got.push_back(describe(a));
    EXPECT_EQ(got, row.attempts);
  }
  // A config with no providers still yields exactly one strict CPU attempt.
  SessionConfig empty;
  const auto attempts = build_session_attempts(empty);
  ASSERT_EQ(attempts.size(), 1u);
  EXPECT_EQ(describe(attempts[0]), "cpu strict");
}

// With no VANTRO_EP the chain is CPU alone. User session options keep their order, and
// session.use_env_allocators=1 is appended last. The optimization level defaults to 99.
TEST(SessionConfigs, FromRuntimeAndPerAttempt) {
  const auto plain = session_config_from_runtime(rc::parse_runtime_config({{"VANTRO_ORT_SESSION_OPTIONS", "a=1"}}));
  ASSERT_EQ(plain.providers.size(), 1u);
  EXPECT_TRUE(plain.providers[0].is_cpu());
  EXPECT_EQ(plain.config_entries, (OptionPairs{{"a", "1"}, {"session.use_env_allocators", "1"}}));
  EXPECT_EQ(plain.optimization_level, 99u);
  // The Metal library setting does not select a provider on this platform.
  EXPECT_TRUE(session_config_from_runtime(rc::parse_runtime_config({{"VANTRO_METAL_EP_LIB", "/bin/sh"}}))
                  .providers[0]
                  .is_cpu());

  // The QNN variables add session entries after the user's own. A user key that already sets
  // EP.CONTEXT_ENABLE keeps QNN from adding its context-enable entry. The fallback and
  // context-file entries are still added.
  const auto qnn = rc::parse_runtime_config({{"VANTRO_EP", "qnn,webgpu"},
                                             {"VANTRO_QNN_CONTEXT_ENABLE", "1"},
                                             {"VANTRO_QNN_DISABLE_CPU_FALLBACK", "1"},
                                             {"VANTRO_QNN_CONTEXT_FILE", "/c.bin"},
                                             {"VANTRO_ORT_SESSION_OPTIONS", "EP.CONTEXT_ENABLE=0"}});
  const auto base = session_config_from_runtime(qnn);
  EXPECT_EQ(base.config_entries, (OptionPairs{{"EP.CONTEXT_ENABLE", "0"},
                                              {"session.disable_cpu_ep_fallback", "1"},
                                              {"ep.context_file_path", "/c.bin"},
                                              {"session.use_env_allocators", "1"}}));
  // Any chain containing webgpu turns on disable_webgpu_validation, even when webgpu is not first.
  EXPECT_TRUE(base.disable_webgpu_validation);
  // When an attempt leaves QNN out, the expected entries shrink to use_env_allocators alone. That
  // drops the QNN-derived entries and also the user's EP.CONTEXT_ENABLE key. The boolean argument
  // becomes cpu_fallback_allowed.
  const auto webgpu_only = session_config_for_attempt(base, {base.providers[1]}, true, qnn);
  EXPECT_EQ(webgpu_only.config_entries, (OptionPairs{{"session.use_env_allocators", "1"}}));
  EXPECT_TRUE(webgpu_only.cpu_fallback_allowed);
  // An attempt over the full chain reproduces the base entries unchanged.
  const auto with_qnn = session_config_for_attempt(base, base.providers, false, qnn);
  EXPECT_EQ(with_qnn.config_entries, base.config_entries);

  // Graph capture follows the first provider of each config. The same runtime gives capture off
  // for the cuda-first chain and on for an attempt that starts with webgpu.
  const auto capture = rc::parse_runtime_config({{"VANTRO_EP", "cuda,webgpu"}, {"VANTRO_WEBGPU_GRAPH_CAPTURE", "1"}});
  const auto cuda_first = session_config_from_runtime(capture);
  EXPECT_FALSE(cuda_first.graph_capture);  // the primary provider is CUDA, whose switch is off
  EXPECT_TRUE(targets_nvidia_gpu(cuda_first));
  EXPECT_TRUE(session_config_for_attempt(cuda_first, {cuda_first.providers[1]}, false, capture).graph_capture);
  // The chain text joins the requested names with ", ".
  EXPECT_EQ(provider_chain_text(cuda_first.providers), "cuda, webgpu");

  // The webgpu validation switch comes from the provider itself, so a default RuntimeConfig still
  // sets it.
  const auto single = single_provider_session_config({"webgpu", {}}, rc::RuntimeConfig{});
  ASSERT_EQ(single.providers.size(), 1u);
  EXPECT_TRUE(single.disable_webgpu_validation);
}

// These queries read only session.providers. A chain containing webgpu gets fixed-capacity present
// binding, while coreml alone or an empty list does not. Without a CUDA provider, synchronize_cuda
// succeeds and nvidia_device_id reports false. With CUDA on device 3, the id is reported, but
// synchronizing fails on this build.
TEST(SessionQueries, FromProviders) {
  SessionInner session;
  const rc::RuntimeConfig defaults;
  session.providers = {cpu_provider_spec(), resolve_provider_spec({"webgpu", {}}, defaults)};
  EXPECT_TRUE(session::uses_fixed_capacity_present_binding(session));
  EXPECT_EQ(session::device_kv_allocator(session), nullptr);  // VANTRO_DEVICE_KV is off
  EXPECT_TRUE(session::synchronize_cuda(session));
  EXPECT_FALSE(session::nvidia_device_id(session).first);
  session.providers = {resolve_provider_spec({"coreml", {}}, defaults)};
  EXPECT_FALSE(session::uses_fixed_capacity_present_binding(session));
  session.providers = {};
  EXPECT_FALSE(session::uses_fixed_capacity_present_binding(session));
  session.providers = {resolve_provider_spec({"cuda", {{"device_id", "3"}}}, defaults)};
  EXPECT_EQ(session::nvidia_device_id(session), (std::pair<bool, std::uint32_t>{true, 3}));
  EXPECT_EQ(session::synchronize_cuda(session).error().display(),
            "Invalid argument: CUDA session synchronization requested from a build without CUDA support");
}

}  // namespace
