// Draft-head setup: MTP and EAGLE-3 configurations checked against the target's outputs, the head
// sessions opened and inspected (fixture heads from tests/fixtures/draft_head_models.py), weights
// and the proposer vocabulary map read.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "engine/errors/component_errors.hpp"
#include "engine/generate/head_access.hpp"
#include "engine/head_initializers.hpp"
#include "engine/head_setup.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace vantro::engine::speculative_setup {
namespace {

namespace fs = std::filesystem;
using ort::IoInfo;
using ort::TensorElementType;
// Tests draft-head setup for speculative decoding. setup_mtp_head and setup_eagle3_head check a
// head configuration against descriptions of the target's outputs, open the head through a shared
// session source, and return either the validated weights and config or an error whose exact text
// each table case pins. Adapters wrap a loaded head to embed tokens, project logits, step and
// rewind, and complete_for_request adds checks that the load itself skips. Weights come either
// from f32 files written into a per-process scratch directory or from TargetWeightTable objects
// returned by a loader callback. The last tests read such tables from real ONNX initializers,
// including ones stored in an external data file.
constexpr auto F32 = TensorElementType::Float32;
constexpr auto F16 = TensorElementType::Float16;

// Unwraps a HeadExpected by moving the value out, and throws the error's text on failure so the
// test aborts with a readable message.
template <class T>
T ok(HeadExpected<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

std::string head_fixture(const std::string& name) { return std::string(VANTRO_FIXTURES_DIR) + "/heads/" + name; }

// The overwrite flag 0 sets the runtime library directory only if it is still unset. The function
// pairs a named runtime environment with the default session config of a default RuntimeConfig,
// and each test builds one source and reuses it for every setup.
HeadSessionSource session_source() {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  auto env = ort::OrtEnvironment::acquire("head-setup-tests");
  if (!env) throw std::runtime_error(env.error().display());
  return {*env, ort::default_session_config(runtime_config::RuntimeConfig{})};
}

// Gives each test a fresh scratch directory, removed with all its contents at teardown, plus
// helpers that write binary weight and map files into it.
class HeadSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps separate test processes running at the same time from
    // sharing files.
    dir_ = fs::temp_directory_path() / ("vantro-head-setup-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir_ / name;
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the path is returned.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Writes count native f32 values where element i is i * 0.25. A 16*8 file holds 0, 0.25, …
  // 31.75, and the tests predict weights from this ramp, for example element 3 = 0.75.
  fs::path floats(const std::string& name, std::size_t count) {
    std::string bytes(count * 4, '\0');
    for (std::size_t i = 0; i < count; ++i) {
      const float v = static_cast<float>(i) * 0.25f;
      std::memcpy(bytes.data() + i * 4, &v, 4);
    }
    return write(name, bytes);
  }
  // Each id becomes 8 little-endian bytes whatever the host byte order. Negatives are stored in
  // two's complement, so -1 is eight 0xff bytes, which the map reader reports back as -1.
  fs::path ids(const std::string& name, const std::vector<std::int64_t>& values) {
    std::string bytes(values.size() * 8, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto v = static_cast<std::uint64_t>(values[i]);
      // Shifting the unsigned copy moves byte b of the value into byte b of the slot, keeping a
      // negative id's high bits.
      for (int b = 0; b < 8; ++b) bytes[i * 8 + static_cast<std::size_t>(b)] = static_cast<char>((v >> (8 * b)) & 0xff);
    }
    return write(name, bytes);
  }

  // An MTP head over the 16-id, hidden-8 fixtures reading the target's "hidden_out", with its
  // embedding and LM head from f32 files or from the target's initializers.
  enum class Weights { Files, Target };
  // Builds the valid MTP baseline that the table cases mutate: fixture model, vocabulary 16,
  // hidden 8, and either two ramp files (embedding 16*8 values, LM head 8*16) or
  // target-initializer names for a loader to resolve. Fields left unset keep MtpHeadConfig's
  // defaults, which must pass validation because this config sets up without error.
  MtpHeadConfig mtp_config(const std::string& model, Weights weights, std::uint64_t speculative_tokens) {
    MtpHeadConfig config;
    config.head_model = head_fixture(model);
    config.target_hidden_output = "hidden_out";
    if (weights == Weights::Files) {
      config.embedding = WeightFile{floats("embed.bin", 16 * 8)};
      config.lm_head = WeightFile{floats("lm.bin", 8 * 16)};
    } else {
      config.embedding = TargetInitializer{"embed_tokens.weight"};
      config.lm_head = TargetInitializer{"lm_head.weight"};
    }
    config.vocab_size = 16;
    config.hidden_size = 8;
    config.num_speculative_tokens = speculative_tokens;
    return config;
  }

  fs::path dir_;
};

// Target outputs: logits and a hidden state per configured name.
std::vector<IoInfo> target_outputs(std::vector<IoInfo> hidden) {
  // Logits go first as a [-1, -1, 16] f32 output matching the 16-id vocabulary, followed by the
  // hidden outputs under test.
  hidden.insert(hidden.begin(), IoInfo{"logits", F32, {-1, -1, 16}});
  return hidden;
}

// Each case copies the good config, mutates it or swaps only the target outputs, and compares the
// exact error text, or "<set up>" on success. A changed message and an unexpected success both
// fail under the case's name.
TEST_F(HeadSetupTest, MtpTable) {
  auto good = mtp_config("mtp.onnx", Weights::Files, 2);
  const auto outputs = target_outputs({{"hidden_out", F32, {-1, -1, 8}}});
  const auto source = session_source();

  struct Case {
    const char* name;
    std::function<void(MtpHeadConfig&)> mutate;
    std::vector<IoInfo> outputs;
    std::string error;
  };
  // A four-dimensional BSHC output: 4 lanes of hidden width 2048 after batch and sequence.
  const auto wide = target_outputs({{"hidden_out", F32, {1, 1, 4, 2048}}});
  // Cases with a null mutate keep the good config and vary only the target outputs. The case named
  // "passes the shape check" still expects an error, but one raised while inspecting the head,
  // which shows the [1, 1, 4, 2048] shape itself was accepted.
  const Case cases[] = {
      {"empty head model", [](auto& c) { c.head_model.clear(); }, outputs, "MTP head_model must not be empty"},
      {"empty target output", [](auto& c) { c.target_hidden_output.clear(); }, outputs,
       "MTP target_hidden_output must not be empty"},
      {"empty LM head", [](auto& c) { c.lm_head = TargetInitializer{""}; }, outputs,
       "MTP embedding_weights and lm_head_weights must not be empty"},
      {"zero vocab", [](auto& c) { c.vocab_size = 0; }, outputs, "MTP vocab_size and hidden_size must be greater than zero"},
      {"zero width", [](auto& c) { c.num_speculative_tokens = 0; }, outputs,
       "MTP num_speculative_tokens must be greater than zero"},
      {"empty hidden output", [](auto& c) { c.mtp_hidden_output.clear(); }, outputs,
       "MTP mtp_hidden_output must not be empty"},
      {"empty state output", [](auto& c) { c.mtp_state_output = ""; }, outputs,
       "MTP mtp_state_output must not be empty when provided"},
      {"zero hc_mult", [](auto& c) { c.hc_mult = 0; }, outputs, "MTP hc_mult must be greater than zero"},
      {"BSH with two lanes, state set",
       [](auto& c) {
         // Two lanes with the default BSH layout are refused by the layout check, even with a
         // state output given.
         c.hc_mult = 2;
         c.mtp_state_output = "mtp_state";
       },
       outputs, "MTP BSH target_hidden_layout requires hc_mult == 1"},
      {"BSHC with two lanes, no state",
       [](auto& c) {
         // BSHC with two lanes but no state output: the message shows that hc_mult above one needs
         // mtp_state_output.
         c.hc_mult = 2;
         c.target_hidden_layout = TargetHiddenLayout::Bshc;
       },
       outputs, "MTP hc_mult > 1 requires mtp_state_output"},
      {"accepted prefix", [](auto& c) { c.accepted_prefix_kv = true; }, outputs,
       "MTP kv_mode accepted_prefix is declared but not executable: the frozen Halden contract does not define "
       "correction-token/cache alignment"},
      {"target output missing", [](auto& c) { c.target_hidden_output = "hidden"; }, outputs,
       "MTP target model must expose hidden-state output 'hidden'"},
      {"target output integer", nullptr, target_outputs({{"hidden_out", TensorElementType::Int64, {1, 1, 8}}}),
       "MTP target hidden-state output 'hidden_out' must be Float32, Float16, or BFloat16, got Int64"},
      {"target width differs", nullptr, target_outputs({{"hidden_out", F32, {1, 1, 16}}}),
       "MTP target hidden-state output 'hidden_out' shape [1, 1, 16] does not match configured Bsh with hc_mult 1 "
       "and hidden size 8"},
      {"BSHC [1, 1, 4, 2048] passes the shape check",
       [](auto& c) {
         // hc_mult 4 and hidden 2048 match the wide output's last two dims, so the shape check
         // passes, and the failure comes from the fixture head, which has no 'mtp_state' output.
         c.target_hidden_layout = TargetHiddenLayout::Bshc;
         c.hc_mult = 4;
         c.hidden_size = 2048;
         c.mtp_state_output = "mtp_state";
       },
       wide, "Failed to inspect MTP head: Invalid argument: MTP recurrent state output 'mtp_state' was not found"},
      {"BSHC rank-3 target",
       [](auto& c) {
         // The same BSHC config against a rank-3 output: without the lane dimension, [1, 1, 2048]
         // does not match.
         c.target_hidden_layout = TargetHiddenLayout::Bshc;
         c.hc_mult = 4;
         c.hidden_size = 2048;
         c.mtp_state_output = "mtp_state";
       },
       target_outputs({{"hidden_out", F32, {1, 1, 2048}}}),
       "MTP target hidden-state output 'hidden_out' shape [1, 1, 2048] does not match configured Bshc with hc_mult 4 "
       "and hidden size 2048"},
      {"head width differs", [](auto& c) { c.hidden_size = 16; }, target_outputs({{"hidden_out", F32, {1, 1, 16}}}),
       "MTP head hidden size 8 does not match configured target hidden size 16"},
      {"head lacks the hidden output", [](auto& c) { c.mtp_hidden_output = "MTP_hidden"; }, outputs,
       "Failed to inspect MTP head: Invalid argument: model is not an MTP head (needs inputs_embeds + hidden_states "
       "inputs and an MTP hidden output)"},
      {"mixed weight sources", [](auto& c) { c.lm_head = TargetInitializer{"lm_head.weight"}; }, outputs,
       "MTP embedding_weights and lm_head_weights must both use files or both use target initializers"},
      {"short embedding", [&](auto& c) { c.embedding = WeightFile{floats("short.bin", 10)}; }, outputs,
       "Invalid MTP embedding weights: embedder weight length 10 != vocab 16 * hidden 8"},
      {"long LM head", [&](auto& c) { c.lm_head = WeightFile{floats("long.bin", 8 * 17)}; }, outputs,
       "Invalid MTP LM-head weights: lm-head weight length 136 != hidden 8 * vocab 16"},
  };
  for (const auto& c : cases) {
    auto config = good;
    if (c.mutate) c.mutate(config);
    auto r = setup_mtp_head(config, c.outputs, source, "target.onnx", nullptr);
    EXPECT_EQ(r ? std::string("<set up>") : r.error().to_string(), c.error) << c.name;
  }

  // A head file that does not exist fails at load. plain() is compared, so only the leading
  // message is pinned.
  auto missing = good;
  missing.head_model = dir_ / "absent.onnx";
  auto r = setup_mtp_head(missing, outputs, source, "target.onnx", nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "Failed to load MTP head");

  // No configuration means no head: the call succeeds with an empty result instead of an error.
  EXPECT_FALSE(ok(setup_mtp_head(std::nullopt, outputs, source, "target.onnx", nullptr)));
  auto setup = ok(setup_mtp_head(good, outputs, source, "target.onnx", nullptr));
  ASSERT_TRUE(setup);
  // File weights are parsed into values: 128 = 16 * 8 embedding floats, and LM-head value 3 is 3 *
  // 0.25 = 0.75 from the ramp.
  const auto& files = std::get<FileHeadWeights>(setup->weights);
  EXPECT_EQ(files.embedding.values.size(), 128u);
  EXPECT_EQ(files.lm_head.values[3], 0.75f);
  // The setup keeps the config it was validated with.
  EXPECT_EQ(setup->config, good);
  // The head is ready to step.
  const std::vector<float> row(8, 0.5f);
  // A step with two 8-wide rows returns an 8-wide hidden output. The result is wrapped in
  // HeadExpected only so ok can unwrap it.
  EXPECT_EQ(ok(HeadExpected<ort::MtpStepOutput>(setup->head.step(row, row, 0))).hidden.size(), 8u);
}

// A target weight table that only reports its size.
struct SizedTable : TargetWeightTable {
  // Dimensions reported by rows() and columns(). at() gives 0 for every cell, so this table can
  // only serve shape and vocabulary checks.
  std::uint64_t r, c;
  SizedTable(std::uint64_t rows, std::uint64_t columns) : r(rows), c(columns) {}
  std::uint64_t rows() const override { return r; }
  std::uint64_t columns() const override { return c; }
  HeadExpected<float> at(std::uint64_t, std::uint64_t) const override { return 0.0f; }
};

TEST_F(HeadSetupTest, MtpTargetInitializers) {
  auto config = mtp_config("mtp-bshc.onnx", Weights::Target, 1);
  // Two BSHC lanes need a state output, and the target's f16 [-1, -1, 2, 8] output matches lane
  // count 2 and hidden 8.
  config.hc_mult = 2;
  config.mtp_state_output = "mtp_state";
  config.target_hidden_layout = TargetHiddenLayout::Bshc;
  const auto outputs = target_outputs({{"hidden_out", F16, {-1, -1, 2, 8}}});
  const auto source = session_source();

  std::vector<std::string> calls;
  // Captured by reference, so the vocabulary the loader reports can be changed between the two
  // setups.
  std::uint64_t carried = 16;
  TargetInitializerLoader loader = [&](const fs::path& graph, const std::string& embedding, const std::string& lm_head,
                                       std::uint64_t hidden) -> HeadExpected<TargetHeadInitializers> {
    // Records each call as "graph embedding lm_head hidden", so the test sees exactly one load
    // with the configured hidden width 8.
    calls.push_back(fmt::format("{} {} {} {}", graph.string(), embedding, lm_head, hidden));
    // Embedding [carried, hidden], LM head [hidden, carried], vocabulary carried.
    return TargetHeadInitializers{std::make_shared<SizedTable>(carried, hidden),
                                  std::make_shared<SizedTable>(hidden, carried), carried};
  };
  auto setup = ok(setup_mtp_head(config, outputs, source, "pkg/decoder.onnx", loader));
  ASSERT_TRUE(setup);
  EXPECT_EQ(std::get<TargetHeadInitializers>(setup->weights).embedding->rows(), 16u);
  EXPECT_EQ(calls, (std::vector<std::string>{"pkg/decoder.onnx embed_tokens.weight lm_head.weight 8"}));

  // A loader reporting vocabulary 15 against the configured 16 is refused after loading.
  carried = 15;
  auto r = setup_mtp_head(config, outputs, source, "pkg/decoder.onnx", loader);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "MTP target initializer vocabulary 15 does not match configured vocabulary 16");
  // Target-initializer weights with no loader cannot be resolved, so setup fails.
  EXPECT_FALSE(setup_mtp_head(config, outputs, source, "pkg/decoder.onnx", nullptr));
}

// A target weight table over row-major values.
struct ValueTable : TargetWeightTable {
  // Row-major storage where (row, column) sits at row * columns + column. vector::at throws
  // std::out_of_range for an index past the end instead of returning an error.
  std::vector<float> values;
  std::uint64_t r, c;
  ValueTable(std::vector<float> v, std::uint64_t rows, std::uint64_t columns) : values(std::move(v)), r(rows), c(columns) {}
  std::uint64_t rows() const override { return r; }
  std::uint64_t columns() const override { return c; }
  HeadExpected<float> at(std::uint64_t row, std::uint64_t column) const override { return values.at(row * c + column); }
};

// The adapter reads file weights and target initializers (LM head stored either way) alike.
TEST_F(HeadSetupTest, MtpAdapterReadsFileAndTargetWeightsAlike) {
  auto config = mtp_config("mtp.onnx", Weights::Files, 2);
  const auto source = session_source();
  // The reference head, with embedding and LM head read from the ramp files.
  speculative::MtpHeadAdapter from_files(ok(load_mtp_head(config, source, "t.onnx", nullptr)));
  std::vector<float> ramp(16 * 8);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 0.25f;
  // The file LM head is [hidden, vocab] with (h, v) = ramp[h * 16 + v]. The transposed copy holds
  // the same matrix as [vocab, hidden], so (v, h) sits at v * 8 + h.
  std::vector<float> transposed(8 * 16);  // [vocab, hidden]
  for (std::size_t h = 0; h < 8; ++h) {
    for (std::size_t v = 0; v < 16; ++v) transposed[v * 8 + h] = ramp[h * 16 + v];
  }
  std::vector<std::unique_ptr<speculative::MtpHeadAdapter>> heads;
  // Two heads with target tables, one LM head stored [8, 16] like the file and one stored [16, 8].
  // Both must give exactly the file head's embedding and logits.
  for (const bool lm_transposed : {false, true}) {
    config.embedding = TargetInitializer{"embed"};
    config.lm_head = TargetInitializer{"lm"};
    // The loader runs inside load_mtp_head within the same iteration, so it sees that iteration's
    // lm_transposed through the reference capture.
    TargetInitializerLoader loader = [&](const fs::path&, const std::string&, const std::string&,
                                         std::uint64_t) -> HeadExpected<TargetHeadInitializers> {
      std::shared_ptr<const TargetWeightTable> lm = lm_transposed
                                                        ? std::make_shared<ValueTable>(transposed, 16, 8)
                                                        : std::make_shared<ValueTable>(ramp, 8, 16);
      return TargetHeadInitializers{std::make_shared<ValueTable>(ramp, 16, 8), lm, 16};
    };
    heads.push_back(std::make_unique<speculative::MtpHeadAdapter>(ok(load_mtp_head(config, source, "t.onnx", loader))));
  }
  std::vector<float> hidden(8);
  for (std::size_t i = 0; i < 8; ++i) hidden[i] = static_cast<float>(i) - 3.0f;
  std::vector<float> want_embed(8), want_logits(16);
  // Row 5 of a [16, 8] ramp starts at element 40, so its first value is 40 * 0.25 = 10.
  ASSERT_TRUE(from_files.embed(5, want_embed));
  ASSERT_TRUE(from_files.lm_head(hidden, want_logits));
  EXPECT_EQ(want_embed[0], 40 * 0.25f);
  for (const auto& head : heads) {
    std::vector<float> embed(8), logits(16);
    ASSERT_TRUE(head->embed(5, embed));
    ASSERT_TRUE(head->lm_head(hidden, logits));
    EXPECT_EQ(embed, want_embed);
    EXPECT_EQ(logits, want_logits);
    // Token 16 is one past the 16-id vocabulary, so embed fails.
    EXPECT_FALSE(head->embed(16, embed));
  }
  EXPECT_FALSE(from_files.embed(16, want_embed));
  // A step reads the head's hidden output and, without a state output, carries it as the next state.
  const auto step = ok(from_files.step(want_embed, hidden, 4));
  EXPECT_EQ(step.hidden.size(), 8u);
  EXPECT_EQ(step.state, step.hidden);
  // The head's own failures reach the engine as its messages, with the runtime's text inside.
  const struct {
    const char* name;
    std::expected<void, EngineError> result;
    std::string prefix;
  } failures[] = {
      {"a step with a short embedding",
       [&]() -> std::expected<void, EngineError> {
         // A 3-element embedding against the head's width 8 makes the step fail, and VANTRO_TRY
         // returns that error from the lambda.
         VANTRO_TRY(from_files.step(std::vector<float>(3), hidden, 5));
         return {};
       }(),
       "MTP proposal step failed: "},
      {"a rewind past the cache", from_files.rewind_kv(1000),
       "Failed to rewind MTP proposal: Invalid argument: cannot rewind MTP cache from "},
  };
  for (const auto& f : failures) {
    ASSERT_FALSE(f.result) << f.name;
    // Both head failures must arrive as Message-kind errors wrapping the head's own text.
    EXPECT_EQ(f.result.error().kind(), EngineError::Kind::Message) << f.name;
    EXPECT_TRUE(f.result.error().to_string().starts_with(f.prefix)) << f.name << ": " << f.result.error().to_string();
  }
}

// The EAGLE-3 table follows the MTP pattern with three target hidden outputs named low, middle and
// high.
TEST_F(HeadSetupTest, Eagle3Table) {
  decode::Eagle3HeadConfig good;
  good.head_model = head_fixture("eagle3.onnx");
  good.target_hidden_outputs = {"h.low", "h.mid", "h.high"};
  good.embedding_weights = floats("embed.bin", 16 * 8);
  good.vocab_size = 16;
  good.hidden_size = 8;
  good.num_speculative_tokens = 3;
  // Builds target outputs with chosen dtypes for low and middle and chosen dims for high. High is
  // always f32, so the dtype cases exercise only the first two.
  auto hidden = [](TensorElementType low, TensorElementType mid, std::vector<std::int64_t> high_dims) {
    return target_outputs({{"h.low", low, {1, -1, 8}}, {"h.mid", mid, {1, -1, 8}}, {"h.high", F32, high_dims}});
  };
  const auto outputs = hidden(F32, F32, {1, -1, 8});
  const auto source = session_source();

  struct Case {
    const char* name;
    std::function<void(decode::Eagle3HeadConfig&)> mutate;
    std::vector<IoInfo> outputs;
    std::string error;
  };
  // The dtype messages show that the first output's dtype sets the one the others must share, and
  // that an f16 target cannot feed the fixture's f32 head.
  const Case cases[] = {
      {"two names", [](auto& c) { c.target_hidden_outputs.pop_back(); }, outputs,
       "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"},
      {"an empty name", [](auto& c) { c.target_hidden_outputs[1].clear(); }, outputs,
       "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"},
      {"zero width", [](auto& c) { c.hidden_size = 0; }, outputs,
       "EAGLE-3 vocab_size and hidden_size must be greater than zero"},
      {"zero tokens", [](auto& c) { c.num_speculative_tokens = 0; }, outputs,
       "EAGLE-3 num_speculative_tokens must be greater than zero"},
      {"missing high", [](auto& c) { c.target_hidden_outputs[2] = "h.top"; }, outputs,
       "EAGLE-3 target model must expose hidden-state output 'h.top'"},
      {"integer low", nullptr, hidden(TensorElementType::Int32, F32, {1, -1, 8}),
       "chained proposer target context 'h.low' must be Float32, Float16, or BFloat16, got Int32"},
      {"half middle after float low", nullptr, hidden(F32, F16, {1, -1, 8}),
       "chained proposer target context outputs must share one dtype; 'h.mid' is Float16, expected Float32"},
      {"symbolic high width", nullptr, hidden(F32, F32, {1, -1, -1}),
       "EAGLE-3 target hidden-state output 'h.high' shape [1, -1, -1] does not end in configured hidden size 8"},
      {"not a head", [](auto& c) { c.head_model = head_fixture("mtp.onnx"); }, outputs,
       "configured EAGLE-3 head model does not expose EAGLE-3 head I/O"},
      {"head refused by inspection", [](auto& c) { c.head_model = head_fixture("sig/eagle3-f16-next.onnx"); },
       outputs,
       "Failed to inspect EAGLE-3 head: Invalid argument: chained proposer activation tensors must share one dtype; "
       "'next_hidden' is Float16, expected Float32"},
      {"head width differs", [](auto& c) { c.hidden_size = 4; },
       target_outputs({{"h.low", F32, {4}}, {"h.mid", F32, {4}}, {"h.high", F32, {4}}}),
       "EAGLE-3 head hidden size 8 does not match configured target hidden size 4"},
      {"half target, float head", nullptr,
       target_outputs({{"h.low", F16, {8}}, {"h.mid", F16, {8}}, {"h.high", F16, {8}}}),
       "chained proposer activation dtype Float32 does not match target context dtype Float16"},
      {"draft vocabulary too large", [](auto& c) { c.vocab_size = 10; }, outputs,
       "EAGLE-3 draft vocabulary 16 exceeds target embedding vocabulary 10"},
      {"short map", [&](auto& c) { c.vocab_map = ids("short.map", {0, 1, 2}); }, outputs,
       "proposer vocabulary map has fewer entries than the draft vocabulary"},
      {"short embedding", [&](auto& c) { c.embedding_weights = floats("short.bin", 16 * 8 - 1); }, outputs,
       "Invalid EAGLE-3 embedding weights: embedder weight length 127 != vocab 16 * hidden 8"},
  };
  for (const auto& c : cases) {
    auto config = good;
    if (c.mutate) c.mutate(config);
    // The config goes in as a SpeculativeSettings variant; SpeculativeNone below yields no head
    // and no error.
    auto r = setup_eagle3_head(decode::SpeculativeSettings(config), c.outputs, source);
    EXPECT_EQ(r ? std::string("<set up>") : r.error().to_string(), c.error) << c.name;
  }

  EXPECT_FALSE(ok(setup_eagle3_head(decode::SpeculativeNone{}, outputs, source)));
  auto missing = good;
  missing.head_model = dir_ / "absent.onnx";
  auto r = setup_eagle3_head(decode::SpeculativeSettings(missing), outputs, source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), "Failed to load EAGLE-3 head");

