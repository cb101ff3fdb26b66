// DFlash generation over the toy target and proposers of tests/fixtures/dflash_models.py: greedy
// DFlash gives exactly the target's own greedy decoding whatever the proposer proposes, sampling
// keeps the target's distribution, and the session state is committed once, at the end.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>

#include "dflash_toy.hpp"
#include "engine/errors/component_errors.hpp"
#include "engine/errors/session_errors.hpp"
#include "pipeline/speculative/dflash_generation.hpp"
#include "pipeline/speculative/probability_rows.hpp"
#include "pipeline/turns/staged_tool_protocol.hpp"
#include "vantro/runtime_config/runtime_config.hpp"
#include "test_files.hpp"
#include "vantro/document/json.hpp"

namespace vantro::engine::speculative {
namespace {

namespace md = metadata;
using workflow::PromptTokenIds;
using workflow::WorkflowRequest;
using namespace speculative::dflash_test;

// This runs during static initialisation, before any test body. The final 0 makes setenv keep a
// value already in the environment, so a caller's runtime directory overrides the build default.
const bool kRuntimeDir = [] {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

// Builds non-greedy options. A temperature of 0 still makes the request greedy, and a missing seed
// makes it draw entropy.
GenerateOptions sampling_options(std::uint64_t max_new_tokens, std::optional<std::uint64_t> seed, float temperature) {
  GenerateOptions o;
  o.max_new_tokens = max_new_tokens;
  o.greedy = false;
  o.temperature = temperature;
  o.seed = seed;
  return o;
}

// Plain greedy ids of the target after each of kPrompts, as the fixture script computed them with
// ONNX Runtime's Python API.
std::vector<std::vector<TokenId>> python_greedy() {
  const auto path = std::filesystem::path(VANTRO_FIXTURES_DIR) / "dflash" / "expected.json";
  // Expected rows are matched to kPrompts by index, so a fixture built for other prompts is
  // refused before any comparison.
  if (test_files::id_lists(path, "prompts") != kPrompts) throw std::runtime_error("dflash/expected.json holds other prompts");
  return test_files::id_lists(path, "greedy");
}

std::vector<TokenId> first(const std::vector<TokenId>& ids, std::size_t n) {
  // Throws instead of returning fewer ids, so a short fixture cannot make a comparison pass
  // vacuously.
  if (n > ids.size()) throw std::runtime_error("dflash/expected.json holds too few ids");
  return {ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The C++ loop the other tests use agrees with the Python one.
TEST(DFlashGeneration, PlainTargetLoopMatchesOnnxRuntimePython) {
  const PlainTarget plain;
  const auto expected = python_greedy();
  // Checks the C++ reference loop itself, so later tests can use PlainTarget as ground truth for
  // other prompts and lengths.
  for (std::size_t p = 0; p < kPrompts.size(); ++p) {
    EXPECT_EQ(plain.greedy(kPrompts[p], expected[p].size()), expected[p]) << p;
  }
}

TEST(DFlashGeneration, GreedyGivesExactlyThePlainTargetTokens) {
  const auto expected = python_greedy();
  // Per full cycle, committed equals accepted plus two: the anchor, plus either the bonus or the
  // correction. That gives exact 4 + 2 = 6, reject-third 2 + 2 = 4, and reject-first 0 + 2 = 2.
  const struct {
    const char* proposer;
    std::uint64_t accepted;   // accepted proposals per full cycle
    std::uint64_t committed;  // tokens committed per full cycle
  } cases[] = {
      {"exact", 4, 6},         // full acceptance: anchor, 4 proposals, bonus
      {"reject-first", 0, 2},  // first rejection: anchor and the correction
      {"reject-third", 2, 4},
  };
  // With 14 tokens, exact commits 6 + 6 and then 2 in a cut final cycle, reject-third commits 4 +
  // 4 + 4 + 2, and reject-first runs seven cycles of 2. Either way, the final cycle is skipped in
  // the per-cycle checks.
  constexpr std::uint64_t kBudget = 14;
  for (const auto& c : cases) {
    // One fixture, with its weight cache, serves every prompt of a proposer, so weight reads
    // accumulate across prompts.
    Fixture f(c.proposer);
    for (std::size_t p = 0; p < kPrompts.size(); ++p) {
      SCOPED_TRACE(fmt::format("{} prompt {}", c.proposer, p));
      // Each prompt gets its own session, so every commit starts from an empty baseline and ends
      // at version 1.
      const auto session = fmt::format("s{}", p);
      const auto r = f.generate(kPrompts[p], greedy_options(kBudget), session);
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->token_ids, first(expected[p], kBudget));
      EXPECT_EQ(r->finish_reason, FinishReason{FinishReason::Kind::MaxTokens});
      ASSERT_FALSE(f.state.last_trace.empty());
      std::uint64_t total = 0;
      for (std::size_t i = 0; i < f.state.last_trace.size(); ++i) {
        const auto& cycle = f.state.last_trace[i];
        total += cycle.committed.size();
        if (i + 1 == f.state.last_trace.size()) break;  // the last cycle may be cut by the budget
        EXPECT_EQ(cycle.accepted, c.accepted) << i;
        EXPECT_EQ(cycle.committed.size(), c.committed) << i;
        EXPECT_EQ(cycle.conditioning_sources.size(), 1u);
        EXPECT_EQ(cycle.conditioning_sources[0].label, "target::hidden");
      }
      EXPECT_EQ(total, kBudget);
      // The committed state holds exactly the prompt and the generated tokens after the pad.
      const auto stored = (*f.pipeline->state.stores.write().value()).state.find({session, "past_tokens"});
      ASSERT_NE(stored, (*f.pipeline->state.stores.read().value()).state.end());
      std::vector<std::int64_t> want{0};
      want.insert(want.end(), kPrompts[p].begin(), kPrompts[p].end());
      want.insert(want.end(), r->token_ids.begin(), r->token_ids.end());
      EXPECT_EQ(ok(stored->second->to_vec_i64()), want);
      // Version 1 shows that the whole multi-cycle generation committed the session state exactly
      // once.
      EXPECT_EQ((*f.pipeline->state.session_versions.write().value())[session], 1u);
    }
    // Both shared weights were read once for all the requests.
    EXPECT_EQ(f.state.weights.model_reads, 2u);
  }
}

// Temperature 0 makes a request greedy even when its greedy flag is unset.
TEST(DFlashGeneration, TemperatureZeroIsGreedy) {
  const auto expected = python_greedy();
  constexpr std::uint64_t kBudget = 8;
  for (const char* proposer : {"exact", "reject-first"}) {
    Fixture f(proposer);
    for (std::size_t p = 0; p < kPrompts.size(); ++p) {
      SCOPED_TRACE(fmt::format("{} prompt {}", proposer, p));
      // Seed 1 is set, but temperature 0 makes the request greedy. Output must equal plain greedy
      // for both an accepting proposer and a proposer rejected at its first token.
      const auto r = f.generate(kPrompts[p], sampling_options(kBudget, 1, 0.0f), fmt::format("s{}", p));
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->token_ids, first(expected[p], kBudget));
    }
  }
}

// End-of-sequence and the budget cut a block wherever they fall: inside the accepted run, on the
// correction after a rejection, in a later cycle. The ids are the target's own greedy ones.
TEST(DFlashGeneration, EndOfSequenceAndBudgetCutTheBlock) {
  const auto& prompt = kPrompts[0];
  const auto want = first(python_greedy()[0], 8);
  // tokens is eos_at + 1 when an end-of-sequence id is set, otherwise the budget. reject-third
  // commits 4 in its first cycle, so eos at index 5 or a budget of 7 falls into a second cycle.
  // reject-first commits 2 per cycle, so a budget of 3 needs two cycles.
  const struct {
    const char* name;
    const char* proposer;
    std::uint64_t budget;
    std::optional<std::size_t> eos_at;  // index into the greedy ids of the end-of-sequence id
    std::size_t tokens;
    std::size_t cycles;
    FinishReason::Kind finish;
    bool rejects;  // the trace shows a rejected proposal
  } cases[] = {
      {"eos inside the accepted run", "exact", 10, 2, 3, 1, FinishReason::Kind::EosToken, false},
      {"eos as the anchor", "exact", 10, 0, 1, 1, FinishReason::Kind::EosToken, false},
      {"one token of budget", "exact", 1, std::nullopt, 1, 1, FinishReason::Kind::MaxTokens, false},
      {"budget inside the block", "exact", 3, std::nullopt, 3, 1, FinishReason::Kind::MaxTokens, false},
      {"eos inside the accepted run before a rejection", "reject-third", 10, 2, 3, 1, FinishReason::Kind::EosToken, false},
      {"eos on the correction", "reject-third", 10, 3, 4, 1, FinishReason::Kind::EosToken, true},
      {"eos in the second cycle", "reject-third", 10, 5, 6, 2, FinishReason::Kind::EosToken, true},
      {"budget inside a rejected block", "reject-third", 3, std::nullopt, 3, 1, FinishReason::Kind::MaxTokens, true},
      {"budget inside the second rejected block", "reject-third", 7, std::nullopt, 7, 2, FinishReason::Kind::MaxTokens, true},
      {"eos on the correction of a first rejection", "reject-first", 10, 1, 2, 1, FinishReason::Kind::EosToken, true},
      {"budget inside the second cycle of first rejections", "reject-first", 3, std::nullopt, 3, 2,
       FinishReason::Kind::MaxTokens, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} ({})", c.name, c.proposer));
    Fixture f(c.proposer);
    auto options = greedy_options(c.budget);
    if (c.eos_at) {
      const auto eos = want[*c.eos_at];
      // The chosen id must first appear at eos_at. An earlier occurrence would stop generation
      // sooner than the case expects.
      ASSERT_EQ(std::find(want.begin(), want.end(), eos) - want.begin(), static_cast<std::ptrdiff_t>(*c.eos_at))
          << "the end-of-sequence id occurs earlier in the greedy ids";
      options.eos_token_ids = {eos};
    }
    const auto r = f.generate(prompt, options);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->token_ids, std::vector<TokenId>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(c.tokens)));
    EXPECT_EQ(r->finish_reason.kind, c.finish);
    ASSERT_EQ(f.state.last_trace.size(), c.cycles);
    std::size_t committed = 0, proposed = 0, accepted = 0;
    for (const auto& cycle : f.state.last_trace) {
      committed += cycle.committed.size();
      proposed += cycle.proposed.size();
      accepted += cycle.accepted;
    }
    EXPECT_EQ(committed, c.tokens);
    // Imperfect proposers are rejected within the request (where the run does not end first:
    // a proposal stops at an end-of-sequence id).
    if (c.rejects) {
      // rejects is false where the run ends before the rejected position. Only the other cases
      // require fewer accepted than proposed tokens.
      EXPECT_LT(accepted, proposed);
    }
    // A single token of budget proposes one token and commits no bonus.
    if (c.budget == 1) {
      EXPECT_EQ(f.state.last_trace[0].proposed.size(), 1u);
    }
  }
}

TEST(DFlashGeneration, SeededSamplingIsReproducibleAndUnseededDrawsEntropy) {
  Fixture f("reject-third");
  // Each seed runs twice with identical options, and equal ids show that the seed alone fixes the
  // sampled run.
  for (const std::uint64_t seed : {0u, 1u, 7u, 1234u}) {
    SCOPED_TRACE(seed);
    const auto a = ok(f.generate(kPrompts[2], sampling_options(12, seed, 0.7f)));
    const auto b = ok(f.generate(kPrompts[2], sampling_options(12, seed, 0.7f)));
    EXPECT_EQ(a.token_ids, b.token_ids);
    EXPECT_EQ(a.token_ids.size(), 12u);
    for (const auto t : a.token_ids) EXPECT_LT(t, kVocab);
  }
  // The callback has no captures, so it counts calls through a function-local static. It fills the
  // 32 bytes with the running count, giving each unseeded request different entropy.
  static int draws = 0;
  const decode::EntropySource counting = [](std::array<std::uint8_t, 32>& out) -> std::expected<void, std::string> {
    out.fill(static_cast<std::uint8_t>(++draws));
    return {};
  };
  ok(f.generate(kPrompts[2], sampling_options(4, 5, 0.7f), std::nullopt, std::nullopt, nullptr, counting));
  // A seeded request must not consult the entropy source at all.
  EXPECT_EQ(draws, 0);
  const auto first = ok(f.generate(kPrompts[2], sampling_options(12, std::nullopt, 0.7f), std::nullopt, std::nullopt,
                                   nullptr, counting));
  // An unseeded request draws entropy once however many cycles it runs, so four unseeded requests
  // make four draws.
  EXPECT_EQ(draws, 1);
  // A request without a seed is not the request with seed 0.
  std::vector<std::vector<TokenId>> unseeded{first.token_ids};
  for (int i = 0; i < 3; ++i)
    unseeded.push_back(ok(f.generate(kPrompts[2], sampling_options(12, std::nullopt, 0.7f), std::nullopt, std::nullopt,
                                     nullptr, counting))
                           .token_ids);
  EXPECT_EQ(draws, 4);
  const auto zero = ok(f.generate(kPrompts[2], sampling_options(12, 0, 0.7f))).token_ids;
  // At least one of the four unseeded runs must differ from the seed-0 run, so a missing seed is
  // not treated as 0.
  EXPECT_TRUE(std::any_of(unseeded.begin(), unseeded.end(), [&](const auto& ids) { return ids != zero; }));
}

// Over many seeds the second generated token (accepted proposal, correction or bonus of the first
// cycle) follows the target's own two-step distribution.
TEST(DFlashGeneration, SampledTokensFollowTheTargetDistribution) {
  const PlainTarget plain;
  const std::vector<TokenId> prompt{3, 7, 2};
  constexpr float kTemperature = 0.8f;
  // expected[t] sums p0[t0] x p1[t given prompt + t0] over every first token t0, with both steps
  // at temperature 0.8.
  const auto p0 = softmax_with_temperature(plain.next_logits(prompt), kTemperature);
  std::vector<double> expected(kVocab, 0.0);
  for (TokenId t0 = 0; t0 < kVocab; ++t0) {
    auto context = prompt;
    context.push_back(t0);
    const auto p1 = softmax_with_temperature(plain.next_logits(context), kTemperature);
    for (std::size_t t = 0; t < kVocab; ++t) expected[t] += static_cast<double>(p0[t0]) * p1[t];
  }
  for (const char* proposer : {"exact", "reject-first"}) {
    SCOPED_TRACE(proposer);
    Fixture f(proposer);
    constexpr int kRuns = 3000;
    std::vector<double> seen(kVocab, 0.0);
    for (int s = 0; s < kRuns; ++s) {
      // The seeds 1000, 1001, and so on make the 3000 runs distinct draws that are still
      // reproducible.
      const auto r = ok(f.generate(prompt, sampling_options(2, 1000 + s, kTemperature)));
      ASSERT_EQ(r.token_ids.size(), 2u);
      seen[r.token_ids[1]] += 1;
    }
    // Chi-square with cells of small expectation pooled; 0.9999 quantile for up to 15 degrees.
    double chi = 0, pooled_seen = 0, pooled_expected = 0;
    int cells = 0;
    for (std::size_t t = 0; t < kVocab; ++t) {
      const double e = expected[t] * kRuns;
      // Cells expected fewer than 5 times are merged into one pooled cell. cells counts the terms,
      // which is one more than the degrees of freedom.
      if (e < 5) {
        pooled_seen += seen[t];
        pooled_expected += e;
        continue;
      }
      chi += (seen[t] - e) * (seen[t] - e) / e;
      ++cells;
    }
    if (pooled_expected > 0) {
      // The max only guards the division; pooled_expected is already positive here.
      chi += (pooled_seen - pooled_expected) * (pooled_seen - pooled_expected) / std::max(pooled_expected, 1e-9);
      ++cells;
    }
    EXPECT_LT(chi, 42.6) << "cells " << cells << " seen " << fmt::format("{}", seen);
  }
}

TEST(DFlashGeneration, RefusalsRunNoModel) {
  // Each case edits the options or the fixture before generating. The top_k case uses the comma
  // operator to replace the options with sampling ones and then set top_k.
  const struct {
    const char* name;
    std::function<void(GenerateOptions&, Fixture&)> change;
    std::string error;  // empty: a Length result with no tokens
    bool typed = false;  // the refusal is the stored admission's own typed error
  } cases[] = {
      {"no budget", [](auto& o, auto&) { o.max_new_tokens = 0; },
       "DFlash generation requires max_new_tokens to be positive"},
      {"sampling with top_k", [](auto& o, auto&) { o = sampling_options(4, 1, 0.7f), o.top_k = 5; },
       "DFlash sampling currently supports the exact unwarped target distribution only; processors require matching "
       "proposal-side transforms and are refused before transaction admission"},
      {"sampling without proposal probabilities",
       [](auto& o, auto& f) {
         o = sampling_options(4, 1, 0.7f);
         std::get<md::DflashFlatBlockProposal>(f.contract.proposal_execution).outputs->proposal_probabilities.reset();
       },
       "DFlash sampling requires a declared proposal probability distribution; refuse before proposer execution rather "
       "than mutating draft state with an unverifiable proposal"},
      {"refused admission",
       [](auto&, auto& f) { f.admission.value = turns::WorkflowExecutionAdmission::DFlashUnavailable{"2"}; },
       "package declares DFlash flat-block semantic extension", true},
      {"prompt at the context limit", [](auto& o, auto&) { o.max_context = 3; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("exact");
    auto options = greedy_options(4);
    c.change(options, f);
    const auto r = f.generate(kPrompts[0], options, "s");
    // An empty error text means the request is answered rather than refused: a Length finish with
    // no tokens.
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(r->token_ids.empty());
      EXPECT_EQ(r->finish_reason, FinishReason{FinishReason::Kind::Length});
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
      EXPECT_EQ(r.error().holds<turns::WorkflowSessionError>(), c.typed);
    }
    // For every case, no turn ran, nothing was stored and no shared weight was read, so each
    // refusal comes before any model work.
    EXPECT_EQ(f.turns, 0u);
    EXPECT_TRUE((*f.pipeline->state.stores.read().value()).state.empty());
    EXPECT_EQ(f.state.weights.model_reads, 0u);
  }
}

TEST(DFlashGeneration, CancellationAbortsAndDeliveryFollowsTheCommit) {
  const PlainTarget plain;
  {
    SCOPED_TRACE("cancelled after the verifier");
    Fixture f("exact");
    auto control = std::make_shared<workflow::GenerationControl>();
    // The boundary hook returns each checkpoint's numeric value, and the stop hook stops only on
    // the AfterVerifier value.
    control->boundary = [](workflow::GenerationCheckpoint b) -> std::expected<std::uint64_t, EngineError> {
      return static_cast<std::uint64_t>(b);
    };
    control->stop = [](std::uint64_t b) { return b == static_cast<std::uint64_t>(workflow::GenerationCheckpoint::AfterVerifier); };
    const auto r = f.generate(kPrompts[0], greedy_options(8), "s", std::nullopt, control);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("DFlash generation cancelled after verifier execution"))
        << r.error().to_string();
    // Stopping after the verifier still comes before the commit. The store stays empty, the
    // control ends Cancelled, and no tokens count as consumed.
    EXPECT_TRUE((*f.pipeline->state.stores.read().value()).state.empty());
    EXPECT_EQ(control->load(), workflow::GenerationControl::Cancelled);
    EXPECT_FALSE(r.error().consumed_tokens());
  }
  {
    SCOPED_TRACE("a callback failing at the third token");
    Fixture f("exact");
    std::vector<TokenId> delivered;
    std::vector<bool> finished;
    workflow::StreamCallback stream = [&](const workflow::StreamChunk& chunk) -> std::expected<void, EngineError> {
      // Refuses the third chunk after two are recorded. Delivery follows the commit, so the error
      // reports the failure while all five tokens stay stored.
      if (delivered.size() == 2) return std::unexpected(EngineError::message("consumer gone"));
      delivered.push_back(chunk.token_id);
      finished.push_back(chunk.finish.has_value());
      return {};
    };
    const auto r = f.generate(kPrompts[0], greedy_options(5), "s", stream);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(
        "DFlash output callback failed after semantic commit at token 2; committed state remains durable"))
        << r.error().to_string();
    // The committed tokens count against a reserved session.
    EXPECT_EQ(r.error().consumed_tokens(), 5u);
    const auto want = plain.greedy(kPrompts[0], 5);
    EXPECT_EQ(delivered, std::vector<TokenId>(want.begin(), want.begin() + 2));
    // Neither delivered chunk carried a finish reason. In a complete delivery only the last chunk
    // does, as the next block shows.
    EXPECT_EQ(finished, (std::vector<bool>{false, false}));
    EXPECT_TRUE((*f.pipeline->state.stores.read().value()).state.contains({"s", "past_tokens"}));
  }
  {
    SCOPED_TRACE("every token delivered, the finish on the last");
    Fixture f("reject-third");
    std::vector<TokenId> delivered;
    std::optional<FinishReason> last;
    workflow::StreamCallback stream = [&](const workflow::StreamChunk& chunk) -> std::expected<void, EngineError> {
      delivered.push_back(chunk.token_id);
      last = chunk.finish;
      return {};
    };
    // Seven tokens from reject-third span more than one cycle. The stream must still deliver every
    // returned id in order, with MaxTokens on the last.
    const auto r = ok(f.generate(kPrompts[1], greedy_options(7), std::nullopt, stream));
    EXPECT_EQ(delivered, r.token_ids);
    EXPECT_EQ(last, FinishReason{FinishReason::Kind::MaxTokens});
  }
}


