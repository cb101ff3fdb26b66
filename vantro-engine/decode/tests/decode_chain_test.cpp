/*
 * Tests how GenerateOptions become a processor chain, and how that chain drives path choice, token
 * draws, grammar masking and finish decisions. Fake token sources and scripted constraints stand
 * in for a tokenizer and a grammar engine. A small decode loop over generated logits rows checks
 * determinism by seed. Most tests are tables: one case per edit of the options, with its expected
 * result.
 */
#include <gtest/gtest.h>

#include "decode_rows.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "vantro/engine/decode/chain.hpp"
#include "vantro/engine/decode/sampling.hpp"

namespace vantro::engine::decode {
namespace {

using namespace testing_rows;

// A tiny vocabulary: id -> text; ids listed in `broken` fail to decode.
class FakeTokens final : public TokenTextSource {
 public:
  // Ids listed in broken decode to nullopt. Any other id past the table throws from at().
  explicit FakeTokens(std::vector<std::string> texts, std::vector<TokenId> broken = {})
      : texts_(std::move(texts)), broken_(std::move(broken)) {}
  std::size_t vocab_size() const override { return texts_.size(); }
  std::optional<std::string> decode_token(TokenId id) const override {
    if (std::find(broken_.begin(), broken_.end(), id) != broken_.end()) return std::nullopt;
    return texts_.at(id);
  }

