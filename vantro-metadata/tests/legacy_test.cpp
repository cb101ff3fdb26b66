// The legacy `config.json`: speculator configuration, decoder ABI and KV cache layout.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/metadata/legacy.hpp"

using namespace vantro::metadata;

namespace {

// Folds success into "(read)" so each table case compares a single string.
std::string legacy_error(const std::string& text) {
  auto r = read_legacy_config(text);
  return r ? std::string("(read)") : r.error().text();
}

// Wraps body as the io value of an mtp speculator config. The wrapper prefix is 53 characters, so
// error columns count from there: in "{"optional_inputs": null}" the null ends at body character
// 24, which is column 77.
std::string io(const std::string& body) {
  return R"({"speculator_config": {"proposal_type": "mtp", "io": )" + body + "}}";
}

}  // namespace

// Proposal type spellings are matched without regard to case or hyphens: "EAGLE-3", "Eagle3" and
// "eagle" all give Eagle3. num_speculative_tokens defaults to 4 when absent.
TEST(LegacyConfig, ProposalTypesAndDefaults) {
  struct Case {
    const char* written;
    SpeculatorProposalType::Kind kind;
  };
  const Case cases[] = {{"EAGLE-3", SpeculatorProposalType::Kind::Eagle3}, {"Eagle3", SpeculatorProposalType::Kind::Eagle3},
                        {"eagle", SpeculatorProposalType::Kind::Eagle3},   {"P-Eagle", SpeculatorProposalType::Kind::PEagle},
                        {"MTP", SpeculatorProposalType::Kind::Mtp},        {"d-flash", SpeculatorProposalType::Kind::DFlash},
                        {"Shared-KV", SpeculatorProposalType::Kind::SharedKv}};
  for (const auto& c : cases) {
    auto r = read_legacy_config(std::string(R"({"speculator_config": {"proposal_type": ")") + c.written + "\"}}");
    ASSERT_TRUE(r) << c.written;
    EXPECT_EQ(r->speculator_config->proposal_type.kind, c.kind) << c.written;
    EXPECT_EQ(r->speculator_config->num_speculative_tokens, 4u);
  }
  // A misspelt method reads as Unknown with its text, and shows as a warning.
  auto capture = std::make_shared<vantro::diag::CapturingSubscriber>();
  // The capturing subscriber is installed only around this one read, and the previous subscriber
  // is put back straight after, so only this read's diagnostics are captured.
  auto previous = vantro::diag::set_subscriber(capture);
  auto unknown = read_legacy_config(R"({"speculator_config": {"proposal_type": "Medusa-2"}})");
  vantro::diag::set_subscriber(previous);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->speculator_config->proposal_type,
            (SpeculatorProposalType{SpeculatorProposalType::Kind::Unknown, "Medusa-2"}));
  // Exactly one diagnostic mentions the unknown text, and it is at warning level.
  auto warned = capture->matching("Medusa-2");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, vantro::diag::Level::Warn);
  // Only `speculator_config` is read; unknown keys at any depth are skipped.
  auto none = read_legacy_config(R"({"architectures": ["X"], "hidden_size": 8, "speculator_config": null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->speculator_config);
  // The array form is read positionally, so its first element is the proposal type.
  auto positional = read_legacy_config(R"({"speculator_config": ["mtp"]})");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->speculator_config->proposal_type.kind, SpeculatorProposalType::Kind::Mtp);
  // The unknown "future" key is skipped, a null verifier is accepted, and an explicit 0 is kept
  // instead of the default 4.
  auto group = read_legacy_config(R"({"speculator_config": {"proposal_type": "shared_kv", "future": {"x": [1]},
      "shared_kv": [{"name": "g"}], "verifier": null, "num_speculative_tokens": 0}})");
  ASSERT_TRUE(group);
  EXPECT_EQ(group->speculator_config->shared_kv.at(0), SharedKvGroup{"g"});
  EXPECT_EQ(group->speculator_config->num_speculative_tokens, 0u);
}