// Token texts for the toy vocabulary: the chosen ids spell pieces of a tool-call envelope, every
// other id is "x".
class PieceDecoder final : public values::TokenTextDecoder {
 public:
  // Maps chosen ids to pieces of text; any id not in the map decodes to "x".
  std::map<TokenId, std::string> pieces;
  std::expected<std::string, ort::OrtError> decode_token_ids(std::span<const TokenId> ids) const override {
    std::string out;
    for (const auto id : ids) {
      const auto it = pieces.find(id);
      out += it == pieces.end() ? "x" : it->second;
    }
    return out;
  }
};

TEST(DFlashGeneration, StagedToolCallsFollowTheCommittedTokens) {
  const PlainTarget plain;
  const auto& prompt = kPrompts[0];
  // The first four greedy tokens spell one whole call; they are distinct, so no other token does.
  const auto greedy4 = plain.greedy(prompt, 4);
  // The ids must be distinct, because the decoder maps each id to a single piece.
  ASSERT_EQ(std::set<TokenId>(greedy4.begin(), greedy4.end()).size(), 4u);
  PieceDecoder decoder;
  const char* envelope[] = {"<tool_call>", "{\"name\":\"lookup\",", "\"arguments\":{}}", "</tool_call>"};
  for (std::size_t i = 0; i < 4; ++i) decoder.pieces[greedy4[i]] = envelope[i];
  // The error expected when a budget of 2 stops inside the envelope and leaves the call open at
  // commit.
  const std::string incomplete =
      "validate DFlash tool protocol before semantic commit: declared tool protocol tagged-json@v1 produced incomplete "
      "staged output at DFlash semantic commit";
  const struct {
    const char* name;
    std::vector<TokenId> prompt;
    std::uint64_t budget;
    turns::ToolPolicy policy;
    std::string calls;  // rendered calls, or the error text
  } cases[] = {
      {"one whole call", prompt, 4, turns::ToolPolicy::none(), "call_0/lookup/{}"},
      {"the required function", prompt, 4, turns::ToolPolicy::require("lookup"), "call_0/lookup/{}"},
      {"envelope left open by the budget", prompt, 2, turns::ToolPolicy::none(), incomplete},
      {"no call, none required", kPrompts[1], 4, turns::ToolPolicy::none(), "none"},
      {"no call, one required", kPrompts[1], 4, turns::ToolPolicy::at_least_one(),
       "validate DFlash tool protocol before semantic commit: declared tool protocol tagged-json@v1 violated the "
       "request tool policy at DFlash semantic commit: the model produced no tool call, but at least one was required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("reject-third");
    turns::StagedToolDecoder tools(metadata::ToolEnvelopeFormat::TaggedJson, c.policy);
    // The request is built by hand, with the past pad 0, session "s", the piece decoder and the
    // staged tool decoder, and then run directly.
    auto context = workflow::new_pass_context(WorkflowRequest{PromptTokenIds{c.prompt}, greedy_options(c.budget), std::nullopt});
    context.supplied.emplace("past", i64({0}));
    context.session = "s";
    DFlashGenerationRequest request;
    request.context = std::move(context);
    request.tokenizer = &decoder;
    request.tool_protocol = &tools;
    const auto r = run_dflash_generation(f.view(), std::move(request));
    // A refused tool protocol fails the whole generation before anything reaches the store.
    if (!r) {
      EXPECT_EQ(r.error().to_string(), c.calls);
      // Nothing was committed.
      EXPECT_EQ((*f.pipeline->state.stores.read().value()).state.count({"s", "past_tokens"}), 0u);
      continue;
    }
    std::string rendered;
    for (const auto& call : r->tool_calls) rendered += call.id + "/" + call.name + "/" + call.arguments;
    EXPECT_EQ(rendered.empty() ? "none" : rendered, c.calls);
    // A produced call turns the finish into ToolCalls; without one, the budget ends the run as
    // MaxTokens.
    EXPECT_EQ(r->finish_reason.kind, rendered.empty() ? FinishReason::Kind::MaxTokens : FinishReason::Kind::ToolCalls);
    // Tool handling leaves the ids as plain greedy, and the text is their decoding.
    EXPECT_EQ(r->token_ids, plain.greedy(c.prompt, c.budget));
    EXPECT_EQ(r->text, ok(decoder.decode_token_ids(r->token_ids)));
    // The staged decoder saw exactly the committed tokens, and its turn baseline is cleared.
    EXPECT_EQ(tools.token_ids(), r->token_ids);
    EXPECT_FALSE(tools.turn_baseline);
  }
}

TEST(DFlashSharedWeights, TablesAreReadOnceAndScaled) {
  const auto spec = dflash_workflow("exact");
  const DFlashComponentFiles files{&spec.components, VANTRO_FIXTURES_DIR};
  DFlashWeightCache cache;
  // The two sources name the same initializer and differ only in the 2.0 scale.
  const md::TokenEmbeddingSource plain_source{"target", "embed", std::nullopt};
  const md::TokenEmbeddingSource scaled_source{"target", "embed", 2.0f};
  const auto table = ok(resident_token_embedding_table(cache, files, plain_source));
  EXPECT_EQ(table->vocab, kVocab);
  EXPECT_EQ(table->hidden, 20u);
  // A repeated source returns the same shared table instead of reading again.
  EXPECT_EQ(ok(resident_token_embedding_table(cache, files, plain_source)).get(), table.get());
  const auto scaled = ok(resident_token_embedding_table(cache, files, scaled_source));
  EXPECT_EQ(cache.embeddings.size(), 2u);
  // The scaled source is a separate cache entry with its own read, which makes two entries and two
  // reads.
  EXPECT_EQ(cache.model_reads, 2u);
  const auto a = ok(table->tensor.to_vec_f32()), b = ok(scaled->tensor.to_vec_f32());
  ASSERT_EQ(a.size(), kVocab * 20);
  // Every scaled element is exactly twice the unscaled one.
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(b[i], 2.0f * a[i]) << i;
  EXPECT_EQ(a[0], 1.0f);  // identity in the first 16 columns
  EXPECT_EQ(a[1], 0.0f);

  const struct {
    const char* name;
    md::TokenEmbeddingSource source;
    std::string error;
  } refusals[] = {
      {"no artifact", {"nowhere", "embed", std::nullopt}, "token_embedding names component 'nowhere', which has no ONNX artifact"},
      {"not a value", {"target", "missing", std::nullopt}, "token_embedding.table 'missing' is not a value in component 'target'"},
      {"not an initializer", {"target", "hidden", std::nullopt}, "token_embedding.table 'hidden' in 'target' is not an initializer"},
      {"not a matrix", {"target", "axis1", 0.5f}, "token_embedding.table 'axis1' must be a [vocab, hidden] matrix, found rank 1"},
  };
  // The refusals cover a component with no artifact, a missing value, a value that is not an
  // initializer, and an initializer of rank 1.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto r = resident_token_embedding_table(cache, files, c.source);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(c.error)) << r.error().to_string();
  }
  // Refused sources add no cache entries.
  EXPECT_EQ(cache.embeddings.size(), 2u);

  // The HiddenVocabulary projection loads as [20, 16], hidden by vocabulary, and a second load
  // returns the same tensor.
  const auto projection = ok(load_dflash_output_projection(
      cache, files, {"target", "lm_head", "lm_head", md::DFlashProjectionLayout::HiddenVocabulary}));
  EXPECT_EQ(projection->shape(), (std::vector<std::int64_t>{20, 16}));
  const auto again = ok(load_dflash_output_projection(
      cache, files, {"target", "lm_head", "lm_head", md::DFlashProjectionLayout::HiddenVocabulary}));
  EXPECT_EQ(again.get(), projection.get());
  // A rank-1 initializer is refused as an output projection.
  EXPECT_EQ(load_dflash_output_projection(cache, files, {"target", "one", "lm_head", md::DFlashProjectionLayout::HiddenVocabulary})
                .error()
                .to_string(),
            "DFlash output projection 'one' must be a rank-2 matrix, found shape [1]");
}

