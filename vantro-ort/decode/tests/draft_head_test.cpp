// MTP and EAGLE-3 draft heads: inspection of good and mutated heads, steps against ONNX Runtime's
// Python API on the same heads (fixtures written by tests/fixtures/draft_head_models.py), KV
// retained between steps, rewound as views, and reset.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "decode_support.hpp"
#include "mtp/head_kv.hpp"
#include "vantro/ort/eagle3_head.hpp"
#include "vantro/ort/mtp_head.hpp"

using namespace vantro::ort;
using namespace vantro::ort::test;

namespace {

// Width of inputs_embeds and of the MTP hidden output.
constexpr std::size_t kHidden = 8;
// Width of one fused_hidden row for the EAGLE-3 head.
constexpr std::size_t kFused = 24;
// Width of one draft_logits row.
constexpr std::size_t kVocab = 16;
// (start, positions) of the reference runs.
constexpr std::pair<std::size_t, std::size_t> kSteps[] = {{0, 3}, {3, 1}, {4, 2}};

std::vector<float> read_f32(const std::string& name) {
  std::ifstream in(decode_fixture("heads/" + name), std::ios::binary);
  // Reads the whole file; a missing or empty file records a test failure but still returns an
  // empty vector.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(bytes.empty()) << name;
  // Integer division drops any trailing bytes that do not make a whole float.
  std::vector<float> values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
  return values;
}

// Rows [start, start + n) of `width` values each.
std::span<const float> rows(const std::vector<float>& all, std::size_t start, std::size_t n, std::size_t width) {
  // Row offsets scale by width: start 3, n 1, width 8 gives elements [24, 32).
  return std::span<const float>(all).subspan(start * width, n * width);
}

void expect_near(std::span<const float> got, std::span<const float> want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // The tolerance is an absolute 1e-5 per value.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5f) << what << " value " << i;
}

// Defaults give a legacy-layout head with hc_mult 1 and no recurrent state output; the hidden
// output is always named mtp_hidden.
MtpHeadConfig mtp_config(std::uint64_t hc_mult = 1, bool bshc = false, std::optional<std::string> state = {}) {
  MtpHeadConfig c;
  c.hidden_output = "mtp_hidden";
  c.state_output = std::move(state);
  c.hc_mult = hc_mult;
  c.bshc_layout = bshc;
  return c;
}

std::string mtp_load_error(const std::string& model, const MtpHeadConfig& config) {
  auto head = MtpHead::load(open_decoder("heads/" + model), config);
  // Folds success into the string "<loaded>" so one table column can hold either outcome.
  return head ? std::string("<loaded>") : head.error().display();
}

bool is_view(const std::shared_ptr<const OrtTensor>& t) {
  // A null tensor is not a view; a view is a tensor whose storage holds the Alias alternative.
  return t && std::holds_alternative<OrtTensor::Alias>(t->storage());
}

// Inputs and expected outputs of one MTP fixture.
struct MtpCase {
  std::string name;
  // The hc_mult of the fixture: each hidden_states row is kHidden * lanes wide.
  std::size_t lanes;
  // These initialisers read files named after `name`, which works because name is declared, and so
  // initialised, before them.
  std::vector<float> embeds = read_f32(name + ".inputs_embeds.bin");
  std::vector<float> hidden_states = read_f32(name + ".hidden_states.bin");
  std::vector<float> expect_hidden = read_f32(name + ".expect.mtp_hidden.bin");