  // A 16-entry map of 100, 102, … 130 against vocab_size 200, so every mapped id is a valid target
  // id. The embedding grows to 200 * 8 values to match that vocabulary.
  auto mapped = good;
  std::vector<std::int64_t> map(16);
  for (std::size_t i = 0; i < map.size(); ++i) map[i] = static_cast<std::int64_t>(100 + 2 * i);
  mapped.vocab_map = ids("draft.map", map);
  mapped.vocab_size = 200;
  auto big_embedding = mapped;
  big_embedding.embedding_weights = floats("big.bin", 200 * 8);
  auto setup = ok(setup_eagle3_head(decode::SpeculativeSettings(big_embedding), outputs, source));
  ASSERT_TRUE(setup);
  // The fused width 24 is the three hidden outputs of width 8 side by side.
  EXPECT_EQ(setup->geometry.fused_width, 24u);
  ASSERT_TRUE(setup->vocab_map);
  EXPECT_EQ(setup->vocab_map->size(), 16u);
  // The last entry is 100 + 2 * 15 = 130.
  EXPECT_EQ(setup->vocab_map->back(), 130u);
  EXPECT_EQ(setup->target_hidden_outputs[1], "h.mid");
  EXPECT_EQ(setup->embedding.weights.size(), 1600u);
  // The head's vocabulary stays at the draft's 16, while vocab_size 200 describes the target
  // embedding.
  EXPECT_EQ(setup->head.vocab(), 16u);
  // A step the head refuses reaches the engine as the proposal-step message.
  speculative::Eagle3HeadAdapter adapter(std::move(*setup));
  const std::vector<float> fused(24, 0.5f), recycled(8, 0.5f);
  // A 3-element first input with the other inputs at the right widths makes the head refuse the
  // step.
  auto refused = adapter.step(std::vector<float>(3), fused, recycled, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), EngineError::Kind::Message);
  EXPECT_TRUE(refused.error().to_string().starts_with("EAGLE-3 proposal step failed: ")) << refused.error().to_string();
}