TEST(DFlashGeneration, ProjectionLayoutMustMatchTheEmbedding) {
  Fixture f("exact");
  // Declaring VocabularyHidden for the [20, 16] initializer contradicts the [16, 20] embedding.
  // The proposer fails before commit and nothing is stored.
  std::get<md::DflashFlatBlockProposal>(f.contract.proposal_execution).shared_weights->output_projection.layout =
      md::DFlashProjectionLayout::VocabularyHidden;
  const auto r = f.generate(kPrompts[0], greedy_options(4), "s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "DFlash proposer execution failed before commit: DFlash shared output projection 'lm_head' has shape [20, "
            "16], but layout VocabularyHidden and embedding [16, 20] require [16, 20]");
  EXPECT_TRUE((*f.pipeline->state.stores.read().value()).state.empty());
}


// A turn that committed for the same session while this generation ran makes it stale: nothing is
// written over the newer baseline.
TEST(DFlashGeneration, StaleTurnIsRefusedAtTheSemanticCommit) {
  Fixture f("exact");
  // The first generation commits session s at version 1 and keeps its stored tokens for the final
  // comparison.
  ASSERT_TRUE(f.generate(kPrompts[0], greedy_options(3), "s"));
  ASSERT_EQ((*f.pipeline->state.session_versions.write().value())["s"], 1u);
  const auto before = ok((*f.pipeline->state.stores.write().value()).state.at({"s", "past_tokens"})->to_vec_i64());
  auto control = std::make_shared<workflow::GenerationControl>();
  auto* pipeline = f.pipeline.get();
  control->boundary = [pipeline](workflow::GenerationCheckpoint b) -> std::expected<std::uint64_t, EngineError> {
    // At BeforeProposer the hook raises the session to version 2, as a concurrent commit would,
    // after this generation has bound version 1.
    if (b == workflow::GenerationCheckpoint::BeforeProposer) (*pipeline->state.session_versions.write().value())["s"] = 2;
    return 0;
  };
  const auto r = f.generate(kPrompts[1], greedy_options(3), "s", std::nullopt, control);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(
      "prepared workflow turn for session 's' is stale: it bound committed baseline version 1, but version 2 is current"))
      << r.error().to_string();
  // The stale generation is refused at commit, so the stored tokens are still those of the first
  // generation.
  EXPECT_EQ(ok((*f.pipeline->state.stores.read().value()).state.at({"s", "past_tokens"})->to_vec_i64()), before);
  EXPECT_EQ(control->load(), workflow::GenerationControl::Cancelled);
}


