/*
 * Checks how generation options are assembled and vetted. apply_generation_overrides merges
 * optional package defaults and per-request overrides into a GenerateOptions.
 * validate_generation_params rejects the first broken rule with a fixed message and the
 * InvalidOptions kind. grammar_eos_token_ids builds an end-of-sequence list from eos_token_ids and
 * the fallback id. Each table row starts from fresh options, so one row cannot affect the next.
 */
#include <gtest/gtest.h>

#include "decode_rows.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "vantro/engine/decode/generate_options.hpp"

namespace vantro::engine::decode {
namespace {

using namespace testing_rows;

TEST(GenerationOverrides, Table) {
  struct Case {
    const char* what;
    std::optional<PackageGenerationDefaults> defaults;
    GenerationOverrides overrides;
    bool greedy;
    float temperature;
    float top_p;
    std::uint64_t top_k;
  } cases[] = {
      {"nothing given: a fresh request stays greedy", std::nullopt, {}, true, 1.0f, 1.0f, 0},
      {"temperature 0 with greedy false ends greedy", std::nullopt, {std::nullopt, 0.0f, std::nullopt, false}, true,
       0.0f, 1.0f, 0},
      {"do_sample false makes a 0.7 request greedy", PackageGenerationDefaults{std::nullopt, 0.7f, std::nullopt, false},
       {}, true, 0.7f, 1.0f, 0},
      {"do_sample true samples with the package values", PackageGenerationDefaults{40, 0.8f, 0.95f, true}, {}, false,
       0.8f, 0.95f, 40},
      {"overrides beat defaults", PackageGenerationDefaults{40, 0.8f, 0.95f, true}, {5, 0.3f, 0.5f, true}, true, 0.3f,
       0.5f, 5},
      {"defaults without do_sample leave greedy", PackageGenerationDefaults{40, 0.8f, std::nullopt, std::nullopt},
       {}, true, 0.8f, 1.0f, 40},
  };
  for (const auto& c : cases) {
    // Fresh options start greedy with temperature 1, top_p 1 and top_k 0, as the first row shows.
    GenerateOptions o;
    apply_generation_overrides(o, c.defaults, c.overrides);
    EXPECT_EQ(o.greedy, c.greedy) << c.what;
    EXPECT_EQ(o.temperature, c.temperature) << c.what;
    EXPECT_EQ(o.top_p, c.top_p) << c.what;
    EXPECT_EQ(o.top_k, c.top_k) << c.what;
  }
}

// A baseline that passes validation; each rule row edits one or two of its fields.
GenerateOptions valid() {
  GenerateOptions o;
  o.max_new_tokens = 16;
  return o;
}

// The rows follow the validator's check order: where a row breaks two rules, the earlier rule's
// message is expected. So max_new_tokens 0 is reported before a NaN temperature, and an infinite
// temperature before top_p -1. The bounds differ by field. -0.0 passes as non-negative. top_p has
// no upper bound, so 3 passes. min_p, top_a and typical_p must lie in [0, 1]. repetition_penalty
// must exceed zero. Frequency and presence penalties may be negative but not infinite or NaN.
TEST(ValidateGenerationParams, RuleTableInOrder) {
  using Edit = std::function<void(GenerateOptions&)>;
  // The aggregate orders used below are DrySettings {breakers, allowed_length, multiplier, base},
  // MirostatSettings {tau, eta, version}, XtcSettings {probability, threshold} and
  // PromptLookupConfig {ngram, max_tokens}. Within each, the rows show which field is checked
  // first. Tau 0 is reported before eta -1, probability 1.5 before threshold 2, and DRY multiplier
  // -1 before base 0.5.
  struct Case {
    const char* what;
    // Generic lambdas taking auto& are stored as functions of GenerateOptions&, so each edit reads
    // as plain assignments.
    Edit edit;
    const char* message;  // nullptr: passes
  } cases[] = {
      {"defaults pass", [](auto&) {}, nullptr},
      {"max_new_tokens 0 wins over a NaN temperature", [](auto& o) { o.max_new_tokens = 0; o.temperature = kNaN; },
       "max_new_tokens must be greater than zero"},
      {"negative temperature", [](auto& o) { o.temperature = -0.1f; }, "temperature must be finite and non-negative"},
      {"-0 temperature passes", [](auto& o) { o.temperature = -0.0f; }, nullptr},
      {"infinite temperature before bad top_p", [](auto& o) { o.temperature = kInf; o.top_p = -1.0f; },
       "temperature must be finite and non-negative"},
      {"NaN top_p", [](auto& o) { o.top_p = kNaN; }, "top_p must be finite and non-negative"},
      {"top_p above 1 passes", [](auto& o) { o.top_p = 3.0f; }, nullptr},
      {"min_p above 1", [](auto& o) { o.min_p = 1.5f; }, "min_p must be finite and between 0 and 1"},
      {"top_a negative", [](auto& o) { o.top_a = -0.5f; }, "top_a must be finite and between 0 and 1"},
      {"typical_p above 1", [](auto& o) { o.typical_p = 1.01f; }, "typical_p must be finite and between 0 and 1"},
      {"repetition 0", [](auto& o) { o.repetition_penalty = 0.0f; },
       "repetition_penalty must be finite and greater than zero"},
      {"frequency infinite", [](auto& o) { o.frequency_penalty = -kInf; }, "frequency_penalty must be finite"},
      {"presence NaN", [](auto& o) { o.presence_penalty = kNaN; }, "presence_penalty must be finite"},
      {"negative frequency passes", [](auto& o) { o.frequency_penalty = -2.0f; }, nullptr},
      {"dry multiplier 0 passes", [](auto& o) { o.dry = DrySettings{{}, 2, 0.0f, 1.75f}; }, nullptr},
      {"dry negative multiplier", [](auto& o) { o.dry = DrySettings{{}, 2, -1.0f, 0.5f}; },
       "dry multiplier must be finite and non-negative"},
      {"dry base 0.99", [](auto& o) { o.dry = DrySettings{{}, 2, 0.8f, 0.99f}; }, "dry base must be finite and at least 1"},
      {"dry allowed_length 0", [](auto& o) { o.dry = DrySettings{{}, 0, 0.8f, 1.75f}; },
       "dry allowed_length must be greater than zero"},
      {"mirostat tau 0", [](auto& o) { o.mirostat = MirostatSettings{0.0f, -1.0f, MirostatVersion::V1}; },
       "mirostat tau must be finite and greater than zero"},
      {"mirostat eta NaN", [](auto& o) { o.mirostat = MirostatSettings{5.0f, kNaN, MirostatVersion::V2}; },
       "mirostat eta must be finite and greater than zero"},
      {"xtc probability 1 threshold 0 passes", [](auto& o) { o.xtc = XtcSettings{1.0f, 0.0f}; }, nullptr},
      {"xtc probability above 1", [](auto& o) { o.xtc = XtcSettings{1.5f, 2.0f}; },
       "xtc probability must be finite and between 0 and 1"},
      {"xtc threshold above 1", [](auto& o) { o.xtc = XtcSettings{0.5f, 2.0f}; },
       "xtc threshold must be finite and between 0 and 1"},
      {"max_context 0", [](auto& o) { o.max_context = 0; }, "max_context must be greater than zero when provided"},
      {"num_speculative_tokens 0 after max_context",
       [](auto& o) { o.num_speculative_tokens = 0; o.speculative = PromptLookupConfig{0, 0}; },
       "num_speculative_tokens must be greater than zero when provided"},
      {"prompt-lookup ngram 0", [](auto& o) { o.speculative = PromptLookupConfig{0, 0}; },
       "prompt-lookup ngram must be greater than zero"},
      {"prompt-lookup max_tokens 0", [](auto& o) { o.speculative = PromptLookupConfig{3, 0}; },
       "prompt-lookup max_tokens must be greater than zero"},
      {"MTP without head model", [](auto& o) { o.speculative = MtpSettings{}; }, "MTP head_model must not be empty"},
      {"MTP one weight missing",
       [](auto& o) { o.speculative = MtpSettings{"head.onnx", "hidden", "emb.bin", "", 10, 10, 1, false}; },
       "MTP embedding_weights and lm_head_weights must not be empty"},
      {"MTP sizes", [](auto& o) { o.speculative = MtpSettings{"head.onnx", "hidden", "e", "l", 10, 0, 1, false}; },
       "MTP vocab_size and hidden_size must be greater than zero"},
      {"MTP width", [](auto& o) { o.speculative = MtpSettings{"head.onnx", "hidden", "e", "l", 10, 10, 0, false}; },
       "MTP num_speculative_tokens must be greater than zero"},
      {"EAGLE-3 with two names whatever the sizes",
       [](auto& o) { o.speculative = Eagle3HeadConfig{"h.onnx", {"low", "mid"}, "e.bin", std::nullopt, 0, 0, 0, false}; },
       "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"},
      {"EAGLE-3 with an empty name",
       [](auto& o) { o.speculative = Eagle3HeadConfig{"h.onnx", {"low", "", "hi"}, "e.bin", std::nullopt, 9, 9, 1, false}; },
       "EAGLE-3 target_hidden_outputs must contain exactly three non-empty low/middle/high output names"},
      {"EAGLE-3 sizes",
       [](auto& o) { o.speculative = Eagle3HeadConfig{"h.onnx", {"a", "b", "c"}, "e.bin", std::nullopt, 9, 0, 0, false}; },
       "EAGLE-3 vocab_size and hidden_size must be greater than zero"},
      {"EAGLE-3 width",
       [](auto& o) { o.speculative = Eagle3HeadConfig{"h.onnx", {"a", "b", "c"}, "e.bin", std::nullopt, 9, 9, 0, false}; },
       "EAGLE-3 num_speculative_tokens must be greater than zero"},
      {"draft model passes", [](auto& o) { o.speculative = SpeculativeDraftModel{}; }, nullptr},
  };
  for (const auto& c : cases) {
    // speculative takes prompt-lookup, MTP, EAGLE-3 or draft-model settings. EAGLE-3's three
    // non-empty output names are checked before its sizes, so the two-name row with zero sizes
    // reports only the names. num_speculative_tokens 0 is reported ahead of an also-invalid
    // prompt-lookup config.
    GenerateOptions o = valid();
    c.edit(o);
    const auto result = validate_generation_params(o);
    // A null message means the options must pass. Otherwise the exact message and the
    // InvalidOptions kind are both checked.
    if (c.message == nullptr) {
      // error() is read only when result holds no value.
      EXPECT_TRUE(result.has_value()) << c.what << ": " << (result ? "" : result.error().message);
    } else {
      ASSERT_FALSE(result.has_value()) << c.what;
      EXPECT_EQ(result.error().message, c.message) << c.what;
      EXPECT_EQ(result.error().kind, DecodeError::Kind::InvalidOptions);
    }
  }
}

// The fallback id is appended only when it is set and not already listed, and the listed order is
// kept. 7 is already present, 9 goes after it, and a reset fallback adds nothing.
TEST(GrammarEosTokenIds, AppendsAFallbackNotAlreadyListed) {
  GenerateOptions o;
  o.eos_token_ids = {2, 7};
  o.fallback_eos_token_id = 7;
  EXPECT_EQ(grammar_eos_token_ids(o), (std::vector<TokenId>{2, 7}));
  o.fallback_eos_token_id = 9;
  EXPECT_EQ(grammar_eos_token_ids(o), (std::vector<TokenId>{2, 7, 9}));
  o.fallback_eos_token_id.reset();
  EXPECT_EQ(grammar_eos_token_ids(o), (std::vector<TokenId>{2, 7}));
}

}  // namespace
}  // namespace vantro::engine::decode
