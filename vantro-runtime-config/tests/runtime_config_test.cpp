/*
 * Table-driven tests that turn a map of environment variables into a runtime configuration record
 * and check how each variable is trimmed, case-folded, defaulted, or rejected. A second group
 * checks that the accessor functions warn once per call when they read a rejected value, using a
 * capturing diagnostics subscriber installed for the test's scope. A third group checks the notice
 * lines that ignored_setting_notices produces from a parsed record. The last test checks that the
 * process-wide record returned by runtime_config is the same object on every call.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "vantro/base/diagnostics.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace rc = vantro::runtime_config;

namespace {

// One table row: a label for failure traces, the environment fed to the parser, and a callback
// that asserts on the parsed record.
struct Case {
  const char* name;
  rc::EnvMap env;
  std::function<void(const rc::RuntimeConfig&)> check;
};

// Builds a named provider item; options default to empty, so expectations using it demand that no
// options were attached.
rc::ProviderRequest named(std::string name, std::map<std::string, std::string> options = {}) {
  return {std::move(name), std::move(options)};
}

// The cases show these parsing rules. An unset provider list gives no providers, while an empty or
// blanks-only list gives a single cpu item. Names are trimmed and lowercased. A colon keeps its
// place inside a name unless the item starts with plugin:.
TEST(RuntimeConfig, EnvironmentToFields) {
  using Items = std::vector<rc::ProviderItem>;
  const std::vector<Case> cases = {
      {"EP unset", {}, [](const auto& c) { EXPECT_TRUE(c.providers.empty()); }},
      {"EP empty", {{"VANTRO_EP", ""}}, [](const auto& c) { EXPECT_EQ(c.providers, Items{named("cpu")}); }},
      {"EP commas and blanks", {{"VANTRO_EP", " , ,  "}},
       [](const auto& c) { EXPECT_EQ(c.providers, Items{named("cpu")}); }},
      {"EP two names", {{"VANTRO_EP", " CUDA , webgpu "}},
       [](const auto& c) { EXPECT_EQ(c.providers, (Items{named("cuda"), named("webgpu")})); }},
      {"EP inline plugin", {{"VANTRO_EP", "Plugin:/opt/ep.so|name=myep|device=gpu|opt.Level = 3|bogus|opt.=x"}},
       [](const auto& c) {
         // PluginRequest fields in order: library path, options, name, device. Of the
         // pipe-separated fields, only the opt.Level pair becomes an option, with its key and
         // value trimmed. The entry without an equals sign and the one with an empty key after
         // opt. are dropped.
         rc::PluginRequest p{"/opt/ep.so", {{"Level", "3"}}, "myep", "gpu"};
         EXPECT_EQ(c.providers, Items{p});
       }},
      {"EP colon without plugin", {{"VANTRO_EP", "cuda:0"}},
       [](const auto& c) { EXPECT_EQ(c.providers, Items{named("cuda:0")}); }},
      {"EP options merged into named items", {{"VANTRO_EP", "webgpu,plugin:/l.so"}, {"VANTRO_EP_OPTIONS", "a=1, b, =2, a=3, c = x=y"}},
       [](const auto& c) {
         // The raw provider option list keeps duplicate keys in order, drops entries without an
         // equals sign or with an empty key, and splits only at the first equals sign, so "c =
         // x=y" yields c and x=y.
         EXPECT_EQ(c.ep_options, (rc::OptionPairs{{"a", "1"}, {"a", "3"}, {"c", "x=y"}}));
         // Named providers receive the options merged, with the later duplicate winning (a becomes
         // 3). The plugin item gets none of them.
         EXPECT_EQ(c.providers, (Items{named("webgpu", {{"a", "3"}, {"c", "x=y"}}), rc::PluginRequest{"/l.so", {}, {}, {}}}));
       }},
      {"session options", {{"VANTRO_ORT_SESSION_OPTIONS", "k=v,,x= y "}},
       [](const auto& c) { EXPECT_EQ(c.session_options, (rc::OptionPairs{{"k", "v"}, {"x", "y"}})); }},
      {"CUDA device trimmed", {{"VANTRO_CUDA_DEVICE", " 2 "}},
       [](const auto& c) { EXPECT_EQ(c.cuda_device, (rc::CudaDeviceSetting{true, 2, {}})); }},
      {"CUDA device negative", {{"VANTRO_CUDA_DEVICE", "-1"}},
       [](const auto& c) { EXPECT_EQ(c.cuda_device, (rc::CudaDeviceSetting{false, 0, "-1"})); }},
      {"CUDA device empty", {{"VANTRO_CUDA_DEVICE", ""}},
       [](const auto& c) { EXPECT_EQ(c.cuda_device, (rc::CudaDeviceSetting{false, 0, ""})); }},
      {"CUDA device unset", {}, [](const auto& c) { EXPECT_EQ(c.cuda_device, (rc::CudaDeviceSetting{true, 0, {}})); }},
      {"intra threads 0", {{"VANTRO_INTRA_OP_THREADS", "0"}},
       [](const auto& c) { EXPECT_EQ(c.intra_op_threads.state, rc::IntraOpThreadsSetting::State::Invalid); }},
      {"intra threads overflow", {{"VANTRO_INTRA_OP_THREADS", "2147483648"}},
       [](const auto& c) { EXPECT_EQ(c.intra_op_threads.state, rc::IntraOpThreadsSetting::State::Invalid); }},
      {"intra threads 4", {{"VANTRO_INTRA_OP_THREADS", " +4"}},
       [](const auto& c) { EXPECT_EQ(c.intra_op_threads, (rc::IntraOpThreadsSetting{rc::IntraOpThreadsSetting::State::Valid, 4, {}})); }},
      {"attention Optimized", {{"VANTRO_CUDA_ATTENTION", " Optimized"}},
       [](const auto& c) { EXPECT_EQ(c.cuda_attention.mode, rc::CudaAttentionMode::Auto); }},
      {"attention unfused", {{"VANTRO_CUDA_ATTENTION", "UNFUSED"}},
       [](const auto& c) { EXPECT_EQ(c.cuda_attention.mode, rc::CudaAttentionMode::Unfused); }},
      {"attention unknown", {{"VANTRO_CUDA_ATTENTION", " flash "}},
       [](const auto& c) { EXPECT_EQ(c.cuda_attention, (rc::CudaAttentionSetting{std::nullopt, " flash "})); }},
      {"profile with blank", {{"VANTRO_PROFILE", " 1"}}, [](const auto& c) { EXPECT_FALSE(c.profile); }},
      {"profile TRUE", {{"VANTRO_PROFILE", "TRUE"}}, [](const auto& c) { EXPECT_FALSE(c.profile); }},
      {"profile yes", {{"VANTRO_PROFILE", "yes"}}, [](const auto& c) { EXPECT_TRUE(c.profile); }},
      {"flag On with blanks", {{"VANTRO_DEVICE_KV", "  On \t"}}, [](const auto& c) { EXPECT_TRUE(c.device_kv); }},
      {"flag with unicode blank", {{"VANTRO_EP_FALLBACK", "\xC2\xA0yes\xE3\x80\x80"}}, [](const auto& c) { EXPECT_TRUE(c.ep_fallback); }},
      {"flag non-utf8", {{"VANTRO_EP_FALLBACK", "1\xFF"}}, [](const auto& c) { EXPECT_FALSE(c.ep_fallback); }},
      {"flag other word", {{"VANTRO_CUDA_GRAPH", "enabled"}},
       [](const auto& c) {
         // An unrecognised word leaves the flag off but still records that the variable was
         // present.
         EXPECT_FALSE(c.cuda_graph);
         // The separate presence field lets callers tell an explicit but unrecognised setting from
         // an unset one.
         EXPECT_TRUE(c.cuda_graph_set);
       }},
      {"VANTRO_SPEC_K 0", {{"VANTRO_SPEC_K", "0"}}, [](const auto& c) { EXPECT_EQ(c.spec_k, 1u); }},
      {"VANTRO_SPEC_MAX_NEW_TOKENS plus", {{"VANTRO_SPEC_MAX_NEW_TOKENS", "+7"}}, [](const auto& c) { EXPECT_EQ(c.spec_max_new_tokens, 7u); }},
      {"VANTRO_SPEC_MAX_NEW_TOKENS blank", {{"VANTRO_SPEC_MAX_NEW_TOKENS", " 7"}}, [](const auto& c) { EXPECT_EQ(c.spec_max_new_tokens, 32u); }},
      {"spec max plus alone", {{"VANTRO_MB_MAX", "+"}}, [](const auto& c) { EXPECT_EQ(c.mb_max, 64u); }},
      {"defaults of harness texts", {},
       [](const auto& c) {
         // With nothing set, both harness prompts fall back to these fixed default texts.
         EXPECT_EQ(c.spec_prompt, "Once upon a time, there was a small robot who");
         EXPECT_EQ(c.mb_prompt, "<bos>The capital of France is");
         EXPECT_FALSE(c.spec_allow_slow);
         EXPECT_FALSE(c.fim_model_dir);
       }},
      {"presence and kept empties", {{"VANTRO_SPEC_ALLOW_SLOW", ""}, {"VANTRO_SPEC_TARGET", ""}, {"VANTRO_FIM_MODEL_DIR", ""}},
       [](const auto& c) {
         // This flag is true when the variable merely exists, even with an empty value. The two
         // text fields below keep the empty string rather than becoming unset.
         EXPECT_TRUE(c.spec_allow_slow);
         EXPECT_EQ(c.spec_target, std::optional<std::string>(""));
         EXPECT_EQ(c.fim_model_dir, std::optional<std::string>(""));
       }},
      {"metal from second key", {{"VANTRO_METAL_EP_LIB", ""}, {"VANTRO_MLX_EP_LIBRARY", "/x/mlx.so"}},
       [](const auto& c) { EXPECT_EQ(c.metal_ep_library, std::optional<std::string>("/x/mlx.so")); }},
      {"metal first key wins", {{"VANTRO_METAL_EP_LIB", "/a.so"}, {"VANTRO_MLX_EP_LIBRARY", "/b.so"}},
       [](const auto& c) { EXPECT_EQ(c.metal_ep_library, std::optional<std::string>("/a.so")); }},
      {"raw paths untrimmed, empty unset", {{"VANTRO_ORT_LIB", " /x "}, {"CONDA_PREFIX", ""}, {"VIRTUAL_ENV", "/v\xFF"}},
       [](const auto& c) {
         // Library and environment paths are not trimmed. An empty package prefix counts as unset,
         // and bytes that are not valid UTF-8 are kept as given.
         EXPECT_EQ(c.ort_lib, std::optional<std::string>(" /x "));
         EXPECT_FALSE(c.package_env_prefix);
         EXPECT_EQ(c.virtual_env, std::optional<std::string>("/v\xFF"));
       }},
      {"trimmed texts", {{"VANTRO_EP_NAME", "  "}, {"VANTRO_EP_DEVICE", " gpu "}, {"VANTRO_QNN_CONTEXT_FILE", " f "}},
       [](const auto& c) {
         // A blanks-only provider name becomes unset and the device text is trimmed, but the
         // context file path keeps its blanks.
         EXPECT_FALSE(c.ep_name);
         EXPECT_EQ(c.ep_device, std::optional<std::string>("gpu"));
         EXPECT_EQ(c.qnn_context_file, std::optional<std::string>(" f "));
       }},
      {"trace empty unset", {{"VANTRO_TRACE", ""}}, [](const auto& c) { EXPECT_FALSE(c.trace); }},
      {"linked-model cache root empty unset", {{"VANTRO_LINKED_MODEL_CACHE", ""}},
       [](const auto& c) { EXPECT_FALSE(c.linked_model_cache); }},
      {"linked-model cache root as given", {{"VANTRO_LINKED_MODEL_CACHE", " rel/cache"}},
       [](const auto& c) { EXPECT_EQ(c.linked_model_cache, std::optional<std::string>(" rel/cache")); }},
      {"fusion score", {{"VANTRO_PLUGIN_FUSION_MIN_NET_SCORE", " -12 "}},
       [](const auto& c) { EXPECT_EQ(c.plugin_fusion_min_net_score, -12); }},
      {"fusion score invalid", {{"VANTRO_PLUGIN_FUSION_MIN_NET_SCORE", "1e3"}},
       [](const auto& c) { EXPECT_EQ(c.plugin_fusion_min_net_score, 0); }},
  };
  // Every case parses its own environment map, so no case sees another's variables.
  for (const auto& c : cases) {
    // Tags any failing expectation with the case label, because all cases share one test body.
    SCOPED_TRACE(c.name);
    c.check(rc::parse_runtime_config(c.env));
  }
}

// Each accessor call on a rejected value emits its own warning; repeated calls are not
// deduplicated.
TEST(RuntimeConfig, AccessorsWarnAtEveryUseOfInvalidText) {
  auto capture = std::make_shared<vantro::diag::CapturingSubscriber>();
  vantro::diag::ScopedSubscriber scope(capture);
  const auto invalid = rc::parse_runtime_config(
      {{"VANTRO_CUDA_DEVICE", " -1"}, {"VANTRO_INTRA_OP_THREADS", "0"}, {"VANTRO_CUDA_ATTENTION", "flash"}});
  // Two reads give two identical warnings, which is why the event count below is four.
  EXPECT_EQ(rc::configured_cuda_device(invalid), 0u);
  EXPECT_EQ(rc::configured_cuda_device(invalid), 0u);
  // A requested thread count of 0 defers to the configured value; since that value is invalid, the
  // result is 0 and a warning is emitted.
  EXPECT_EQ(rc::configured_intra_op_threads(invalid, 0), 0);
  EXPECT_EQ(rc::configured_intra_op_threads(invalid, 8), 8);  // explicit request wins without a warning
  EXPECT_EQ(rc::configured_cuda_attention(invalid), rc::CudaAttentionMode::Auto);
  const auto events = capture->events();
  // Four events: two device reads, one thread read, one attention read. The call that passed an
  // explicit request of 8 adds nothing.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].message, "Ignoring invalid VANTRO_CUDA_DEVICE= -1; expected a non-negative integer, using device 0");
  EXPECT_EQ(events[1].message, events[0].message);
  EXPECT_EQ(events[2].message, "Ignoring invalid VANTRO_INTRA_OP_THREADS=0; expected a positive integer");
  EXPECT_EQ(events[3].message, "Ignoring invalid VANTRO_CUDA_ATTENTION=flash; expected 'auto', 'fused', or 'unfused'");
  for (const auto& e : events) {
    EXPECT_EQ(e.level, vantro::diag::Level::Warn);
    EXPECT_EQ(e.target, "vantro_ort::session::env_config");
  }

  // Clears the captured events so the checks below see only warnings from unset or valid settings,
  // and there should be none.
  capture->clear();
  const auto unset = rc::parse_runtime_config({});
  EXPECT_EQ(rc::configured_cuda_device(unset), 0u);
  EXPECT_EQ(rc::configured_intra_op_threads(unset, 0), 0);
  // A valid configured count is returned when the caller requests 0.
  EXPECT_EQ(rc::configured_intra_op_threads(rc::parse_runtime_config({{"VANTRO_INTRA_OP_THREADS", "4"}}), 0), 4);
  EXPECT_TRUE(capture->events().empty());
}

// The lines the shared record writes to standard error when it is built: one per ignored value.
TEST(RuntimeConfig, IgnoredSettingsAreNamed) {
  // Each row lists the exact stderr lines expected; every line carries the "vantro: " prefix.
  const struct {
    const char* name;
    rc::EnvMap env;
    std::vector<std::string> lines;
  } cases[] = {
      {"nothing set", {}, {}},
      {"valid values", {{"VANTRO_INTRA_OP_THREADS", " 4 "}, {"VANTRO_ORT_SESSION_OPTIONS", "a=1, b = 2,"}}, {}},
      {"thread count not a number",
       {{"VANTRO_INTRA_OP_THREADS", "four"}},
       {"vantro: Ignoring invalid VANTRO_INTRA_OP_THREADS=four; expected a positive integer"}},
      {"thread count zero",
       {{"VANTRO_INTRA_OP_THREADS", "0"}},
       {"vantro: Ignoring invalid VANTRO_INTRA_OP_THREADS=0; expected a positive integer"}},
      {"entries without a pair",
       {{"VANTRO_ORT_SESSION_OPTIONS", "session.a=1,nonsense, ,=2"}},
       {"vantro: Ignoring VANTRO_ORT_SESSION_OPTIONS entry 'nonsense'; expected key=value entries separated by "
        "commas",
        "vantro: Ignoring VANTRO_ORT_SESSION_OPTIONS entry '=2'; expected key=value entries separated by commas"}},
      // The provider options share the syntax but are not the session entries.
      {"provider options", {{"VANTRO_EP_OPTIONS", "nonsense"}}, {}},
  };
  for (const auto& c : cases) {
    const auto config = rc::parse_runtime_config(c.env);
    // An empty expected list means a valid or unset value produces no notice at all.
    EXPECT_EQ(rc::ignored_setting_notices(config), c.lines) << c.name;
  }
  // The invalid entry only triggers a notice; the valid entries around it are still parsed and
  // kept.
  const auto entries = rc::parse_runtime_config({{"VANTRO_ORT_SESSION_OPTIONS", "session.a=1,nonsense"}});
  EXPECT_EQ(entries.session_options, (rc::OptionPairs{{"session.a", "1"}}));
}

// Both calls must yield the same address, so the environment is parsed into a single shared record
// rather than once per call.
TEST(RuntimeConfig, SingletonReadsOnce) {
  const auto& first = rc::runtime_config();
  EXPECT_EQ(&first, &rc::runtime_config());
}

}  // namespace
