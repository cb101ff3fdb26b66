// Decode-time speculation on deterministic fake decoders: the draft loop, the draft's KV rewind and
// the proposers.
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "core_fakes.hpp"
#include "draft_rig.hpp"
#include "engine/decode_core/decode_core.hpp"
#include "speculative/draft_loop.hpp"
#include "speculative/head_proposers.hpp"
#include "speculative/proposers.hpp"
#include "vantro/engine/decode/chain.hpp"
#include "vantro/engine/decode/processors.hpp"

namespace vantro::engine::core::test {
namespace {

// Records the step count and text each row is processed with.
class StepLog final : public decode::LogitsProcessor {
 public:
  // The log vector is not owned and must outlive the processor.
  explicit StepLog(std::vector<std::pair<std::uint64_t, std::string>>* log) : log_(log) {}
  // Logits are left untouched; only the step number and text are recorded, one entry per processed
  // row.
  decode::Applied apply(std::span<float>, const decode::SamplingContext& context) const override {
    log_->emplace_back(context.step, std::string(context.text));
    return {};
  }
  std::string_view name() const override { return "StepLog"; }

 private:
  std::vector<std::pair<std::uint64_t, std::string>>* log_;
};

// ---- draft decode loop -------------------------------------------------------------------------

TEST(DraftLoop, FeedsOnlyWhatTheKvLacks) {
  DraftRig rig;
  rig.tokens = {1, 2, 3, 4, 5};
  const auto first = ok(rig.draft(1));
  // The five context ids plus the drafted id make six; the drafted id is not fed, so the KV holds
  // five.
  EXPECT_EQ(rig.kv_len, 6u - 1);
  rig.tokens.push_back(9);  // 7 ids, 5 in KV after the first call... plus the drafted one
  EXPECT_EQ(rig.tokens.size(), 7u);
  rig.graph.fed.clear();
  rig.graph.position_log.clear();
  // The second call first feeds both ids the KV lacks (the first drafted id at position 5 and 9 at
  // 6) in one run. It then feeds the newly drafted id at 7.
  const auto more = ok(rig.draft(2));
  ASSERT_EQ(rig.graph.fed.size(), 2u);
  EXPECT_EQ(rig.graph.fed[0], (std::vector<std::int64_t>{first[0], 9}));
  EXPECT_EQ(rig.graph.position_log[0], (std::vector<std::int64_t>{5, 6}));
  EXPECT_EQ(rig.graph.fed[1], (std::vector<std::int64_t>{more[0]}));
  EXPECT_EQ(rig.graph.position_log[1], (std::vector<std::int64_t>{7}));
  // Nine ids are held, but the last one drafted is not fed, so the KV stops at eight.
  EXPECT_EQ(rig.kv_len, 8u);
  EXPECT_EQ(rig.tokens.size(), 9u);
  // Sequence 3 is the rig's draft KV sequence, the one named in the rewind refusal below.
  EXPECT_EQ(rig.kv.lengths[3], 8u);
  // Greedy drafting follows the model.
  std::vector<std::int64_t> context{1, 2, 3, 4, 5};
  EXPECT_EQ(first[0], model_argmax(context));
}

// Without KV every step reruns the whole context. That is 4 ids, then 5 once the first drafted id
// is added, with no KV appends.
TEST(DraftLoop, WithoutKvTheWholeContextIsRecomputed) {
  FakeGraphOptions no_kv;
  no_kv.kv = false;
  DraftRig rig(false, no_kv);
  ASSERT_FALSE(rig.participant.uses_kv);
  rig.tokens = {1, 2, 3, 4};
  ok(rig.draft(2));
  ASSERT_EQ(rig.graph.fed.size(), 2u);
  EXPECT_EQ(rig.graph.fed[0].size(), 4u);
  EXPECT_EQ(rig.graph.fed[1].size(), 5u);
  EXPECT_TRUE(rig.kv.appends.empty());
}

// Every case is refused before any graph run. In the second case, the recorded KV length of 2 is
// longer than the single held id.
TEST(DraftLoop, RefusesStepsWithNothingToFeed) {
  struct Case {
    const char* name;
    std::vector<TokenId> tokens;
    std::uint64_t kv_len;
    bool uses_kv;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"kv holds every id", {1, 2}, 2, true, "draft decode step has no new token to feed"},
      {"kv ahead of the ids", {1}, 2, true, "draft KV token count 2 exceeds logical context length 1"},
      {"no context without kv", {}, 0, false, "draft decode step requires at least one context token"},
  };
  for (const auto& c : cases) {
    DraftRig rig;
    rig.tokens = c.tokens;
    rig.kv_len = c.kv_len;
    rig.participant.uses_kv = c.uses_kv;
    const auto r = rig.draft(1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(text_of(r.error()), c.text) << c.name;
  }
  DraftRig zero;
  // Asking for zero tokens succeeds with an empty proposal, even on a rig with no context.
  EXPECT_TRUE(ok(zero.draft(0)).empty());
  DraftRig full;
  full.tokens = {4, 5};
  // The pool's own refusal text is kept after the draft's context.
  full.kv.fail_append = "no pages";
  const auto r = full.draft(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "Failed to advance draft KV sequence: no pages");
}

TEST(DraftLoop, SamplerSeesStepCountsAndTheTextOnceAndThePromptOnly) {
  DraftRig rig;
  std::vector<std::pair<std::uint64_t, std::string>> log;
  rig.processors.push_back(std::make_unique<StepLog>(&log));
  rig.tokens = {1, 2, 6};
  const auto out = ok(rig.draft(3, 10, {6}, "six"));
  EXPECT_EQ(out.size(), 3u);
  // The steps count up from the given start of 10. The text is passed only with the first step and
  // is empty afterwards.
  EXPECT_EQ(log, (std::vector<std::pair<std::uint64_t, std::string>>{{10, "six"}, {11, ""}, {12, ""}}));
  // Three context ids plus three drafted ids.
  EXPECT_EQ(rig.tokens.size(), 6u);
}

TEST(DraftLoop, RunnerParticipantStepsThroughItsSession) {
  DraftRig rig(true);
  rig.tokens = {3, 1, 4};
  // A runner-backed draft must still follow greedy argmax over the growing context, as the loop
  // below checks token by token.
  const auto out = ok(rig.draft(3));
  std::vector<std::int64_t> context{3, 1, 4};
  for (const auto t : out) {
    EXPECT_EQ(t, model_argmax(context));
    context.push_back(t);
  }
  // 3 context ids plus the first two drafted ids make 5.
  EXPECT_EQ(rig.kv_len, 5u);  // the last drafted token is not fed
  EXPECT_EQ(rig.kv.lengths[3], 5u);
}

// A draft must read every token it can be fed: the target's vocabulary, up to the tokenizer's ids
// when the target's logits are padded past them. A draft that reads more (a longer, padded row) is
// kept. A token the draft cannot read never reaches its graph.
TEST(DraftLoop, DraftVocabularyCoversTheTargets) {
  const auto refusal = [](std::uint64_t draft, std::uint64_t target) {
    return fmt::format(
        "the draft model's vocabulary has {} tokens and the target model's has {}; a draft model must share the "
        "target model's vocabulary (the same tokenizer), so speculative decoding cannot use this pair",
        draft, target);
  };
  using V = speculative::DraftVocabulary;
  struct Case {
    const char* name;
    V vocabulary;
    std::string error;  // empty: the pair is kept
  };
  // n is the rig draft's row count. Each case sets the target's logits width (second field) and
  // the tokenizer's size (third field). The draft must cover the smaller of the two that are
  // known.
  const std::uint64_t n = kVocab;
  const Case cases[] = {
      {"nothing known", V{}, ""},
      {"one vocabulary", V{std::nullopt, n, n}, ""},
      {"target padded past its tokenizer", V{std::nullopt, n + 5, n}, ""},
      {"tokenizer past the target's logits", V{std::nullopt, n, n + 5}, ""},
      {"only the tokenizer known", V{std::nullopt, std::nullopt, n}, ""},
      {"larger draft", V{std::nullopt, n - 1, n - 1}, ""},
      {"larger draft than a padded target", V{std::nullopt, n - 1, n - 3}, ""},
      {"smaller draft", V{std::nullopt, n + 5, n + 5}, refusal(n, n + 5)},
      {"smaller draft, target unknown", V{std::nullopt, std::nullopt, n + 1}, refusal(n, n + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On a refusal, the draft size n and the larger of the two widths appear in the text, as
    // refusal() formats them.
    const auto checked = speculative::check_draft_vocabulary(n, c.vocabulary);
    EXPECT_EQ(checked ? std::string() : text_of(checked.error()), c.error);
  }
  DraftRig rig;
  rig.vocabulary = V{n, n + 2, n + 2};
  // Id n + 1 is past the draft's n rows, so the step is refused before anything reaches the graph.
  rig.tokens = {1, 2, static_cast<TokenId>(n + 1)};
  const auto r = rig.draft(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), fmt::format("token {} is outside the draft model's vocabulary of {} tokens", n + 1, n));
  EXPECT_TRUE(rig.graph.fed.empty());
}

// A draft whose row is longer than the ids the target writes (else the tokenizer's), than the ids
// the target reads (its embedding rows, else the tokenizer's), or than the ids it reads itself,
// ends its proposal before the first id past them, and is never fed that id: for every bound, the
// proposal is the longest prefix of the unbounded one below it.
TEST(DraftLoop, AProposalEndsBeforeAnIdTheTargetDoesNotWrite) {
  // The unbounded proposal is the reference; each bounded rig must return a prefix of it.
  const std::vector<TokenId> context{1, 2, 3};
  DraftRig unbounded;
  unbounded.tokens = context;
  const auto full = ok(unbounded.draft(4));
  ASSERT_EQ(full.size(), 4u);
  using V = speculative::DraftVocabulary;
  std::set<std::size_t> lengths;
  // The same bound is placed in a different vocabulary field by each named case, so every way of
  // bounding the proposal is swept at every size.
  for (std::uint64_t bound = 1; bound <= static_cast<std::uint64_t>(kVocab); ++bound) {
    std::vector<std::pair<const char*, V>> vocabularies = {
        {"target", V{std::nullopt, bound, std::nullopt}},
        {"tokenizer only", V{std::nullopt, std::nullopt, bound}},
        {"the target's reading", V{std::nullopt, bound + 1, bound + 1, bound}},
        {"the tokenizer below the target's writing", V{std::nullopt, bound + 1, bound}},
        {"the draft's reading", V{bound, bound + 1, bound, bound + 1}}};
    if (bound <= 3) vocabularies.pop_back();  // the draft could not read its context
    for (const auto& [name, vocabulary] : vocabularies) {
      SCOPED_TRACE(fmt::format("{} bound {}", name, bound));
      std::vector<TokenId> want;
      for (const auto t : full) {
        // Ids are zero-based, so bound b admits ids 0 to b - 1. A proposal {a, b, c, d} whose b is
        // the first id at or past the bound is cut to {a}.
        if (t >= bound) break;
        want.push_back(t);
      }
      lengths.insert(want.size());
      DraftRig rig;
      rig.vocabulary = vocabulary;
      rig.tokens = context;
      EXPECT_EQ(ok(rig.draft(4)), want);
      // The draft's context, which its next step feeds, ends with the proposal.
      auto held = context;
      held.insert(held.end(), want.begin(), want.end());
      // The cut id is not appended, so the next step does not feed it.
      EXPECT_EQ(rig.tokens, held);
    }
  }
  // Empty, cut and whole proposals all occur.
  EXPECT_TRUE(lengths.contains(0) && lengths.contains(4) && lengths.size() > 2);
}

// The draft's own KV rewind: the guard refuses what cannot be rewound before anything changes.
TEST(DraftHistory, KvRewindGuardsAndLengths) {
  // kv_after is the draft's KV length after the call, whether or not it succeeded.
  struct Case {
    const char* name;
    bool runner;
    bool kv;
    std::optional<std::uint64_t> window;  // sliding window of 2 positions
    std::uint64_t target;
    bool turn;
    std::uint64_t kv_after;
    const char* error;
    std::optional<std::string> cut_refusal = std::nullopt;  // the pool's text when it refuses the cut
  };
  // The "to the current length" case rewinds to 5 with 5 held, and nothing changes. In the window
  // case, 5 held with a window of 2 leaves only positions 3 and 4, so target 1 is refused. The
  // no-KV draft carries a stale 5 and ends at 0.
  const Case cases[] = {
      {"to the current length", false, true, std::nullopt, 5, false, 5, nullptr},
      {"carried tensors", false, true, std::nullopt, 2, false, 2, nullptr},
      {"runner outside a turn", true, true, std::nullopt, 2, false, 2, nullptr},
      {"runner inside a turn", true, true, std::nullopt, 2, true, 5,
       "cannot rewind runner-backed decoder state to token 2; start a fresh session and replay the prefix instead"},
      {"evicted by the window", false, true, 2, 1, false, 5,
       "cannot rewind sliding-window KV to absolute position 1; positions before 3 were evicted"},
      {"no KV", false, false, std::nullopt, 2, false, 0, nullptr},
      {"the pool refuses the cut", false, true, std::nullopt, 2, false, 5,
       "Failed to rewind KV sequence 3 to 2: the page table is locked", "the page table is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGraphOptions options;
    options.kv = c.kv;
    DraftRig rig(c.runner, options);
    rig.tokens = {1, 2, 3, 4, 5};
    ok(rig.draft(1));
    if (!c.kv) rig.kv_len = 5;  // a stale length on a draft that keeps no KV
    if (c.window) {
      rig.participant.sliding_window = c.window;
      rig.participant.window_kv_len = *c.window;
    }
    // A nullopt leaves truncation working; a string makes the fake pool refuse with that text.
    rig.kv.fail_truncate = c.cut_refusal;
    auto rewound = speculative::rewind_workflow_kv({rig.graph, rig.kv}, rig.view(), c.target, c.turn);
    if (c.error) {
      ASSERT_FALSE(rewound);
      EXPECT_EQ(rewound.error().to_string(), c.error);
    } else {
      ASSERT_TRUE(rewound) << rewound.error().to_string();
    }
    // Every refused case ends at the length it started from, showing the guard acts before any
    // state changes.
    EXPECT_EQ(rig.kv_len, c.kv_after);
    // Only drafts that keep KV have a pool sequence to check.
    if (c.kv) EXPECT_EQ(rig.kv.lengths[3], c.kv_after);
  }
}

// ---- proposers ---------------------------------------------------------------------------------

TEST(Proposers, PromptLookup) {
  struct Case {
    std::vector<TokenId> history;
    std::uint64_t ngram, max_tokens, budget;
    std::vector<TokenId> expected;
  };
  // Fields are history, n-gram length, max_tokens and budget; the proposal is capped by the
  // smaller of the last two. For {5, 5, 5} with n-gram 2, the earlier {5, 5} at index 0 is
  // followed by one 5. Histories no longer than the n-gram, or with no earlier match, yield
  // nothing.
  const std::vector<Case> cases = {
      {{1, 2, 3, 9, 1, 2, 3}, 3, 8, 8, {9, 1, 2, 3}},
      {{1, 2, 3, 9, 1, 2, 3}, 3, 2, 8, {9, 1}},
      {{1, 2, 3, 9, 1, 2, 3}, 3, 8, 3, {9, 1, 2}},
      {{5, 5, 5}, 2, 4, 4, {5}},
      {{1, 2}, 2, 4, 4, {}},
      {{1, 2, 3, 4}, 2, 4, 4, {}},
      {{7, 1, 8, 1, 9, 1}, 1, 4, 4, {9, 1}},  // most recent occurrence first
  };
  const GenerateOptions options;
  const ProcessorList none;
  for (const auto& c : cases) {
    // Only the history and budget vary across cases; the other fields are empty or zero.
    const speculative::ProposalRequest request{std::nullopt, c.history, {}, {}, options, none, c.budget, 0,
                                               std::nullopt, std::nullopt};
    EXPECT_EQ(speculative::prompt_lookup_propose({c.ngram, c.max_tokens}, request).tokens, c.expected);
  }
}

// One index kept across a request's cycles proposes what a fresh scan of the history proposes,
// while the history grows token by token, and after it is cut back and continued differently.
TEST(Proposers, PromptLookupIndexFollowsTheHistory) {
  // The latest earlier occurrence of the last n tokens, by a plain scan.
  auto scan = [](std::span<const TokenId> h, std::uint64_t n, std::uint64_t width) {
    std::vector<TokenId> out;
    // Without an earlier position there is nothing to match against.
    if (h.size() <= n) return out;
    // s starts one below the suffix's own start, so the suffix never matches itself. An earlier
    // match may still overlap it, as {5, 5, 5} does.
    for (std::size_t s = h.size() - n; s-- > 0;) {
      if (!std::equal(h.end() - static_cast<std::ptrdiff_t>(n), h.end(), h.begin() + static_cast<std::ptrdiff_t>(s))) {
        continue;
      }
      // The continuation is clipped to the end of the history, so it can hold fewer than width
      // ids.
      const auto from = s + n;
      out.assign(h.begin() + static_cast<std::ptrdiff_t>(from),
                 h.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(h.size(), from + width)));
      return out;
    }
    return out;
  };
  const GenerateOptions options;
  const ProcessorList none;
  for (const std::uint64_t ngram : {1u, 2u, 3u}) {
    // Each n-gram length gets its own fixed seed, so a failure reproduces.
    std::mt19937 gen(7 + static_cast<unsigned>(ngram));
    std::uniform_int_distribution<TokenId> small(0, 3);  // few ids: many repeated n-grams
    speculative::PromptLookupIndex index;
    std::vector<TokenId> history;
    auto check = [&](const char* stage) {
      const speculative::ProposalRequest request{std::nullopt, history, {}, {}, options, none, 4, 0,
                                                 std::nullopt, std::nullopt};
      // The same index is passed at every stage, so it must track growth, truncation and
      // replacement by itself.
      ASSERT_EQ(speculative::prompt_lookup_propose({ngram, 4}, request, &index).tokens, scan(history, ngram, 4))
          << stage << ", ngram " << ngram << ", length " << history.size();
    };
    for (int i = 0; i < 300; ++i) {
      history.push_back(small(gen));
      check("growing");
    }
    // Ids 4 to 7 never occurred before the cut, so the continuation creates n-grams the index has
    // not seen.
    history.resize(150);  // rejected tail: continued with other ids
    check("cut back");
    for (int i = 0; i < 40; ++i) {
      history.push_back(4 + small(gen));
      check("continued");
    }
    history.assign({9, 9, 9, 9});  // another history of a shorter length
    check("replaced");
  }
}

TEST(Proposers, DraftModelWithoutASharedGeneratorDrawsFromEntropyWhenUnseeded) {
  DraftRig rig;
  rig.tokens = {1, 2};
  GenerateOptions options;
  const ProcessorList none;
  // The null third field means the proposer has no shared generator and must seed its own.
  speculative::DraftModelPart part{{rig.graph, rig.kv}, rig.view(), nullptr};
  const speculative::ProposalRequest request{std::nullopt, rig.tokens, {}, {}, options, none, 2, 0,
                                             std::nullopt, std::nullopt};
  auto failing = [](std::array<std::uint8_t, 32>&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no entropy"));
  };
  // An unseeded request needs entropy. When that fails, the error carries the source's text and
  // the graph is never run.
  const auto r = speculative::draft_model_propose(part, request, failing);
  ASSERT_FALSE(r);
  EXPECT_NE(text_of(r.error()).find("no entropy"), std::string::npos);
  EXPECT_EQ(rig.graph.runs, 0);
  // A seed removes the need for entropy, so the same failing source no longer matters.
  options.seed = 4;
  const speculative::ProposalRequest seeded{std::nullopt, rig.tokens, {}, {}, options, none, 2, 0,
                                            std::nullopt, std::nullopt};
  EXPECT_EQ(ok(speculative::draft_model_propose(part, seeded, failing)).tokens.size(), 2u);
}

TEST(Proposers, ArgmaxAndDenseHeadWeights) {
  // On a tie the lowest index wins: 3 sits at indices 1 and 2, and 1 is returned.
  EXPECT_EQ(speculative::argmax_lowest(std::vector<float>{1, 3, 3, 2}), 1u);
  EXPECT_EQ(speculative::argmax_lowest(std::vector<float>{7}), 0u);
  const speculative::DenseMatrix table{{1, 2, 3, 4, 5, 6}, 3, 2};  // [vocab 3, hidden 2]
  std::vector<float> row(2);
  ok(speculative::embed_token_from_table(table, 2, row));
  EXPECT_EQ(row, (std::vector<float>{5, 6}));
  EXPECT_EQ(text_of(speculative::embed_token_from_table(table, 3, row).error()), "token 3 out of range for vocab 3");
  std::vector<float> wrong(3);
  EXPECT_EQ(text_of(speculative::embed_token_from_table(table, 0, wrong).error()), "embed output length 3 != hidden 2");
  const speculative::DenseMatrix head{{1, 0, 2, 0, 1, 3}, 3, 2};  // [hidden 2, vocab 3]
  std::vector<float> logits(3);
  // Logits are input times head rows: 2 * [1, 0, 2] + 1 * [0, 1, 3] = [2, 1, 7].
  ok(speculative::lm_head_from_matrix(head, std::vector<float>{2, 1}, logits));
  EXPECT_EQ(logits, (std::vector<float>{2, 1, 7}));
  EXPECT_EQ(text_of(speculative::lm_head_from_matrix(head, std::vector<float>{1}, logits).error()),
            "lm-head input length 1 != hidden 2");
  // row has two entries, but the head writes three logits.
  EXPECT_EQ(text_of(speculative::lm_head_from_matrix(head, std::vector<float>{1, 1}, row).error()),
            "lm-head output length 2 != vocab 3");
}

// A head whose step output encodes its inputs: hidden[0] = embedding[0] + state[0] + position, so
// the proposals show which token, state and position each step saw.
class FakeMtpHead final : public speculative::MtpHeadAccess {
 public:
  std::uint64_t hidden() const override { return 2; }
  std::uint64_t hc_mult() const override { return hc; }
  std::uint64_t vocab() const override { return 16; }
  bool accepted_prefix() const override { return prefix; }
  bool in_place_kv() const override { return in_place; }
  void clear_kv() override { ++clears; }
  std::expected<void, EngineError> rewind_kv(std::uint64_t length) override {
    rewinds.push_back(length);
    return {};
  }
  std::expected<void, EngineError> embed(std::uint32_t token, std::span<float> out) const override {
    out[0] = static_cast<float>(token);
    out[1] = 0;
    return {};
  }
  std::expected<void, EngineError> lm_head(std::span<const float> h, std::span<float> out) const override {
    std::fill(out.begin(), out.end(), 0.0f);
    // The logits are one-hot at h[0] mod 16, so each proposed id is the step's encoded sum.
    out[static_cast<std::size_t>(h[0]) % 16] = 1.0f;
    return {};
  }
  std::expected<Step, EngineError> step(std::span<const float> embedding, std::span<const float> state,
                                        std::int64_t position) override {
    positions.push_back(position);
    // Every step returns a state of all ones, so every step after the first adds 1 through
    // state[0].
    return Step{{embedding[0] + state[0] + static_cast<float>(position), 0}, std::vector<float>(state.size(), 1.0f)};
  }
  // hc, prefix and in_place feed the accessors above; clears, rewinds and positions record what
  // the proposer asked of the head.
  std::uint64_t hc = 1;
  bool prefix = false;
  bool in_place = false;
  int clears = 0;
  std::vector<std::uint64_t> rewinds;
  std::vector<std::int64_t> positions;
};

TEST(HeadProposers, MtpStepsFromTheGreedyToken) {
  const GenerateOptions options;
  const ProcessorList none;
  const std::vector<TokenId> history{1, 2, 3};
  auto request = [&](std::uint64_t budget, std::uint64_t committed, std::vector<float> hidden) {
    return speculative::ProposalRequest{5, history, {}, {}, options, none, budget, committed, std::move(hidden),
                                        std::nullopt};
  };
  FakeMtpHead head;
  // 5, then (5 + 0 + 3), then (8 + 1 + 4), then (13 + 1 + 5) mod 16.
  EXPECT_EQ(ok(speculative::mtp_propose(head, request(4, 0, {0, 0}))).tokens, (std::vector<TokenId>{5, 8, 13, 3}));
  EXPECT_EQ(head.positions, (std::vector<std::int64_t>{3, 4, 5}));
  // A head without accepted_prefix has its KV cleared once per proposal.
  EXPECT_EQ(head.clears, 1);
  FakeMtpHead single;
  EXPECT_EQ(ok(speculative::mtp_propose(single, request(1, 0, {0, 0}))).tokens, (std::vector<TokenId>{5}));
  // A budget of one needs only the first token, so the head is never stepped.
  EXPECT_TRUE(single.positions.empty());
  EXPECT_EQ(text_of(speculative::mtp_propose(head, request(2, 0, {0, 0, 0})).error()),
            "target_hidden length 3 != hc_mult 1 * hidden 2");
  FakeMtpHead prefix;
  prefix.prefix = true;
  ok(speculative::mtp_propose(prefix, request(2, 0, {0, 0})));
  // With accepted_prefix the KV is kept, not cleared.
  EXPECT_EQ(prefix.clears, 0);
  // A nonzero committed count on an accepted_prefix head is refused.
  EXPECT_NE(text_of(speculative::mtp_propose(prefix, request(2, 3, {0, 0})).error())
                .find("MTP accepted_prefix KV reuse is not enabled"),
            std::string::npos);
  ok(speculative::reset_draft_session(prefix, 3));
  ok(speculative::reset_draft_session(prefix, 0));
  // Each rewind is to the given length minus one, held at zero: 3 gives 2 and 0 gives 0.
  EXPECT_EQ(prefix.rewinds, (std::vector<std::uint64_t>{2, 0}));
  ok(speculative::reset_draft_session(head, 3));
  // A head without accepted_prefix is cleared rather than rewound on reset.
  EXPECT_EQ(head.clears, 2);
  const speculative::ProposalRequest no_hidden{5, history, {}, {}, options, none, 2, 0, std::nullopt, std::nullopt};
  EXPECT_EQ(text_of(speculative::mtp_propose(head, no_hidden).error()),
            "MTP proposer requires the target model's last hidden state");
}

class FakeEagle3Head final : public speculative::Eagle3HeadAccess {
 public:
  std::uint64_t hidden() const override { return 2; }
  std::uint64_t fused_hidden() const override { return 6; }
  const speculative::DenseMatrix& embedding() const override { return table; }
  // Null when no map is set; otherwise a pointer into the optional.
  const std::vector<TokenId>* token_map() const override { return map ? &*map : nullptr; }
  void clear_kv() override { ++clears; }
  std::expected<Step, EngineError> step(std::span<const float> embedding, std::span<const float> fused,
                                        std::span<const float> recycled, std::int64_t position) override {
    // Only recycled[0] is logged; the tests use it to tell which state was fed back.
    recycled_log.push_back(recycled[0]);
    std::vector<float> logits(4, 0.0f);
    // Logits are four wide and one-hot at (embedding[0] + fused[0] + position) mod 4. The returned
    // hidden is {position, 0}.
    logits[static_cast<std::size_t>(embedding[0] + fused[0] + static_cast<float>(position)) % 4] = 1.0f;
    return Step{logits, {static_cast<float>(position), 0}};
  }
  // Row i is {i, 0}, so embedding[0] equals the token id.
  speculative::DenseMatrix table{{0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0}, 8, 2};
  std::optional<std::vector<TokenId>> map;
  int clears = 0;
  std::vector<float> recycled_log;
};

TEST(HeadProposers, Eagle3) {
  const GenerateOptions options;
  const ProcessorList none;
  const std::vector<TokenId> history{1, 2};
  using States = std::vector<std::vector<float>>;
  auto request = [&](std::uint64_t budget, std::optional<States> states, std::optional<std::vector<float>> last) {
    return speculative::ProposalRequest{3, history, {}, {}, options, none, budget, 0, std::move(last),
                                        std::move(states)};
  };
  const States states{{1, 0}, {0, 0}, {9, 0}};
  FakeEagle3Head head;
  // 3, then (3 + 1 + 2) % 4 = 2, then (2 + 1 + 3) % 4 = 2.
  EXPECT_EQ(ok(speculative::eagle3_propose(head, request(3, states, std::nullopt))).tokens,
            (std::vector<TokenId>{3, 2, 2}));
  EXPECT_EQ(head.recycled_log, (std::vector<float>{9, 2}));  // the high state, then the step's hidden
  EXPECT_EQ(head.clears, 1);
  head.map = std::vector<TokenId>{7, 6, 5, 4};
  // With a map, a step's index is mapped to a target id. Index (3 + 1 + 2) % 4 = 2 becomes 5.
  EXPECT_EQ(ok(speculative::eagle3_propose(head, request(2, states, std::vector<float>{0, 0}))).tokens,
            (std::vector<TokenId>{3, 5}));
  head.map = std::vector<TokenId>{7};
  // Index 2 has no entry in a one-element map, so the proposal is refused.
  EXPECT_EQ(text_of(speculative::eagle3_propose(head, request(2, states, std::nullopt)).error()),
            "proposer token id is absent from the declared vocabulary map");
  // A budget of one returns only the first token, which needs no map lookup, so the short map is
  // not consulted.
  EXPECT_EQ(ok(speculative::eagle3_propose(head, request(1, states, std::nullopt))).tokens, (std::vector<TokenId>{3}));
  struct Case {
    std::optional<States> states;
    std::optional<std::vector<float>> last;
    const char* text;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "EAGLE-3 proposer requires low/middle/high target hidden states"},
      {States{{1, 0}, {0, 0}}, std::nullopt, "EAGLE-3 requires exactly three target hidden states of width 2"},
      {States{{1, 0}, {0, 0}, {1}}, std::nullopt, "EAGLE-3 requires exactly three target hidden states of width 2"},
      {states, std::vector<float>{1, 2, 3}, "EAGLE-3 recycled target hidden length 3 != hidden 2"},
  };
  // Each malformed input is refused with its own text; head and budget stay the same throughout.
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(speculative::eagle3_propose(head, request(2, c.states, c.last)).error()), c.text);
  }
}

}  // namespace
}  // namespace vantro::engine::core::test