 private:
  std::vector<std::string> texts_;
  std::vector<TokenId> broken_;
};

// Only the pointer is stored, so the token source must outlive every use of the returned inputs.
ChainInputs with_tokens(const TokenTextSource& tokens) {
  ChainInputs inputs;
  inputs.tokens = &tokens;
  return inputs;
}

// Names come back in chain order, so a comparison checks both membership and ordering.
std::vector<std::string> names(const ProcessorList& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.emplace_back(p->name());
  return out;
}

// Greedy is off and a seed is set so that chains needing randomness can be built without an
// entropy source.
GenerateOptions sampling_options() {
  GenerateOptions o;
  o.max_new_tokens = 8;
  o.greedy = false;
  o.seed = 1;
  return o;
}

// Each case starts from sampling_options, applies its edit, and expects the exact processor names
// in order.
TEST(ProcessorChain, CompositionTable) {
  const FakeTokens tokens({"a", "b"});
  using Edit = std::function<void(GenerateOptions&)>;
  struct Case {
    const char* what;
    Edit edit;
    std::vector<std::string> expected;
  } cases[] = {
      {"greedy with neutral values: empty", [](auto& o) { o.greedy = true; }, {}},
      {"top_k 40, top_p 1: top_k", [](auto& o) { o.top_k = 40; }, {"top_k"}},
      {"top_k 40, top_p 0.9: top_k_top_p", [](auto& o) { o.top_k = 40; o.top_p = 0.9f; }, {"top_k_top_p"}},
      {"top_k 0, top_p 0.9: top_p", [](auto& o) { o.top_p = 0.9f; }, {"top_p"}},
      {"dry with multiplier 0 adds nothing", [](auto& o) { o.dry = DrySettings{{}, 2, 0.0f, 1.75f}; }, {}},
      {"xtc with probability 0 adds nothing", [](auto& o) { o.xtc = XtcSettings{0.0f, 0.1f}; }, {}},
      {"greedy keeps only rows 1 to 6",
       [](auto& o) {
         // With greedy on, the sampling-only settings below are dropped; only the penalty and the
         // stop entry stay in the chain.
         o.greedy = true;
         o.repetition_penalty = 1.1f;
         o.stop = {StopSequence::text("x")};
         o.top_k = 5;
         o.temperature = 0.5f;
         o.mirostat = MirostatSettings{5.0f, 0.1f, MirostatVersion::V2};
       },
       {"repetition_penalty", "stop_sequence"}},
      {"temperature 0 is greedy even with greedy false", [](auto& o) { o.temperature = 0.0f; o.top_k = 3; }, {}},
      {"every processor in order",
       [](auto& o) {
         // Setting every option at once fixes the order: penalties, dry, stops, the constraint,
         // temperature, the truncation filters, then mirostat and xtc. top_k and top_p merge into
         // a single processor.
         o.repetition_penalty = 1.1f;
         o.frequency_penalty = 0.2f;
         o.presence_penalty = 0.3f;
         o.dry = DrySettings{{}, 2, 0.8f, 1.75f};
         o.stop = {StopSequence::text("x")};
         // A Json constraint with an empty grammar string still builds json_constraint from the
         // FakeTokens vocabulary.
         o.constraint = GenerateConstraint{GenerateConstraint::Kind::Json, ""};
         o.temperature = 0.7f;
         o.top_k = 10;
         o.top_p = 0.9f;
         o.min_p = 0.05f;
         o.top_a = 0.1f;
         o.typical_p = 0.95f;
         o.mirostat = MirostatSettings{5.0f, 0.1f, MirostatVersion::V1};
         o.xtc = XtcSettings{0.5f, 0.1f};
       },
       {"repetition_penalty", "frequency_penalty", "presence_penalty", "dry", "stop_sequence", "json_constraint",
        "temperature", "top_k_top_p", "min_p", "top_a", "typical_p", "mirostat_v1", "xtc"}},
  };
  // Fresh options for every case, so one edit never leaks into the next.
  for (const auto& c : cases) {
    GenerateOptions o = sampling_options();
    c.edit(o);
    auto list = build_logits_processors(o, with_tokens(tokens));
    ASSERT_TRUE(list) << c.what << ": " << list.error().message;
    EXPECT_EQ(names(*list), c.expected) << c.what;
  }
}

TEST(ProcessorChain, ConstraintSetupFailures) {
  GenerateOptions o = sampling_options();
  o.constraint = GenerateConstraint{GenerateConstraint::Kind::Json, ""};
  // A constraint cannot be built without a token source, and the error text is matched exactly.
  auto no_tokens = build_logits_processors(o);
  ASSERT_FALSE(no_tokens);
  EXPECT_EQ(no_tokens.error().message, "constrained decoding requires a tokenizer");

  const FakeTokens tokens({"a"});
  // A Regex constraint with no constraint_factory fails as ConstraintSetup, with a message that
  // mentions regex.
  o.constraint = GenerateConstraint{GenerateConstraint::Kind::Regex, "a+"};
  auto no_engine = build_logits_processors(o, with_tokens(tokens));
  ASSERT_FALSE(no_engine);
  EXPECT_EQ(no_engine.error().kind, DecodeError::Kind::ConstraintSetup);
  EXPECT_NE(no_engine.error().message.find("regex"), std::string::npos);

  ChainInputs failing = with_tokens(tokens);
  // The factory receives the grammar kind and text unchanged, plus one decoded entry per
  // vocabulary id. Its own error is passed through unchanged.
  failing.constraint_factory = [](GrammarKind kind, std::string_view grammar, const DecodedTokens& decoded,
                                  std::optional<TokenId>) -> std::expected<std::unique_ptr<TokenConstraint>, DecodeError> {
    EXPECT_EQ(kind, GrammarKind::Regex);
    EXPECT_EQ(grammar, "a+");
    EXPECT_EQ(decoded.size(), 1u);
    return std::unexpected(DecodeError{DecodeError::Kind::ConstraintSetup, "bad grammar"});
  };
  auto factory_error = build_logits_processors(o, failing);
  ASSERT_FALSE(factory_error);
  EXPECT_EQ(factory_error.error().message, "bad grammar");
}

// Exceptions from the factory are caught while the chain is built. bad_alloc becomes OutOfMemory,
// a standard exception becomes Internal with its what() text, and anything else becomes Internal
// with "unknown exception".
TEST(ProcessorChain, ExceptionsFromAConstraintFactoryBecomeErrors) {
  const FakeTokens tokens({"a"});
  GenerateOptions o = sampling_options();
  o.constraint = GenerateConstraint{GenerateConstraint::Kind::Lark, "start: \"a\""};
  struct Case {
    const char* what;
    std::function<void()> raise;
    DecodeError::Kind kind;
    const char* message;
  };
  const Case cases[] = {
      {"allocation", [] { throw std::bad_alloc(); }, DecodeError::Kind::OutOfMemory,
       "out of memory while building the logits-processor chain"},
      {"other exception", [] { throw std::runtime_error("grammar engine crashed"); }, DecodeError::Kind::Internal,
       "internal error while building the logits-processor chain: grammar engine crashed"},
      {"non-standard exception", [] { throw 7; }, DecodeError::Kind::Internal,
       "internal error while building the logits-processor chain: unknown exception"},
  };
  for (const auto& c : cases) {
    ChainInputs inputs = with_tokens(tokens);
    // Captures c by reference, which holds only because the lambda is used within this iteration.
    inputs.constraint_factory = [&](GrammarKind, std::string_view, const DecodedTokens&, std::optional<TokenId>)
        -> std::expected<std::unique_ptr<TokenConstraint>, DecodeError> {
      c.raise();
      // Never reached, since raise always throws; it only satisfies the return type.
      return nullptr;
    };
    auto list = build_logits_processors(o, inputs);
    ASSERT_FALSE(list) << c.what;
    EXPECT_EQ(list.error().kind, c.kind) << c.what;
    EXPECT_EQ(list.error().message, c.message) << c.what;
  }
}

std::expected<void, std::string> failing_entropy(std::array<std::uint8_t, 32>&) {
  return std::unexpected(std::string("no entropy"));
}

TEST(ProcessorChain, UnseededXtcReportsEntropyFailure) {
  GenerateOptions o = sampling_options();
  // Without a seed, xtc needs entropy, so the failing source surfaces while the chain is built,
  // with the from_os_rng prefix.
  o.seed.reset();
  o.xtc = XtcSettings{0.5f, 0.1f};
  ChainInputs inputs;
  inputs.entropy = failing_entropy;
  auto list = build_logits_processors(o, inputs);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "from_os_rng failed: no entropy");
}

TEST(SamplingPathChoice, DeviceGreedyOnlyWithoutHostWork) {
  struct Case {
    const char* what;
    std::function<void(GenerateOptions&)> edit;
    bool argmax_capable;
    SamplingPath expected;
  } cases[] = {
      {"greedy, no processors, argmax-capable", [](auto&) {}, true, SamplingPath::DeviceGreedy},
      {"repetition penalty forces host", [](auto& o) { o.repetition_penalty = 1.2f; }, true, SamplingPath::HostLogits},
      {"stop sequences keep the device path", [](auto& o) { o.stop = {StopSequence::text("x")}; }, true,
       SamplingPath::DeviceGreedy},
      {"temperature 0 with greedy unset counts as greedy", [](auto& o) { o.greedy = false; o.temperature = 0.0f; },
       true, SamplingPath::DeviceGreedy},
      {"generic graph step", [](auto&) {}, false, SamplingPath::HostLogits},
      {"log-probabilities force host", [](auto& o) { o.logprobs = 3; }, true, SamplingPath::HostLogits},
      {"sampling forces host", [](auto& o) { o.greedy = false; }, true, SamplingPath::HostLogits},
  };
  // Default options are greedy, so the first case reaches DeviceGreedy with no edit at all.
  for (const auto& c : cases) {
    GenerateOptions o;
    o.max_new_tokens = 4;
    c.edit(o);
    // Built without a token source, which is enough here because no case sets a constraint.
    auto list = build_logits_processors(o);
    ASSERT_TRUE(list);
    EXPECT_EQ(select_sampling_path(*list, o, c.argmax_capable), c.expected) << c.what;
  }
}

// A small decode loop over fixed logits rows: what sample_token picks, step by step.
std::vector<TokenId> run_loop(const GenerateOptions& o, SamplingRng& rng, int steps, std::size_t vocab = 50) {
  auto list = build_logits_processors(o);
  EXPECT_TRUE(list);
  // History starts with two prompt ids, so the penalties have something to act on from step 0.
  std::vector<TokenId> history = {3, 4};
  std::vector<TokenId> generated;
  for (int step = 0; step < steps; ++step) {
    std::vector<float> row(vocab);
    // Logits are 3*sin(0.37*i*(step+3)), which lie in [-3,3] and change with every step, so the
    // loop does not repeat one row.
    for (std::size_t i = 0; i < vocab; ++i) row[i] = std::sin(0.37f * float(i * (step + 3))) * 3.0f;
    auto token = sample_token(row, {history, generated, "", static_cast<std::uint64_t>(step)}, o, *list, rng);
    EXPECT_TRUE(token);
    history.push_back(*token);
    generated.push_back(*token);
  }
  return generated;
}

TEST(SampleToken, SameSeedSameTokensThroughTheWholeChain) {
  GenerateOptions o = sampling_options();
  o.seed = 1234;
  o.temperature = 0.8f;
  o.top_k = 20;
  o.top_p = 0.9f;
  o.min_p = 0.01f;
  o.repetition_penalty = 1.3f;
  o.frequency_penalty = 0.1f;
  o.mirostat = MirostatSettings{6.0f, 0.1f, MirostatVersion::V2};
  o.xtc = XtcSettings{0.3f, 0.05f};
  // a and b are drawn only by sample_token, once per token, as the counts below confirm.
  SamplingRng a = seed_rng_from_u64(*o.seed);
  SamplingRng b = seed_rng_from_u64(*o.seed);
  const auto first = run_loop(o, a, 40);
  EXPECT_EQ(first, run_loop(o, b, 40));
  EXPECT_EQ(a.counter, 4u);  // 40 variates: one per token, from the first refill
  EXPECT_EQ(a.index, 40u);
  SamplingRng c = seed_rng_from_u64(99);
  // A different seed must change at least one of the 40 tokens.
  EXPECT_NE(first, run_loop(o, c, 40));
}

// Default options are greedy, so the rng is never touched and different seeds give the same
// tokens.
TEST(SampleToken, GreedyDrawsNoVariate) {
  GenerateOptions o;
  o.max_new_tokens = 8;
  o.repetition_penalty = 1.5f;
  SamplingRng a = seed_rng_from_u64(1);
  SamplingRng b = seed_rng_from_u64(2);
  EXPECT_EQ(run_loop(o, a, 10), run_loop(o, b, 10));
  EXPECT_EQ(a.index, 64u);  // never drawn from
}

TEST(SampleToken, TemperatureZeroForcesTheArgmax) {
  GenerateOptions o = sampling_options();
  o.temperature = 0.0f;  // greedy stays false: the request is still greedy
  o.top_k = 2;
  auto list = build_logits_processors(o);
  ASSERT_TRUE(list);
  SamplingRng rng = seed_rng_from_u64(5);
  // 3.0 and 2.9 are the top two logits; the argmax picks id 2. Index 64 shows no variate was drawn
  // even though greedy is false.
  std::vector<float> row = {0.0f, 1.0f, 3.0f, 2.9f};
  auto token = sample_token(row, {}, o, *list, rng);
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, 2u);
  EXPECT_EQ(rng.index, 64u);
}