// Each message ends with a line and column but never names a key path. A duplicate key fails even
// when its first value is null. Variant names are matched with exact case. The array form reports
// the struct's field count: 20 for SpeculatorConfig and 2 for SpeculatorVerifier.
TEST(LegacyConfig, FailuresCarryNoKeyPath) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"speculator_config": {"num_speculative_tokens": 2}})", "missing field `proposal_type` at line 1 column 51"},
      {R"({"speculator_config": {"proposal_type": 5}})", "invalid type: integer `5`, expected a string at line 1 column 41"},
      {R"({"speculator_config": {"proposal_type": "x", "shared_kv": null}})",
       "invalid type: null, expected a sequence at line 1 column 62"},
      {R"({"speculator_config": {"proposal_type": "x", "model": null, "model": "a"}})",
       "duplicate field `model` at line 1 column 67"},
      {R"({"speculator_config": {"proposal_type": "x", "target_hidden_layout": "bshc"}})",
       "unknown variant `bshc`, expected `BSH` or `BSHC` at line 1 column 75"},
      {R"({"speculator_config": {"proposal_type": "x", "embedding": {"source": "target", "name": "e"}}})",
       "unknown variant `target`, expected `target_initializer` at line 1 column 77"},
      {R"({"speculator_config": []})", "invalid length 0, expected struct SpeculatorConfig with 20 elements at line 1 "
                                       "column 24"},
      {R"({"speculator_config": {"proposal_type": "x", "verifier": []}})",
       "invalid length 0, expected struct SpeculatorVerifier with 2 elements at line 1 column 59"},
      {R"({"speculator_config": "mtp"})", "invalid type: string \"mtp\", expected struct SpeculatorConfig at line 1 "
                                          "column 27"},
  };
  for (const auto& c : cases) EXPECT_EQ(legacy_error(c.text), c.expected) << c.text;
}

// The unknown-field message lists all 19 DecoderAbi fields. A static_cache with an unknown key
// reports its missing required field. The 20-element array is one longer than the field list and
// fails with trailing characters, while the 3-element array reads, so shorter positional forms are
// accepted.
TEST(LegacyConfig, DecoderAbi) {
  struct Case {
    std::string body;
    const char* expected;
  };
  const Case cases[] = {
      {"null", "(read)"},
      {"{}", "(read)"},
      {R"({"kv_inputs": [], "token_input": null})", "(read)"},
      {R"({"token_input": null, "token_input": "ids"})", "duplicate field `token_input` at line 1 column 88"},
      {R"({"kv_input": []})",
       "unknown field `kv_input`, expected one of `sequence_source`, `kv_ownership`, `kv_layout`, `token_input`, "
       "`inputs_embeds_input`, `attention_mask_input`, `position_ids_input`, `logits_output`, `hidden_output`, "
       "`kv_inputs`, `kv_outputs`, `aliasing`, `encoder_hidden_states_input`, `audio_features_input`, "
       "`cross_kv_inputs`, `cross_kv_outputs`, `state_pairs`, `optional_inputs`, `static_cache` at line 1 column 64"},
      {R"({"optional_inputs": null})", "invalid type: null, expected a map at line 1 column 77"},
      {R"({"static_cache": {"write_indices_input": "w", "typo": 1}})",
       "missing field `kv_sequence_length_input` at line 1 column 109"},
      {R"({"optional_inputs": {"x": {"presence": "", "absent": 1}}})",
       "presence keys must not be empty at line 1 column 94"},
      {R"({"optional_inputs": {"x": {"presence": "p", "absent": {"kind": "zero", "shape": []}}}})",
       "unknown variant `zero`, expected `zeros` at line 1 column 122"},
      {R"({"state_pairs": [{"input": "a"}]})", "missing field `output` at line 1 column 84"},
      {R"({"state_pairs": [["a", "b"]], "sequence_source": "inputs_embeds", "aliasing": "permitted"})", "(read)"},
      {"[" + std::string(R"(null, )") + "null, null, null, null, null, null, null, null, null, null, null, null, null, "
       "null, null, null, {}, null, null]",
       "trailing characters at line 1 column 167"},
      {R"(["token_ids", "owned", "head_major_bnsh"])", "(read)"},
  };
  // Every body goes through io(), so the expected columns include the 53-character prefix.
  for (const auto& c : cases) EXPECT_EQ(legacy_error(io(c.body)), c.expected) << c.body;
  // optional_inputs holds "b" twice, first in array form and then as a map. Unlike a duplicated
  // struct field this reads, and the later value wins, giving presence "r". The map is ordered, so
  // "a" comes first.
  auto r = read_legacy_config(io(R"({"kv_inputs": [], "optional_inputs": {"b": ["p", ["zeros", [1, "Any"]]],
      "a": {"presence": "q", "absent": {"kind": "zeros", "shape": []}}, "b": {"presence": "r",
      "absent": {"kind": "zeros", "shape": [2]}}}})"));
  ASSERT_TRUE(r) << r.error().text();
  const DecoderAbi& abi = *r->speculator_config->io;
  EXPECT_EQ(abi.kv_inputs, std::vector<std::string>{});
  // kv_inputs was given as an empty list and stays present; kv_outputs was not given and is empty.
  EXPECT_FALSE(abi.kv_outputs);
  ASSERT_EQ(abi.optional_inputs.size(), 2u);
  EXPECT_EQ(abi.optional_inputs.begin()->first, "a");
  EXPECT_EQ(abi.optional_inputs.at("b").presence, "r");
}