  Result<MtpStepOutput> step(MtpHead& head, std::size_t start, std::size_t n) const {
    // `start` serves both as the row offset into the fixture data and as the position passed to
    // the head.
    return head.step(rows(embeds, start, n, kHidden), rows(hidden_states, start, n, kHidden * lanes), start);
  }
  void expect_step(MtpHead& head, std::size_t start, std::size_t n) const {
    auto out = ok(step(head, start, n));
    expect_near(out.hidden, rows(expect_hidden, start, n, kHidden), name + " step at " + std::to_string(start));
  }
};

TEST(MtpHeadInspection, LoadTable) {
  auto hc0 = mtp_config(0);
  auto upper = mtp_config();
  auto with_state = mtp_config(1, false, "mtp_state");
  struct Case {
    const char* model;
    MtpHeadConfig config;
    std::string result;
  };
  // Each row pairs a fixture and config with "<loaded>" or the exact error text. The eagle3-ok row
  // with hc_mult 0 reports the hc_mult error rather than "not an MTP head", and mtp-bshc loads
  // only with BSHC layout and hc_mult 2.
  const Case cases[] = {
      {"sig/mtp-ok.onnx", mtp_config(), "<loaded>"},
      {"sig/eagle3-ok.onnx", hc0, "Invalid argument: MTP hc_mult must be greater than zero"},
      {"sig/eagle3-ok.onnx", mtp_config(),
       "Invalid argument: model is not an MTP head (needs inputs_embeds + hidden_states inputs and an MTP hidden "
       "output)"},
      {"sig/mtp-upper-output.onnx", upper,
       "Invalid argument: model is not an MTP head (needs inputs_embeds + hidden_states inputs and an MTP hidden "
       "output)"},
      {"sig/mtp-dotted.onnx", mtp_config(), "<loaded>"},
      {"sig/mtp-symbolic-hidden.onnx", mtp_config(), "Invalid argument: inputs_embeds must have a static hidden dimension"},
      {"sig/mtp-f16-hidden-states.onnx", mtp_config(),
       "Invalid argument: MTP activation inputs/output must share Float32, Float16, or BFloat16 dtype; got "
       "embeds=Float32, hidden=Float16, output=Float32"},
      {"sig/mtp-ok.onnx", with_state, "Invalid argument: MTP recurrent state output 'mtp_state' was not found"},
      {"sig/mtp-f16-state.onnx", with_state,
       "Invalid argument: MTP recurrent state output 'mtp_state' dtype Float16 does not match activation dtype "
       "Float32"},
      {"sig/mtp-int-kv.onnx", mtp_config(),
       "Invalid argument: MTP KV input 'past_key_values.0.key' must be Float32, Float16, or BFloat16, got Int64"},
      {"sig/mtp-rank2-kv.onnx", mtp_config(),
       "Invalid argument: MTP KV input 'past_key_values.0.key' has unsupported shape [-1, -1]"},
      {"sig/mtp-bf16-kv.onnx", mtp_config(), "<loaded>"},
      {"sig/mtp-bshc.onnx", mtp_config(), "Invalid argument: legacy MTP hidden_states input must be rank 3, got rank 4"},
      {"sig/mtp-ok.onnx", mtp_config(2, true),
       "Invalid argument: MTP hidden_states input must be rank 4 for BSHC, got rank 3"},
      {"sig/mtp-bshc.onnx", mtp_config(2, true), "<loaded>"},
  };
  for (const auto& c : cases) EXPECT_EQ(mtp_load_error(c.model, c.config), c.result) << c.model;
}

TEST(MtpHeadInspection, PortsAndGeometry) {
  auto head = ok(MtpHead::load(open_decoder("heads/mtp.onnx"), mtp_config()));
  const auto& p = head.ports();
  EXPECT_EQ(head.hidden(), kHidden);
  EXPECT_EQ(head.kv_geometry(), (HeadKvGeometry{1, 4, 2, TensorElementType::Float32}));
  EXPECT_EQ(p.attention_mask, "attention_mask");
  EXPECT_EQ(p.position_ids, "position_ids");
  ASSERT_EQ(p.kv_ports.size(), 4u);
  // Port 1 is layer 0's value, showing that ports are listed key then value within each layer.
  EXPECT_EQ(p.kv_ports[1], (HeadKvPort{"past_key_values.0.value", "present.0.value", {-1, 1, -1, 4},
                                       TensorElementType::Float32, 2}));

  auto dotted = ok(MtpHead::load(open_decoder("heads/sig/mtp-dotted.onnx"), mtp_config()));
  // Prefixed and mixed-case port names still load; this head has no attention mask port.
  EXPECT_EQ(dotted.ports().inputs_embeds, "model.inputs_embeds");
  EXPECT_EQ(dotted.ports().hidden_states, "Model.Hidden_States");
  EXPECT_FALSE(dotted.ports().attention_mask);
  EXPECT_EQ(dotted.kv_geometry(), HeadKvGeometry{});

  // A symbolic head count reads as 1; a bfloat16 KV is the KV type.
  auto symbolic = ok(MtpHead::load(open_decoder("heads/sig/mtp-symbolic-kv-heads.onnx"), mtp_config()));
  EXPECT_EQ(symbolic.kv_geometry(), (HeadKvGeometry{1, 4, 1, TensorElementType::Float32}));
  auto bf16 = ok(MtpHead::load(open_decoder("heads/sig/mtp-bf16-kv.onnx"), mtp_config()));
  EXPECT_EQ(bf16.kv_geometry().kv_element_type, TensorElementType::BFloat16);
}

// Stepping in 3, 1 and 2 positions gives what ONNX Runtime's Python API gave for the same steps.
TEST(MtpHeadStep, EqualsReferenceRuns) {
  for (const char* name : {"mtp", "mtp-wide-kv"}) {
    // lanes 1 because hc_mult is 1 in these fixtures.
    MtpCase c{name, 1};
    auto head = ok(MtpHead::load(open_decoder(std::string("heads/") + name + ".onnx"), mtp_config()));
    std::uint64_t length = 0;
    for (auto [start, n] : kSteps) {
      auto out = ok(c.step(head, start, n));
      expect_near(out.hidden, rows(c.expect_hidden, start, n, kHidden), c.name);
      // hc_mult 1 without a state output: the state is the hidden state.
      EXPECT_EQ(out.state, out.hidden);
      length += n;
      // kv_length grows by each step's positions: 3, then 4, then 6.
      EXPECT_EQ(head.kv_length(), length);
    }
    const auto kv = head.retained_kv("past_key_values.1.value");
    ASSERT_TRUE(kv);
    // Axis 2 of the retained KV is the sequence axis, holding all 6 positions.
    EXPECT_EQ(kv->shape()[2], 6);
  }

  // The BSHC fixture has hc_mult 2, so hidden_states rows are 16 wide and state rows are 2 *
  // kHidden wide.
  MtpCase c{"mtp-bshc", 2};
  const auto expect_state = read_f32("mtp-bshc.expect.mtp_state.bin");
  auto head = ok(MtpHead::load(open_decoder("heads/mtp-bshc.onnx"), mtp_config(2, true, "mtp_state")));
  for (auto [start, n] : kSteps) {
    auto out = ok(c.step(head, start, n));
    expect_near(out.hidden, rows(c.expect_hidden, start, n, kHidden), "bshc hidden");
    expect_near(out.state, rows(expect_state, start, n, 2 * kHidden), "bshc state");
  }
}

TEST(MtpHeadStep, RefusalsLeaveTheHeadUnchanged) {
  MtpCase c{"mtp-bshc", 2};
  auto head = ok(MtpHead::load(open_decoder("heads/mtp-bshc.onnx"), mtp_config(2, true, "mtp_state")));
  // A first step gives the head retained KV, so the refusals below can be checked against it.
  ok(c.step(head, 0, 3));
  const auto before = head.retained_kv("past_key_values.0.key");
  // Zero-filled buffers sized only to trip the length checks: 12 is not a multiple of 8, and 15 is
  // not 8 * 2.
  const std::vector<float> e8(8), e12(12), h15(15), h16(16);
  struct Case {
    const char* name;
    std::span<const float> embeds, hidden_states;
    std::string error;
  };
  const Case cases[] = {
      {"no embeds", {}, {}, "Invalid argument: inputs_embeds length 0 must be a non-zero multiple of hidden 8"},
      {"partial row", e12, h16, "Invalid argument: inputs_embeds length 12 must be a non-zero multiple of hidden 8"},
      {"short hidden states", e8, h15,
       "Invalid argument: hidden_states length 15 must equal inputs_embeds length 8 * hc_mult 2"},
  };
  for (const auto& k : cases) {
    auto r = head.step(k.embeds, k.hidden_states, 3);
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().display(), k.error) << k.name;
  }
  EXPECT_EQ(head.kv_length(), 3u);
  // Comparing the shared pointers shows the retained tensor itself was not replaced.
  EXPECT_EQ(head.retained_kv("past_key_values.0.key"), before);