// --- constraint mask ---------------------------------------------------------------------------

class ScriptedConstraint final : public TokenConstraint {
 public:
  // AllowOdd admits odd ids, AllowNone admits nothing, and Fail returns a matcher error.
  enum class Mode { AllowOdd, Fail, AllowNone };
  explicit ScriptedConstraint(Mode mode) : mode_(mode) {}
  std::expected<std::vector<bool>, ProcessorFailure> allowed_tokens(const SamplingContext&,
                                                                     std::span<const Candidate> candidates) override {
    // Records the offered candidates so the test can inspect their text and is_eos after ownership
    // has moved.
    seen_.assign(candidates.begin(), candidates.end());
    if (mode_ == Mode::Fail) return std::unexpected(ProcessorFailure{"matcher lock poisoned"});
    std::vector<bool> out;
    for (const auto& c : candidates) out.push_back(mode_ == Mode::AllowOdd && c.token_id % 2 == 1);
    // The answer vector is one short, so GrammarMask must treat the last candidate as refused.
    out.resize(out.size() > 0 ? out.size() - 1 : 0);  // no answer for the last candidate
    return out;
  }
  std::string_view name() const override { return "regex_constraint"; }
  std::vector<Candidate> seen_;

 private:
  Mode mode_;
};

TEST(GrammarMaskProcessor, MasksUnansweredAndRefusedTokensAndPassesCandidates) {
  auto decoded = std::make_shared<const DecodedTokens>(DecodedTokens{"a", std::nullopt, "c"});
  auto owned = std::make_unique<ScriptedConstraint>(ScriptedConstraint::Mode::AllowOdd);
  auto* constraint = owned.get();
  // GrammarMask takes ownership; the raw pointer is kept only to read seen_ afterwards.
  GrammarMask mask(decoded, {2}, std::move(owned));
  EXPECT_EQ(mask.name(), "regex_constraint");
  std::vector<float> row = {1, 1, 1, 1, 1, 1};
  ASSERT_TRUE(mask.apply(row, {}));
  // Odd ids 1 and 3 stay. Id 5 is odd but got no answer, so it is masked along with every even id.
  EXPECT_EQ(row, (std::vector<float>{-kInf, 1, -kInf, 1, -kInf, -kInf}));
  ASSERT_EQ(constraint->seen_.size(), 6u);
  EXPECT_EQ(constraint->seen_[0].text, "a");
  // Both undecodable ids and ids past the decoded table reach the constraint as empty text.
  EXPECT_EQ(constraint->seen_[1].text, "");  // failed decoding
  EXPECT_EQ(constraint->seen_[4].text, "");  // beyond the table
  // is_eos comes from the eos list {2} given to the mask.
  EXPECT_TRUE(constraint->seen_[2].is_eos);
  EXPECT_FALSE(constraint->seen_[3].is_eos);
}