// KvCacheLayout accepts a layout name with exact case, a one-key map with null, a stride map, or
// an array. In the stride map, strides is required and duplicated once,
// reservation_offset_elements must be a non-negative integer and not null, unknown keys are
// skipped, and an empty stride list fails. Every failure gives the same untagged-enum message.
TEST(LegacyConfig, KvCacheLayout) {
  struct Case {
    const char* layout;
    bool reads;
  };
  const Case cases[] = {
      {R"("head_major_bnsh")", true},
      {R"({"seq_major_bsnh": null})", true},
      {R"({"seq_major_bsnh": 1})", false},
      {R"("HEAD_MAJOR_BNSH")", false},
      {R"({"strides": {}})", true},
      {R"({"strides": {}, "reservation_offset_elements": -1})", false},
      {R"({"strides": {}, "reservation_offset_elements": 2.5})", false},
      {R"({"strides": {}, "reservation_offset_elements": null})", false},
      {R"({"strides": {}, "reservation_seq_slots": null, "note": 1})", true},
      {R"({"strides": {"seq": null}})", false},
      {R"({"strides": {"seq": ["kv_heads", "heads"]}})", false},
      {R"({"strides": {}, "strides": {}})", false},
      {R"([{}])", true},
      {R"([])", false},
      {R"([{}, 0, null, 1])", false},
  };
  for (const auto& c : cases) {
    std::string got = legacy_error(io(std::string(R"({"kv_layout": )") + c.layout + "}"));
    if (c.reads) {
      EXPECT_EQ(got, "(read)") << c.layout;
    } else {
      // Only the first 63 characters are compared, because the message goes on with a location
      // that differs per case.
      EXPECT_EQ(got.substr(0, 63), "data did not match any variant of untagged enum KvCacheLayout a") << c.layout;
    }
  }
  // The array form is [strides, reservation_offset_elements], so 3 becomes the offset. A seq entry
  // may be a one-key map with null, here naming head_dim.
  auto r = read_legacy_config(io(R"({"kv_layout": [{"seq": ["kv_heads", {"head_dim": null}]}, 3]})"));
  ASSERT_TRUE(r);
  const auto& strides = std::get<KvStrideDescriptor>(*r->speculator_config->io->kv_layout);
  EXPECT_EQ(strides.strides.seq, (std::vector<KvStrideDim>{KvStrideDim::KvHeads, KvStrideDim::HeadDim}));
  EXPECT_EQ(strides.reservation_offset_elements, 3u);
  EXPECT_FALSE(strides.reservation_seq_slots);
}