// A request that speculates completes the loaded head: a head of its own over the head's session,
// checked against the target embedding, and the proposer map checked entry by entry. The load
// itself does neither check.
TEST_F(HeadSetupTest, HeadsAreCompletedForARequestAgainstTheTargetEmbedding) {
  const auto source = session_source();
  decode::Eagle3HeadConfig eagle3;
  eagle3.head_model = head_fixture("eagle3.onnx");
  eagle3.target_hidden_outputs = {"h.low", "h.mid", "h.high"};
  eagle3.embedding_weights = floats("embed.bin", 16 * 8);
  eagle3.vocab_size = 16;
  eagle3.hidden_size = 8;
  eagle3.num_speculative_tokens = 3;
  const auto outputs =
      target_outputs({{"h.low", F32, {1, -1, 8}}, {"h.mid", F32, {1, -1, 8}}, {"h.high", F32, {1, -1, 8}}});
  // 17 entries of 3, except entry 5 = 16, one past the last valid id, and entry 9 = 40. The error
  // names entry 5, so the check reports the first bad entry it meets.
  std::vector<std::int64_t> edge(17, 3);
  edge[5] = 16;
  edge[9] = 40;
  struct Case {
    const char* name;
    std::optional<std::vector<std::int64_t>> map;
    std::string error;  // empty: completed
  };
  const Case cases[] = {
      {"no map", std::nullopt, ""},
      {"map inside the vocabulary, longer than the draft's", std::vector<std::int64_t>(17, 15), ""},
      {"map entry at the target vocabulary", edge,
       "proposer token map entry 5 maps to target id 16, but the target/embedder vocabulary has only 16 ids; every "
       "mapped id must be a valid target token"},
  };
  // Setup accepts every map here. Only complete_for_request checks the entries against the target
  // vocabulary of 16.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = eagle3;
    if (c.map) config.vocab_map = ids("request.map", *c.map);
    auto setup = ok(setup_eagle3_head(decode::SpeculativeSettings(config), outputs, source));
    ASSERT_TRUE(setup);
    speculative::Eagle3HeadAdapter adapter(std::move(*setup));
    auto completed = adapter.complete_for_request();
    if (!c.error.empty()) {
      ASSERT_FALSE(completed);
      EXPECT_EQ(completed.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(completed) << completed.error().to_string();
    // A token map exists exactly when one was given, and it keeps all its entries, even 17 entries
    // for a 16-id draft.
    ASSERT_EQ(adapter.token_map() != nullptr, c.map.has_value());
    if (c.map) EXPECT_EQ(adapter.token_map()->size(), c.map->size());
  }

  auto mtp = mtp_config("mtp.onnx", Weights::Target, 1);
  // With widen 2 the target embedding is [16, 16]. Loading still succeeds, and the mismatch with
  // the head's hidden 8 shows up only at completion.
  for (const std::uint64_t widen : {1u, 2u}) {
    SCOPED_TRACE(widen == 1 ? "embedding of the head's width" : "embedding twice as wide");
    TargetInitializerLoader loader = [&](const fs::path&, const std::string&, const std::string&,
                                         std::uint64_t hidden) -> HeadExpected<TargetHeadInitializers> {
      return TargetHeadInitializers{std::make_shared<SizedTable>(16, hidden * widen),
                                    std::make_shared<SizedTable>(hidden, 16), 16};
    };
    speculative::MtpHeadAdapter adapter(ok(load_mtp_head(mtp, source, "pkg/decoder.onnx", loader)));
    auto completed = adapter.complete_for_request();
    if (widen == 1) {
      ASSERT_TRUE(completed) << completed.error().to_string();
      EXPECT_EQ(adapter.hidden(), 8u);
    } else {
      ASSERT_FALSE(completed);
      EXPECT_EQ(completed.error().to_string(), "MTP head hidden size 8 does not match target embedding hidden size 16");
    }
  }
}

// Ids are 8-byte little-endian signed values. The range 0 to 4294967295 is accepted, an empty file
// gives an empty map, and a byte length that is not a multiple of 8 is refused.
TEST_F(HeadSetupTest, ProposerVocabularyMap) {
  EXPECT_EQ(ok(read_proposer_vocabulary_map(ids("ok.map", {0, 5, 4294967295}))),
            (std::vector<TokenId>{0, 5, 4294967295u}));
  EXPECT_TRUE(ok(read_proposer_vocabulary_map(write("empty.map", ""))).empty());
  struct Case {
    fs::path path;
    std::string error;
  };
  const Case cases[] = {
      {write("odd.map", std::string(12, '\0')),
       fmt::format("proposer vocabulary map '{}' has byte length 12, which is not divisible by 8",
                   (dir_ / "odd.map").string())},
      {ids("negative.map", {3, -1}), "mapped proposer token id -1 is outside the target range"},
      {ids("wide.map", {4294967296}), "mapped proposer token id 4294967296 is outside the target range"},
  };
  for (const auto& c : cases) {
    auto r = read_proposer_vocabulary_map(c.path);
    EXPECT_EQ(r ? std::string("<read>") : r.error().to_string(), c.error) << c.path;
  }
  auto r = read_proposer_vocabulary_map(dir_ / "absent.map");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().plain(), fmt::format("Failed to read proposer vocabulary map '{}'", (dir_ / "absent.map").string()));
}