// A matcher error or a row with nothing allowed must fail with ConstraintMask and name the
// constraint; otherwise an all -inf row would argmax to id 0.
TEST(GrammarMaskProcessor, FailureOrNothingAllowedEndsTheRequestInsteadOfEmittingToken0) {
  for (auto mode : {ScriptedConstraint::Mode::Fail, ScriptedConstraint::Mode::AllowNone}) {
    ProcessorList list;
    list.push_back(std::make_unique<GrammarMask>(std::make_shared<const DecodedTokens>(), std::vector<TokenId>{},
                                                 std::make_unique<ScriptedConstraint>(mode)));
    GenerateOptions o;
    o.max_new_tokens = 4;
    SamplingRng rng = seed_rng_from_u64(0);
    std::vector<float> row = {5, 1, 1};
    auto token = sample_token(row, {}, o, list, rng);
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().kind, DecodeError::Kind::ConstraintMask);
    EXPECT_NE(token.error().message.find("regex_constraint"), std::string::npos) << token.error().message;
  }
}

TEST(GrammarMaskProcessor, JsonConstrainedDecodingProducesAValue) {
  // Id 0 is the eos text, id 7 is not valid JSON, and id 8 cannot be decoded.
  const FakeTokens tokens({"<eos>", "{", "}", "\"k\"", ":", "1", ",", "x", "", "]"}, {8});
  GenerateOptions o = sampling_options();
  o.constraint = GenerateConstraint{GenerateConstraint::Kind::Json, ""};
  o.eos_token_ids = {0};
  auto list = build_logits_processors(o, with_tokens(tokens));
  ASSERT_TRUE(list);
  SamplingRng rng = seed_rng_from_u64(3);
  std::vector<TokenId> generated;
  std::string text;
  for (int step = 0; step < 40; ++step) {
    std::vector<float> row(tokens.vocab_size(), 0.0f);
    // The constraint must overrule a strong model preference for an invalid token.
    row[7] = 10.0f;  // the model prefers an invalid token
    auto token = sample_token(row, {generated, generated, text, 0}, o, *list, rng);
    ASSERT_TRUE(token) << token.error().message;
    generated.push_back(*token);
    if (*token == 0) break;
    text += *tokens.decode_token(*token);
    // After every emitted token, the text must still be a valid JSON prefix.
    ASSERT_TRUE(scan_json_prefix(text)) << text;
  }
  // If 40 steps pass without eos, the value may be unfinished, so completeness is required only
  // after an eos.
  if (generated.back() == 0) {
    EXPECT_TRUE(is_complete_json_value(text)) << text;
  }
}