TEST(DFlashProposal, WidthSamplingAndEndOfSequenceCut) {
  Fixture f("exact");
  const auto view = dflash_workflow_view(f.pipeline->spec);
  const auto binding = ok(resolve_dflash_execution(f.contract, view));
  DFlashWeightCache cache;
  // Builds the proposer runtime by hand from the fixture's admission, contract, drafter session
  // and a fresh weight cache, so blocks can be proposed without a generation loop.
  const DFlashProposerRuntime runtime{{&f.admission, &f.contract, &f.pipeline->spec},
                                      &binding,
                                      &f.pipeline->sessions.at("drafter"),
                                      &cache,
                                      {&f.pipeline->spec.components, VANTRO_FIXTURES_DIR}};
  // Runs the target over pad 0 and prompt 3, 7, 2. Its second output is bound as t.hidden, the
  // value the conditioning source expects.
  const auto past = i64({0}), ids = i64({3, 7, 2});
  const std::vector<std::pair<std::string, const ort::OrtTensor*>> feeds = {{"past_tokens", &past}, {"input_ids", &ids}};
  auto outputs = ok(f.pipeline->sessions.at("target").run(feeds));
  workflow::ValueEnv env;
  env.insert("t.hidden", std::move(outputs[1]));
  const PlainTarget plain;
  // With anchor 8 after the prompt, the exact proposer's block is the target's next four greedy
  // ids after 3, 7, 2, 8.
  const auto want = plain.greedy({3, 7, 2, 8}, 4);

  // As the cases below show, the third field lists end-of-sequence ids, the fourth is the anchor
  // and the fifth is the width. The first is true only in the sampled requests.
  const auto greedy = ok(propose_dflash_block(runtime, env, {false, 0, {}, 8, 4, 3}));
  EXPECT_EQ(greedy.tokens, std::vector<std::int64_t>(want.begin(), want.end()));
  EXPECT_EQ(greedy.verification_seed, 0u);
  ASSERT_TRUE(greedy.probabilities);
  // Each proposed token carries one probability row of kVocab entries, so 4 tokens give 4 x kVocab
  // values.
  EXPECT_EQ(greedy.probabilities->values.size(), 4 * kVocab);
  ASSERT_EQ(greedy.conditioning_sources.size(), 1u);
  // The conditioning tensor has extents 1, 3, 20: the three prompt positions at hidden width 20.
  EXPECT_EQ(greedy.conditioning_sources[0].extents, (std::vector<std::int64_t>{1, 3, 20}));

  // The proposal ends just after the first end-of-sequence candidate, and so do its rows.
  const auto cut = ok(propose_dflash_block(runtime, env, {false, 0, {static_cast<std::int64_t>(want[1])}, 8, 4, 3}));
  EXPECT_EQ(cut.tokens, (std::vector<std::int64_t>{want[0], want[1]}));
  EXPECT_EQ(cut.probabilities->values.size(), 2 * kVocab);

  // Sampling redraws the candidates from the rows: the same seed gives the same proposal.
  const auto a = ok(propose_dflash_block(runtime, env, {true, 99, {}, 8, 3, 3}));
  const auto b = ok(propose_dflash_block(runtime, env, {true, 99, {}, 8, 3, 3}));
  EXPECT_EQ(a.tokens, b.tokens);
  EXPECT_EQ(a.verification_seed, b.verification_seed);
  EXPECT_NE(a.verification_seed, 0u);
  EXPECT_EQ(a.tokens.size(), 3u);

  // Width must lie between 1 and the contract's maximum of 4. Anchor 16 is outside a 16-entry
  // vocabulary, whose ids run from 0 to 15.
  const struct {
    const char* name;
    DFlashProposalRequest request;
    std::string error;
  } refusals[] = {
      {"width 0", {false, 0, {}, 8, 0, 3}, "DFlash proposal width must be at least 1"},
      {"width above the contract", {false, 0, {}, 8, 5, 3}, "requested DFlash proposal width 5 exceeds max_proposal_width 4"},
      {"anchor outside the vocabulary", {false, 0, {}, 16, 2, 3}, "DFlash anchor token 16 is outside shared target vocabulary 16"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    const auto r = propose_dflash_block(runtime, env, c.request);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  workflow::ValueEnv empty;
  // Without t.hidden in the environment the conditioning source cannot be bound, and the error
  // names both the source and the missing value.
  EXPECT_EQ(propose_dflash_block(runtime, empty, {false, 0, {}, 8, 2, 3}).error().to_string(),
            "DFlash conditioning source target::hidden expects workflow value 't.hidden', which the target pass did not "
            "produce");
}

}  // namespace
}  // namespace vantro::engine::speculative