// The target's own initializers as head weights, read from the dflash-weights fixture model: embed
// [16, 8] holds (8r + c) / 8, proj [8, 16] holds 16r + c.
TEST(TargetHeadInitializers, ReadInPlaceAndChecked) {
  const fs::path model = fs::path(VANTRO_FIXTURES_DIR) / "speculative" / "dflash-weights" / "model.onnx";
  auto stored = load_target_head_initializers(model, "embed", "proj", 8);
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(stored->vocab, 16u);
  EXPECT_EQ(ok(stored->embedding->at(3, 5)), (8 * 3 + 5) / 8.0f);
  EXPECT_EQ(stored->lm_head->rows(), 8u);
  EXPECT_EQ(ok(stored->lm_head->at(1, 2)), 18.0f);
  // The embedding itself as an LM head stored [vocab, hidden].
  auto transposed = load_target_head_initializers(model, "embed", "embed", 8);
  ASSERT_TRUE(transposed) << transposed.error().to_string();
  EXPECT_EQ(transposed->lm_head->rows(), 16u);
  const struct {
    const char* name;
    fs::path model;
    const char* embedding;
    const char* lm_head;
    std::uint64_t hidden;
    std::string error;
  } cases[] = {
      {"missing initializer", model, "embed", "nothing", 8, "target model initializer 'nothing' was not found"},
      {"embedding width", model, "embed", "proj", 4, "target embedding initializer 'embed' shape [16, 8] must be [vocab, 4]"},
      {"integer LM head", model, "embed", "proj_i64", 8,
       "target LM-head initializer 'proj_i64' has shape [8, 16] dtype Int64, which is not a dense f32/f16/bf16 "
       "[vocab, hidden] matrix. A quantised (e.g. int4 MatMulNBits) shared LM-head requires a GPU/CPU projection "
       "device (only the native backend supplies one); it cannot be dequantised host-side."},
      {"unreadable model", model.parent_path() / "absent.onnx", "embed", "proj", 8,
       fmt::format("Failed to load target initializers from '{}'", (model.parent_path() / "absent.onnx").string())},
  };
  for (const auto& c : cases) {
    auto r = load_target_head_initializers(c.model, c.embedding, c.lm_head, c.hidden);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().plain(), c.error) << c.name;
  }
}