// --- finish decisions --------------------------------------------------------------------------

TEST(FinishDecision, EosBeatsStopAndStopsSplitAcrossTokens) {
  GenerateOptions o;
  o.max_new_tokens = 8;
  // Stop entry 0 is the text END; entry 1 is the token pair 5, 6.
  o.eos_token_ids = {2};
  o.stop = {StopSequence::text("END"), StopSequence::tokens({5, 6})};
  auto list = build_logits_processors(o);
  ASSERT_TRUE(list);
  const std::vector<TokenId> none;
  struct Case {
    const char* what;
    std::vector<TokenId> generated;
    std::string text;
    TokenId token;
    std::size_t added;  // bytes of `text` the token added
    std::optional<FinishReason> expected;
  } cases[] = {
      {"stop text split over two tokens: first half", {9}, "xE", 9, 2, std::nullopt},
      {"stop text split over two tokens: completed", {9, 10}, "xEND", 10, 2, FinishReason{FinishReason::Kind::StopSequence, 0}},
      {"end-of-sequence beats a matching stop", {9, 2}, "END", 2, 0, FinishReason{FinishReason::Kind::EosToken}},
      {"token stop entry", {5, 6}, "ab", 6, 1, FinishReason{FinishReason::Kind::StopSequence, 1}},
  };
  for (const auto& c : cases) {
    // Per the Case field, the fifth context value is how many bytes of text the token added. It
    // lets a text stop that spans two tokens fire only once completed.
    EXPECT_EQ(check_token_finish(o, *list, c.token, {c.generated, c.generated, c.text, 0, c.added}), c.expected)
        << c.what;
  }
  // With stop_on_eos off, id 2 is no finish, and the empty text matches no stop.
  o.stop_on_eos = false;
  EXPECT_EQ(check_token_finish(o, *list, 2, {none, none, "", 0}), std::nullopt);
  // The fallback id 7 ends generation even though it is not in eos_token_ids.
  o.fallback_eos_token_id = 7;
  o.stop_on_eos = true;
  EXPECT_EQ(check_token_finish(o, *list, 7, {none, none, "", 0}), FinishReason{FinishReason::Kind::EosToken});
}