  // hc_mult 2 without a recurrent state output: the run happens, the step fails, the KV stays.
  auto no_state = ok(MtpHead::load(open_decoder("heads/mtp-bshc.onnx"), mtp_config(2, true)));
  auto r = c.step(no_state, 0, 3);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Invalid argument: MTP head did not produce recurrent state 'mtp_state' for hc_mult 2");
  EXPECT_EQ(no_state.kv_length(), 0u);
  EXPECT_EQ(no_state.retained_kv("past_key_values.0.key"), nullptr);

  // An empty past needs every dimension but batch and sequence.
  auto symbolic = ok(MtpHead::load(open_decoder("heads/sig/mtp-symbolic-kv-heads.onnx"), mtp_config()));
  // hc_mult 1, so the same eight values serve as embeds and hidden_states.
  auto empty = symbolic.step(e8, e8, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "Invalid argument: cannot infer static dimension 1 for empty MTP KV input 'past_key_values.0.key'");
}

TEST(MtpHeadKv, RewindAndResetThenStepAgain) {
  MtpCase c{"mtp", 1};
  auto head = ok(MtpHead::load(open_decoder("heads/mtp.onnx"), mtp_config()));
  for (auto [start, n] : kSteps) ok(c.step(head, start, n));

  // The head holds 6 positions after kSteps, so 7 is refused.
  EXPECT_EQ(head.rewind(7).error().display(), "Invalid argument: cannot rewind MTP cache from 6 to larger length 7");
  // Rewinding to the current length succeeds and still leaves a view of full length.
  ASSERT_TRUE(head.rewind(6));
  EXPECT_TRUE(is_view(head.retained_kv("past_key_values.0.key")));
  EXPECT_EQ(head.retained_kv("past_key_values.0.key")->shape(), (std::vector<std::int64_t>{1, 1, 6, 4}));

  // Back to 4 positions: the views hold the first four rows and the last step repeats exactly.
  ASSERT_TRUE(head.rewind(4));
  EXPECT_EQ(head.kv_length(), 4u);
  for (const char* port : {"past_key_values.0.key", "past_key_values.1.value"}) {
    EXPECT_TRUE(is_view(head.retained_kv(port)));
    EXPECT_EQ(head.retained_kv(port)->shape(), (std::vector<std::int64_t>{1, 1, 4, 4}));
  }
  // Stepping from the rewound view reproduces the reference for positions 4 and 5.
  c.expect_step(head, 4, 2);
  EXPECT_EQ(head.kv_length(), 6u);

  // Rewinding twice keeps views of views; the middle step then repeats.
  ASSERT_TRUE(head.rewind(5));
  // The second rewind cuts a view that is itself over a view; the step at 3 then matches reference
  // row 3.
  ASSERT_TRUE(head.rewind(3));
  c.expect_step(head, 3, 1);

  ASSERT_TRUE(head.rewind(0));
  // Rewinding to 0 drops the retained tensor entirely instead of keeping a zero-length view.
  EXPECT_EQ(head.retained_kv("past_key_values.0.key"), nullptr);
  c.expect_step(head, 0, 3);
  head.reset();
  EXPECT_EQ(head.kv_length(), 0u);
  c.expect_step(head, 0, 3);
  c.expect_step(head, 3, 1);

  // Two KV heads before the sequence axis: no prefix view exists; nothing changes.
  MtpCase wide{"mtp-wide-kv", 1};
  auto w = ok(MtpHead::load(open_decoder("heads/mtp-wide-kv.onnx"), mtp_config()));
  ok(wide.step(w, 0, 3));
  const auto kept = w.retained_kv("past_key_values.0.key");
  // The refusal leaves length and tensor unchanged, and the next step still matches the reference.
  EXPECT_EQ(w.rewind(2).error().display(), "Invalid argument: MTP KV rewind requires a leading batch of 1");
  EXPECT_EQ(w.kv_length(), 3u);
  EXPECT_EQ(w.retained_kv("past_key_values.0.key"), kept);
  wide.expect_step(w, 3, 1);
}