// The process's anonymous resident memory in KiB.
std::uint64_t anonymous_kib() {
  // Reads the Linux RssAnon line. stoull skips the spaces after the 8-character prefix and stops
  // at " kB". The function returns 0 when the line is absent.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("RssAnon:")) return std::stoull(line.substr(8));
  return 0;
}

// A target whose embedding and LM head live in its data file: the head reads their elements there,
// in place, so they add no copy to the process's anonymous memory.
TEST_F(HeadSetupTest, TargetTablesInADataFileAreReadInPlace) {
  // 2048 * 1024 floats * 4 bytes = 8 MiB per table, 16 MiB for both.
  constexpr std::uint64_t kVocab = 2048, kHidden = 1024;  // 8 MiB of f32 per table
  onnx::ModelProto model;
  model.set_ir_version(8);
  model.add_opset_import()->set_version(17);
  auto* graph = model.mutable_graph();
  graph->set_name("target");
  std::uint64_t offset = 0;
  // Each initializer points into model.onnx.data at a running offset with length rows * columns *
  // 4, so embed spans bytes 0 to 8388608 and lm_head follows it.
  for (const auto& [name, rows, columns] : {std::tuple{"embed", kVocab, kHidden}, std::tuple{"lm_head", kHidden, kVocab}}) {
    auto* table = graph->add_initializer();
    table->set_name(name);
    table->set_data_type(onnx::TensorProto::FLOAT);
    table->add_dims(static_cast<std::int64_t>(rows));
    table->add_dims(static_cast<std::int64_t>(columns));
    table->set_data_location(onnx::TensorProto::EXTERNAL);
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"location", "model.onnx.data"},
                                     {"offset", std::to_string(offset)}, {"length", std::to_string(rows * columns * 4)}}) {
      auto* entry = table->add_external_data();
      entry->set_key(key);
      entry->set_value(value);
    }
    offset += rows * columns * 4;
    // An Identity node exposes each table as a graph output named after it with "_out".
    auto* node = graph->add_node();
    node->set_op_type("Identity");
    node->add_input(name);
    node->add_output(std::string(name) + "_out");
    auto* output = graph->add_output();
    output->set_name(std::string(name) + "_out");
    auto* type = output->mutable_type()->mutable_tensor_type();
    type->set_elem_type(onnx::TensorProto::FLOAT);
    type->mutable_shape()->add_dim()->set_dim_value(static_cast<std::int64_t>(rows));
    type->mutable_shape()->add_dim()->set_dim_value(static_cast<std::int64_t>(columns));
  }
  // The data file holds offset / 4 = 4194304 floats, each i / 4. Embed (3, 5) is element 3 * 1024
  // + 5, and lm_head (1, 2) is element 2048 * 1024 + 2048 + 2.
  floats("model.onnx.data", offset / 4);  // element i holds i / 4
  const auto target = write("model.onnx", model.SerializeAsString());

  const auto before = anonymous_kib();
  auto tables = load_target_head_initializers(target, "embed", "lm_head", kHidden);
  ASSERT_TRUE(tables) << tables.error().to_string();
  EXPECT_EQ(tables->vocab, kVocab);
  EXPECT_EQ(ok(tables->embedding->at(3, 5)), static_cast<float>(3 * kHidden + 5) / 4);
  EXPECT_EQ(ok(tables->lm_head->at(1, 2)), static_cast<float>(kVocab * kHidden + kVocab + 2) / 4);
  // Every element, as the head's LM-head product reads them.
  double sum = 0;
  // Reads every element, so any copy made while reading would show in the anonymous count.
  for (const auto* table : {tables->embedding.get(), tables->lm_head.get()})
    for (std::uint64_t row = 0; row < table->rows(); ++row)
      for (std::uint64_t column = 0; column < table->columns(); ++column) sum += ok(table->at(row, column));
  EXPECT_GT(sum, 0);
  // Growth must stay under offset / 1024 / 4 = 4096 KiB, so a copy of even one 8192 KiB table
  // fails the check.
  const auto grown = static_cast<std::int64_t>(anonymous_kib()) - static_cast<std::int64_t>(before);
  EXPECT_LT(grown, static_cast<std::int64_t>(offset / 1024 / 4)) << "KiB; the tables take " << offset / 1024 << " KiB";
}

}  // namespace
}  // namespace vantro::engine::speculative_setup