TEST(FinishDecision, PlainJsonConstraintDefersStopsUntilTheValueIsComplete) {
  const FakeTokens tokens({"a"});
  GenerateOptions o;
  o.max_new_tokens = 8;
  // A double quote as the stop appears inside almost any JSON value, so deferral is needed.
  o.stop = {StopSequence::text("\"")};
  o.constraint = GenerateConstraint{GenerateConstraint::Kind::Json, ""};
  auto list = build_logits_processors(o, with_tokens(tokens));
  ASSERT_TRUE(list);
  const std::vector<TokenId> g = {1};
  // The stop appears, but the object is still open, so there is no finish.
  EXPECT_EQ(check_token_finish(o, *list, 1, {g, g, "{\"a\"", 0, 1}), std::nullopt);
  // A complete object followed by a stray quote is not one complete value, so the stop stays
  // deferred.
  EXPECT_EQ(check_token_finish(o, *list, 1, {g, g, "{\"a\":\"b\"}\"", 0, 1}), std::nullopt);
  // A complete string value lets the stop fire, with index 0.
  EXPECT_EQ(check_token_finish(o, *list, 1, {g, g, "\"b\"", 0, 1}), (FinishReason{FinishReason::Kind::StopSequence, 0}));
}

TEST(FinishDecision, JsonCompletenessAtTheEnd) {
  GenerateOptions o;
  o.constraint = GenerateConstraint{GenerateConstraint::Kind::Json, ""};
  const auto open = check_json_constraint_complete(o, "[1,", FinishReason::Kind::MaxTokens);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message,
            "JSON constrained decoding stopped before a complete JSON value; increase max_new_tokens or max_context");
  // Length counts as a limit finish, just like MaxTokens.
  EXPECT_FALSE(check_json_constraint_complete(o, "{", FinishReason::Kind::Length));
  // An EosToken finish skips the check even for open text.
  EXPECT_TRUE(check_json_constraint_complete(o, "[1,", FinishReason::Kind::EosToken));
  EXPECT_TRUE(check_json_constraint_complete(o, "[1]", FinishReason::Kind::MaxTokens));
  // Without a finish to judge, an open value always fails, with the same text.
  const auto unfinished = check_json_value_complete(o, "[1,");
  ASSERT_FALSE(unfinished);
  EXPECT_EQ(unfinished.error().message, open.error().message);
  EXPECT_TRUE(check_json_value_complete(o, "[1]"));
  // Under a Regex constraint, neither check rejects open JSON text.
  o.constraint = GenerateConstraint{GenerateConstraint::Kind::Regex, "x"};
  EXPECT_TRUE(check_json_constraint_complete(o, "[1,", FinishReason::Kind::MaxTokens));
  EXPECT_TRUE(check_json_value_complete(o, "[1,"));
}

}  // namespace
}  // namespace vantro::engine::decode