TEST(MtpHeadKv, StatelessKeepsNothing) {
  MtpCase c{"mtp", 1};
  auto config = mtp_config();
  config.stateless_kv = true;
  auto stateless = ok(MtpHead::load(open_decoder("heads/mtp.onnx"), config));
  auto fresh = ok(MtpHead::load(open_decoder("heads/mtp.onnx"), mtp_config()));
  ok(c.step(stateless, 0, 3));
  // With stateless_kv nothing is retained, so kv_length stays 0 after a 3-position step.
  EXPECT_EQ(stateless.kv_length(), 0u);
  EXPECT_EQ(stateless.retained_kv("past_key_values.0.key"), nullptr);
  // Each stateless step sees an empty past, like a fresh head.
  EXPECT_EQ(ok(c.step(stateless, 3, 1)).hidden, ok(c.step(fresh, 3, 1)).hidden);
  ASSERT_TRUE(stateless.rewind(0));
  // Only rewinding to the held length of 0 is accepted.
  EXPECT_FALSE(stateless.rewind(1));
}

// Inputs and expected outputs of the EAGLE-3 fixture.
struct Eagle3Case {
  std::vector<float> embeds = read_f32("eagle3.inputs_embeds.bin");
  std::vector<float> fused = read_f32("eagle3.fused_hidden.bin");
  std::vector<float> recycled = read_f32("eagle3.recycled_hidden.bin");
  // Expected outputs hold one row per kSteps entry, the last position of that step, not one row
  // per position.
  std::vector<float> expect_logits = read_f32("eagle3.expect.draft_logits.bin");
  std::vector<float> expect_next = read_f32("eagle3.expect.next_hidden.bin");

  Result<Eagle3StepOutput> step(Eagle3Head& head, std::size_t start, std::size_t n) const {
    return head.step(rows(embeds, start, n, kHidden), rows(fused, start, n, kFused),
                     rows(recycled, start, n, kHidden), start);
  }
  // Step i of kSteps against the reference's last rows.
  void expect_step(Eagle3Head& head, std::size_t i) const {
    auto out = ok(step(head, kSteps[i].first, kSteps[i].second));
    // Expected rows are indexed by step number i, while the inputs are indexed by position.
    expect_near(out.draft_logits, rows(expect_logits, i, 1, kVocab), "logits of step " + std::to_string(i));
    expect_near(out.next_hidden, rows(expect_next, i, 1, kHidden), "next_hidden of step " + std::to_string(i));
  }
};

TEST(Eagle3HeadInspection, ProbeAndLoadTable) {
  struct Case {
    const char* model;
    std::string result;
  };
  const std::string not_head =
      "Invalid argument: model is not an EAGLE-3 head (needs inputs_embeds, fused_hidden, recycled_hidden, "
      "draft_logits, and next_hidden)";
  const Case cases[] = {
      {"sig/eagle3-ok.onnx", "<loaded>"},
      {"mtp.onnx", not_head},
      {"sig/eagle3-int-fused.onnx",
       "Invalid argument: chained proposer tensor 'fused_hidden' must be Float32, Float16, or BFloat16, got Int64"},
      {"sig/eagle3-f16-next.onnx",
       "Invalid argument: chained proposer activation tensors must share one dtype; 'next_hidden' is Float16, "
       "expected Float32"},
      {"sig/eagle3-symbolic-hidden.onnx", "Invalid argument: inputs_embeds must have a static hidden dimension"},
      {"sig/eagle3-narrow-next.onnx",
       "Invalid argument: EAGLE-3 inputs_embeds, recycled_hidden, and next_hidden widths must match"},
      {"sig/eagle3-symbolic-fused.onnx", "Invalid argument: fused_hidden must have a static last dimension"},
      {"sig/eagle3-symbolic-vocab.onnx", "Invalid argument: draft_logits must have a static vocabulary dimension"},
      {"sig/eagle3-bf16-kv.onnx",
       "Invalid argument: EAGLE-3 KV input 'past_key_values.0.key' must be Float32 or Float16, got BFloat16"},
      {"sig/eagle3-rank2-kv.onnx",
       "Invalid argument: EAGLE-3 KV input 'past_key_values.0.key' has unsupported shape [-1, -1]"},
  };
  for (const auto& c : cases) {
    const auto session = open_decoder(std::string("heads/") + c.model);
    // Only the last argument changes elsewhere in these tests: true there gives a head whose
    // kv_length stays 0.
    auto head = Eagle3Head::load(session, 1, false);
    EXPECT_EQ(head ? std::string("<loaded>") : head.error().display(), c.result) << c.model;
    auto probe = probe_eagle3_head(session);
    // For a loadable head the probe reports true, for a model that is no head it succeeds with
    // false, and for any other problem it fails with the same text as load.
    if (c.result == "<loaded>") {
      EXPECT_TRUE(probe && *probe) << c.model;
    } else if (c.result == not_head) {
      EXPECT_TRUE(probe && !*probe) << c.model;  // not a head: nothing, not a failure
    } else {
      EXPECT_EQ(probe ? std::string("<probed>") : probe.error().display(), c.result) << c.model;
    }
  }

  const auto geometry = ok(probe_eagle3_head(open_decoder("heads/eagle3.onnx")));
  EXPECT_EQ(geometry, (Eagle3HeadGeometry{kHidden, kFused, kVocab, 1, 4, 1, TensorElementType::Float32,
                                          TensorElementType::Float32}));
  // The probe result is an optional-like value, and eagle3-ok declares one layer.
  EXPECT_EQ(ok(probe_eagle3_head(open_decoder("heads/sig/eagle3-ok.onnx")))->layers, 1u);
}

TEST(Eagle3HeadStep, LastRowsEqualReferenceRuns) {
  Eagle3Case c;
  auto head = ok(Eagle3Head::load(open_decoder("heads/eagle3.onnx"), 1, false));
  EXPECT_EQ(head.vocab(), kVocab);
  EXPECT_EQ(head.fused_width(), kFused);
  std::uint64_t length = 0;
  for (std::size_t i = 0; i < std::size(kSteps); ++i) {
    c.expect_step(head, i);
    length += kSteps[i].second;
    EXPECT_EQ(head.kv_length(), length);
    // The sequence axis of the retained key equals the total positions stepped: 3, 4, then 6.
    EXPECT_EQ(head.retained_kv("past_key_values.0.key")->shape()[2], static_cast<std::int64_t>(length));
  }
  head.reset();
  EXPECT_EQ(head.kv_length(), 0u);
  EXPECT_EQ(head.retained_kv("past_key_values.0.key"), nullptr);
  // After reset the first two steps reproduce the reference again from an empty past.
  c.expect_step(head, 0);
  c.expect_step(head, 1);

  auto stateless = ok(Eagle3Head::load(open_decoder("heads/eagle3.onnx"), 1, true));
  c.expect_step(stateless, 0);
  EXPECT_EQ(stateless.kv_length(), 0u);
}

TEST(Eagle3HeadStep, RefusesMisSizedInputs) {
  Eagle3Case c;
  auto head = ok(Eagle3Head::load(open_decoder("heads/eagle3.onnx"), 1, false));
  // Zero-filled buffers whose sizes only drive the length checks.
  const std::vector<float> e8(8), e16(16), f23(23), f48(48), r16(16);
  struct Case {
    std::span<const float> embeds, fused, recycled;
    std::string error;
  };
  // The second row has a correct fused length (48 = 2 * 24), so the mismatched recycled_hidden is
  // reported first; the last two rows show the sequence count coming from the embeds length, 8 or
  // 16 divided by 8.
  const Case cases[] = {
      {{}, {}, {}, "Invalid argument: inputs_embeds length 0 must be a non-zero multiple of hidden 8"},
      {e16, f48, e8, "Invalid argument: recycled_hidden length must match inputs_embeds length"},
      {e8, f23, e8, "Invalid argument: fused_hidden length 23 != sequence 1 * fused hidden 24"},
      {e16, f23, r16, "Invalid argument: fused_hidden length 23 != sequence 2 * fused hidden 24"},
  };
  for (const auto& k : cases) {
    auto r = head.step(k.embeds, k.fused, k.recycled, 0);
    ASSERT_FALSE(r) << k.error;
    EXPECT_EQ(r.error().display(), k.error);
  }
  // No refusal touched the cache, and a valid step afterwards still matches the reference.
  EXPECT_EQ(head.kv_length(), 0u);
  c.expect_step(head, 0);
}

TEST(Eagle3HeadStep, LastRowTable) {
  struct Case {
    std::vector<float> values;
    std::uint64_t width;
    std::string result;
  };
  // last_row_f32 returns the final `width` values. An empty tensor with width 0 yields an empty
  // row rather than an error, while any other length that is not a positive multiple of width
  // fails, width 0 included.
  const Case cases[] = {
      {{1, 2, 3, 4, 5, 6}, 3, "4 5 6 "},
      {{1, 2, 3}, 3, "1 2 3 "},
      {{}, 0, ""},
      {{1, 2, 3, 4, 5}, 3, "Invalid argument: EAGLE-3 output length 5 is not a positive multiple of width 3"},
      {{1, 2}, 3, "Invalid argument: EAGLE-3 output length 2 is not a positive multiple of width 3"},
      {{1, 2, 3}, 0, "Invalid argument: EAGLE-3 output length 3 is not a positive multiple of width 0"},
  };
  for (const auto& c : cases) {
    auto tensor = ok(OrtTensor::from_vec_f32(c.values, {static_cast<std::int64_t>(c.values.size())}));
    auto row = heads::last_row_f32(tensor, c.width);
    std::string text;
    if (row) {
      // Values are cast to int so the row reads as plain digits in the expected text.
      for (float v : *row) text += std::to_string(static_cast<int>(v)) + " ";
    } else {
      text = row.error().display();
    }
    EXPECT_EQ(text, c.result);
  }
}

}  // namespace
