// Candidate-tree generation over the ONNX proposer/target toys (tests/fixtures/
// candidate_tree_models.py): exactness against plain decoding of the target, the cycle's budget,
// end-of-sequence and rejection behaviour, the driver's refusals and delivery, the host's commit
// rules and the proposer-tree checks.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "candidate_tree_toy.hpp"
#include "core_fakes.hpp"
#include "pipeline/speculative/tree_generation.hpp"
#include "speculative/speculative_block.hpp"
#include "vantro/runtime_config/runtime_config.hpp"
#include "contracts.hpp"
#include "test_files.hpp"
#include "vantro/document/json.hpp"

namespace vantro::engine::speculative {
namespace {

namespace md = metadata;
using core::test::ok;
using ort::OrtTensor;
using turns::WorkflowExecutionAdmission;
using namespace speculative::test;

// Vocabulary size of the toy models; the distribution checks index rows and counts 0 to 7.
constexpr std::size_t kVocab = 8;

using vantro::engine::test_contracts::contract;

// A [shape] int64 tensor; a bad shape fails the test through ok().
OrtTensor i64_tensor(std::vector<std::int64_t> v, std::vector<std::int64_t> shape) {
  return ok(OrtTensor::from_vec_i64(std::move(v), std::move(shape)));
}

// Plain decoding of the target: its anchor row for `context` (an empty tree).
// A target with a token state starts from an empty one.
std::vector<float> plain_row(const ort::Session& target, const std::vector<TokenId>& context) {
  // Feeds the whole context as context_tokens, zero-length candidate, position and accepted
  // inputs, and a [1, 0, 0] mask. The first output is then the target's row for the token after
  // context.
  std::vector<std::int64_t> ids(context.begin(), context.end());
  const auto ctx = ok(OrtTensor::from_vec_i64(ids, {1, static_cast<std::int64_t>(ids.size())}));
  const auto none = ok(OrtTensor::from_vec_i64({}, {1, 0}));
  const auto mask = ok(OrtTensor::from_raw_bytes({}, {1, 0, 0}, ort::TensorElementType::Bool));
  std::vector<std::pair<std::string, const OrtTensor*>> feeds = {{"context_tokens", &ctx},  {"candidate_tokens", &none},
                                                                 {"ancestor_mask", &mask},  {"position_ids", &none},
                                                                 {"accepted_tokens", &none}};
  const auto& inputs = target.input_names();
  // past_tokens is fed only when the session declares it, so one helper serves both the stateless
  // target and target_stateful.onnx.
  if (std::find(inputs.begin(), inputs.end(), "past_tokens") != inputs.end()) feeds.emplace_back("past_tokens", &none);
  auto outputs = ok(target.run(feeds));
  return ok(outputs[0].to_vec_f32());
}

// Reruns the full context at every step, with no cache. It appends the argmax and stops after
// count ids or right after emitting eos, which is kept in the output.
std::vector<TokenId> plain_greedy(const ort::Session& target, std::vector<TokenId> context, std::size_t count,
                                  std::optional<TokenId> eos = std::nullopt) {
  std::vector<TokenId> out;
  while (out.size() < count) {
    const auto row = plain_row(target, context);
    // max_element returns the first maximum, so ties go to the lowest id.
    const auto best = static_cast<TokenId>(std::max_element(row.begin(), row.end()) - row.begin());
    out.push_back(best);
    context.push_back(best);
    if (eos && best == *eos) break;
  }
  return out;
}

// Computed in double, with the maximum subtracted before exp so exp never overflows. For example,
// a row {0, ln 3} gives {0.25, 0.75}.
std::vector<double> softmax(const std::vector<float>& row) {
  const float top = *std::max_element(row.begin(), row.end());
  std::vector<double> p(row.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < row.size(); ++i) sum += p[i] = std::exp(static_cast<double>(row[i] - top));
  for (auto& x : p) x /= sum;
  return p;
}

// Non-greedy sampling at temperature 1, the only sampled setting the tree accepts; 0.7 is refused
// below.
GenerateOptions sampled(std::uint64_t max_new_tokens, std::optional<std::uint64_t> seed) {
  GenerateOptions o;
  o.max_new_tokens = max_new_tokens;
  o.greedy = false;
  o.temperature = 1.0f;
  o.seed = seed;
  return o;
}

// Plain greedy ids of the target after each prompt, as the fixture script computed them with ONNX
// Runtime's Python API.
std::map<std::vector<TokenId>, std::vector<TokenId>> python_greedy() {
  // Prompts and greedy lists are paired by index, up to the shorter list.
  const auto prompts = test_files::id_lists(toy("expected.json"), "prompts");
  const auto greedy = test_files::id_lists(toy("expected.json"), "greedy");
  std::map<std::vector<TokenId>, std::vector<TokenId>> out;
  for (std::size_t i = 0; i < prompts.size() && i < greedy.size(); ++i) out[prompts[i]] = greedy[i];
  return out;
}

// Returns the first n reference ids. It throws when the prompt is missing or its list is too
// short, which fails the test instead of comparing against fewer ids.
std::vector<TokenId> python_greedy(const std::vector<TokenId>& prompt, std::size_t n) {
  const auto all = python_greedy();
  const auto found = all.find(prompt);
  if (found == all.end() || found->second.size() < n) {
    throw std::runtime_error("candidate-tree/expected.json lacks the ids of a prompt");
  }
  return {found->second.begin(), found->second.begin() + static_cast<std::ptrdiff_t>(n)};
}

// The C++ loop the other tests use agrees with the Python one.
TEST(CandidateTreeGeneration, PlainTargetLoopMatchesOnnxRuntimePython) {
  // Every prompt in the reference file is decoded for exactly as many ids as its reference list
  // holds.
  const auto target = open_session("target.onnx");
  for (const auto& [prompt, ids] : python_greedy()) EXPECT_EQ(plain_greedy(target, prompt, ids.size()), ids);
}

// Greedy tree decoding must give plain greedy's ids, text and MaxTokens finish for both
// topologies, for a one-token prompt and for a budget of one.
TEST(CandidateTreeGeneration, GreedyTreeDecodingEqualsPlainDecodingOfTheTarget) {
  const struct {
    const char* name;
    bool mask_topology;
    std::vector<TokenId> prompt;
    std::uint64_t max_new_tokens;
  } cases[] = {
      {"parent indices", false, {1, 2, 3}, 24},
      {"ancestor mask", true, {1, 2, 3}, 24},
      {"single token prompt", false, {6}, 17},
      {"one token of budget", false, {0, 7, 7, 2}, 1},
  };
  // Gathered over all cases: the toy must show at least one cycle that rejects its first node and
  // one that accepts a full path of three.
  bool saw_first_rejection = false, saw_full_acceptance = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Toy toy(c.mask_topology);
    const auto reference = python_greedy(c.prompt, c.max_new_tokens);
    // Each case uses a fresh toy, so its records hold only this run's cycles.
    const auto result = toy.generate(c.prompt, greedy(c.max_new_tokens));
    ASSERT_TRUE(result) << result.error().chained();
    EXPECT_EQ(result->token_ids, reference);
    EXPECT_EQ(result->finish_reason, FinishReason{FinishReason::Kind::MaxTokens});
    std::string text;
    // The expected text is each id rendered as "<id>" and concatenated, so {4, 2} gives "<4><2>".
    for (const auto id : reference) text += fmt::format("<{}>", id);
    EXPECT_EQ(result->text, text);
    // Each cycle commits its accepted nodes and one token of the target, cut by the budget only.
    std::size_t total = 0;
    // Each record is one cycle. Every cycle but the one that reaches the budget commits its
    // accepted nodes plus one target token.
    for (const auto& record : toy.records) {
      total += record.committed_tokens.size();
      // True only for the cycle whose commits bring the running total exactly to the budget.
      const bool last = total == c.max_new_tokens;
      if (!last) {
        EXPECT_EQ(record.committed_tokens.size(), record.accepted_nodes.size() + 1);
      }
      // Three accepted nodes with four commits is a full path of depth three plus the target's
      // token.
      if (record.accepted_nodes.empty() && record.committed_tokens.size() == 1) saw_first_rejection = true;
      if (record.accepted_nodes.size() == 3 && record.committed_tokens.size() == 4) saw_full_acceptance = true;
    }
    EXPECT_EQ(total, reference.size());
    // The speculative-block adapter is counted once per cycle.
    EXPECT_EQ((*toy.pipeline->state.adapter_uses.write().value())["vantro.speculative-block"], toy.records.size());
    // A budget of one needs only a single cycle.
    if (c.max_new_tokens == 1) {
      EXPECT_EQ(toy.records.size(), 1u);
    }
  }
  // The toy exercises both ends of the cycle.
  EXPECT_TRUE(saw_first_rejection);
  EXPECT_TRUE(saw_full_acceptance);
}

// End-of-sequence, the budget and the context limit cut a cycle wherever they fall: on an accepted
// node, on the target's own token after a rejection, inside an accepted path. Where each falls is
// read off a full greedy run of the toy; the ids are plain decoding's.
TEST(CandidateTreeGeneration, EndOfSequenceBudgetAndContextCutTheCycle) {
  const std::vector<TokenId> prompt = {1, 2, 3};
  constexpr std::uint64_t kBudget = 24;
  // Where the request is cut: by an eos on an accepted node, by an eos on the target's token after
  // a rejection, by the token budget, or by the context limit.
  enum class Cut { EosOnAcceptedNode, EosAfterFirstRejection, Budget, Context };
  const struct {
    const char* name;
    bool mask_topology;
    Cut cut;
  } cases[] = {
      {"eos on an accepted node", false, Cut::EosOnAcceptedNode},
      {"eos on an accepted node, ancestor mask", true, Cut::EosOnAcceptedNode},
      {"eos on the target's token after a first rejection", false, Cut::EosAfterFirstRejection},
      {"budget inside an accepted path", false, Cut::Budget},
      {"budget inside an accepted path, ancestor mask", true, Cut::Budget},
      {"context limit inside an accepted path", false, Cut::Context},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Toy probe(c.mask_topology);
    // A full run at budget 24 fixes the ids and the cycle layout that the cut is chosen from. It
    // must match the reference first.
    const auto full = probe.generate(prompt, greedy(kBudget));
    ASSERT_TRUE(full) << full.error().chained();
    const auto& ids = full->token_ids;
    ASSERT_EQ(ids, python_greedy(prompt, kBudget));
    // True when t first occurs in ids at index at, so an eos set to t stops exactly there and not
    // earlier.
    const auto first_at = [&](TokenId t, std::size_t at) {
      return static_cast<std::size_t>(std::find(ids.begin(), ids.end(), t) - ids.begin()) == at;
    };
    // The cycle to cut and how many ids the request ends with.
    std::optional<std::size_t> cycle;
    // keep is how many ids the cut request should end with; start is how many ids the cycles
    // before the candidate cycle committed.
    std::size_t keep = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < probe.records.size() && !cycle; ++i) {
      const auto& r = probe.records[i];
      const auto& t = r.committed_tokens;
      switch (c.cut) {
        case Cut::EosOnAcceptedNode:
          // Takes a cycle of at least three commits whose second token first appears at start + 1.
          // An eos there keeps start + 2 ids; with start 4 and commits {a, b, c}, the eos is b and
          // keep is 6.
          if (t.size() >= 3 && first_at(t[1], start + 1)) cycle = i, keep = start + 2;
          break;
        case Cut::EosAfterFirstRejection:
          // A cycle with no accepted nodes commits only the target's token. If that token first
          // appears at start, an eos on it keeps start + 1 ids.
          if (r.accepted_nodes.empty() && first_at(t[0], start)) cycle = i, keep = start + 1;
          break;
        case Cut::Budget:
        case Cut::Context:
          // Any cycle with at least three commits; keeping start + 2 cuts it after two of them.
          if (t.size() >= 3) cycle = i, keep = start + 2;
          break;
      }
      // start advances only past cycles that were not chosen, so it counts exactly the ids
      // committed before the cut cycle.
      if (!cycle) start += t.size();
    }
    ASSERT_TRUE(cycle) << "the toy's run has no cycle to cut this way";
    Toy toy(c.mask_topology);
    auto options = greedy(kBudget);
    FinishReason::Kind finish = FinishReason::Kind::EosToken;
    std::optional<TokenId> eos;
    if (c.cut == Cut::EosOnAcceptedNode || c.cut == Cut::EosAfterFirstRejection) {
      // The eos is the last id to keep.
      eos = ids[keep - 1];
      options.eos_token_ids = {*eos};
    } else if (c.cut == Cut::Budget) {
      options.max_new_tokens = keep;
      finish = FinishReason::Kind::MaxTokens;
    } else {
      // The context counts prompt plus generated ids, so prompt.size() + keep leaves room for
      // exactly keep ids.
      options.max_context = prompt.size() + keep;
      finish = FinishReason::Kind::Length;
    }
    const auto result = toy.generate(prompt, options);
    ASSERT_TRUE(result) << result.error().chained();
    EXPECT_EQ(result->token_ids, std::vector<TokenId>(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(keep)));
    // The ids are also checked directly against plain greedy with the same eos, without relying on
    // the probe run.
    EXPECT_EQ(result->token_ids, plain_greedy(toy.pipeline->sessions.at("verify"), prompt, keep, eos));
    EXPECT_EQ(result->finish_reason, FinishReason{finish});
    // No cycle runs after the cut one.
    ASSERT_EQ(toy.records.size(), *cycle + 1);
    const auto& last = toy.records.back();
    // The cut cycle commits only the ids between start and keep.
    EXPECT_EQ(last.committed_tokens.size(), keep - start);
    // The cut dropped verified tokens of the cycle, except where the end-of-sequence id was its last.
    if (c.cut != Cut::EosAfterFirstRejection) {
      // With an eos on the target's token after a rejection, the cycle commits 1 = 0 + 1, so no
      // verified token is dropped. Every other cut commits fewer than accepted + 1.
      EXPECT_LT(last.committed_tokens.size(), last.accepted_nodes.size() + 1);
    }
    // Drafts were rejected before the cut: not every cycle accepted a full path of the tree.
    std::size_t accepted = 0;
    for (const auto& r : toy.records) accepted += r.accepted_nodes.size();
    // Three accepted nodes per cycle would be a full path every time; the total must stay below
    // that.
    EXPECT_LT(accepted, 3 * toy.records.size());
  }
}

// Sampled tree decoding must be repeatable for a seed, vary across seeds and without a seed, and
// match the target's distribution over the first two tokens.
TEST(CandidateTreeGeneration, SampledTreeDecodingFollowsTheTargetDistribution) {
  Toy toy;
  const std::vector<TokenId> prompt = {1, 2, 3};
  const auto& target = toy.pipeline->sessions.at("verify");
  // The same seed gives the same tokens; several seeds give different runs.
  std::set<std::vector<TokenId>> distinct;
  // Two runs with the same seed must agree and produce the full 12 tokens.
  for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
    const auto a = toy.generate(prompt, sampled(12, seed));
    ASSERT_TRUE(a) << a.error().chained();
    const auto b = toy.generate(prompt, sampled(12, seed));
    ASSERT_TRUE(b);
    EXPECT_EQ(a->token_ids, b->token_ids);
    EXPECT_EQ(a->token_ids.size(), 12u);
    distinct.insert(a->token_ids);
  }
  // Five seeds must give at least two different runs.
  EXPECT_GT(distinct.size(), 1u);
  // Without a seed the generator draws from entropy, as plain decoding does: unseeded runs differ
  // (a few runs can agree by chance, so it draws until two differ, up to 32 runs).
  std::set<std::vector<TokenId>> unseeded;
  // The loop ends as soon as two different runs are seen, so agreement by chance in a few runs
  // does not fail the test.
  for (int run = 0; run < 32 && unseeded.size() < 2; ++run) {
    const auto r = toy.generate(prompt, sampled(12, std::nullopt));
    ASSERT_TRUE(r) << r.error().chained();
    unseeded.insert(r->token_ids);
  }
  EXPECT_GT(unseeded.size(), 1u);

  // Over many seeds the first two tokens follow plain decoding of the target (chi-square, 7
  // degrees of freedom each, p = 0.001 bound 24.32); a wrong acceptance ratio or residual shifts it.
  const auto first = softmax(plain_row(target, prompt));
  // The marginal of the second token: the sum over a of P(a | prompt) × P(b | prompt + a).
  std::vector<double> second(kVocab, 0.0);
  for (std::size_t a = 0; a < kVocab; ++a) {
    auto context = prompt;
    context.push_back(static_cast<TokenId>(a));
    const auto next = softmax(plain_row(target, context));
    for (std::size_t b = 0; b < kVocab; ++b) second[b] += first[a] * next[b];
  }
  // Seeds 1000 to 4999, one sampled pair per seed.
  constexpr int kRuns = 4000;
  std::vector<double> seen_first(kVocab, 0.0), seen_second(kVocab, 0.0);
  for (int seed = 0; seed < kRuns; ++seed) {
    const auto r = toy.generate(prompt, sampled(2, 1000 + seed));
    ASSERT_TRUE(r) << r.error().chained();
    ASSERT_EQ(r->token_ids.size(), 2u);
    seen_first[r->token_ids[0]] += 1;
    seen_second[r->token_ids[1]] += 1;
  }
  // Pearson's statistic over the 8 ids. An id whose expected count is essentially zero is left out
  // of the sum, and it must never be drawn.
  const auto chi = [&](const std::vector<double>& seen, const std::vector<double>& p) {
    double x = 0.0;
    for (std::size_t i = 0; i < kVocab; ++i) {
      const double expected = p[i] * kRuns;
      if (expected < 1e-9) {
        EXPECT_EQ(seen[i], 0.0) << "token " << i;
        continue;
      }
      x += (seen[i] - expected) * (seen[i] - expected) / expected;
    }
    return x;
  };
  EXPECT_LT(chi(seen_first, first), 24.32);
  EXPECT_LT(chi(seen_second, second), 24.32);
}

// The target's token state (target_stateful.onnx) stands in for a KV cache: its verification pass
// writes the tree's nodes into it, so only a state recomputed on the committed path, never the
// verification pass's, keeps later cycles equal to plain decoding.
void add_token_state(ToyPackage& p) {
  // Gives the verify component an int64 [1, p] token state. It adds a past/present port pair, an
  // application-supplied "past" input, a "kv" cell initialised from it and served with sequence
  // axis 1, a read-write alias for verify, bindings on the verify step, and kv as the contract's
  // rollback state.
  const auto tokens = ToyPackage::contract_of("int64", {std::uint64_t{1}, std::string("p")});
  auto& verify = p.workflow.components.at("verify");
  verify.ports.inputs["past_tokens"] = tokens;
  verify.ports.outputs["present_tokens"] = ToyPackage::contract_of("int64", {std::uint64_t{1}, std::string("q")});
  md::WorkflowInput past;
  past.contract = tokens;
  past.role = md::OpaqueRole{};
  past.source = md::ApplicationSource{"past"};
  p.workflow.inputs["past"] = past;
  md::WorkflowStateCell cell;
  cell.contract = tokens;
  cell.initializer = "past";
  cell.service_group = "kv";
  p.workflow.state["kv"] = cell;
  p.workflow.serving.emplace();
  auto& group = p.workflow.serving->state_service.groups["kv"];
  // Axis 1 is the token dimension of the [1, p] state.
  group.sequence_axis = 1;
  group.ports["verify"]["kv"] =
      md::StatePortAlias{"past_tokens", std::string("present_tokens"), md::StatePortAccess::ReadWrite, std::nullopt, std::nullopt};
  // steps[1] is the verify invocation, where the new ports get their workflow values.
  auto& invoke = std::get<md::InvokeStep>(p.workflow.steps[1]);
  invoke.inputs["past_tokens"] = "past";
  invoke.outputs["present_tokens"] = "verify.present";
  p.contract.rollback_state = {"kv"};
}

TEST(CandidateTreeGeneration, TargetStateReturnsToTheCommittedPathAfterEachCycle) {
  const struct {
    const char* name;
    std::vector<TokenId> prompt;
    std::uint64_t max_new_tokens;
  } cases[] = {
      {"three token prompt", {1, 2, 3}, 24},
      {"single token prompt", {6}, 17},
      {"repeated tokens", {0, 7, 7, 2}, 11},
  };
  bool saw_partial_tree = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses parent-index topology with the token-state edit applied and the stateful target model.
    // Admission must still select candidate-tree execution.
    Toy toy(false, add_token_state, "target_stateful.onnx");
    ASSERT_TRUE(std::holds_alternative<WorkflowExecutionAdmission::CandidateTree>(toy.admission.value));
    // Each run starts with an empty [1, 0] token state.
    toy.supplied["past"] = [] { return i64_tensor({}, {1, 0}); };
    const auto& target = toy.pipeline->sessions.at("verify");
    const auto result = toy.generate(c.prompt, greedy(c.max_new_tokens));
    ASSERT_TRUE(result) << result.error().chained();
    EXPECT_EQ(result->token_ids, plain_greedy(target, c.prompt, c.max_new_tokens));
    // A cycle accepted nodes and rejected a child of its last accepted node, and more cycles followed.
    for (std::size_t i = 0; i + 1 < toy.records.size(); ++i) {
      const auto& r = toy.records[i];
      if (r.accepted_nodes.empty()) continue;
      const auto last = r.accepted_nodes.back();
      if (std::find(r.node_parents.begin(), r.node_parents.end(), std::optional<std::size_t>(last)) != r.node_parents.end()) {
        saw_partial_tree = true;
      }
    }
  }
  EXPECT_TRUE(saw_partial_tree);
}

// Each case edits a fresh toy or its options. A refusal must carry the exact message and leave the
// turn count at 0, and only the unavailable admission is refused with the stored admission's typed
// error.
TEST(CandidateTreeGeneration, RefusalsBeforeAnyComponentRuns) {
  const std::string absent =
      "candidate-tree sampling admission failed before component execution: speculative sampling was requested, but "
      "speculative.verification.probabilities is absent. Declare both proposal and target probability outputs for "
      "distribution-preserving rejection sampling, or use greedy verification.";
  const std::string inexact =
      "candidate-tree sampling currently preserves the exact declared target distribution only; "
      "temperature/logit processors/grammar require matching proposer-side transforms and are refused before "
      "transaction admission";
  // Pins the length of the literal that the temperature and top_k cases compare against.
  EXPECT_EQ(inexact.size(), 212u);
  const struct {
    const char* name;
    std::function<void(Toy&, GenerateOptions&)> edit;
    std::string error;  // empty: the generation runs
    bool typed = false;  // the refusal is the stored admission's own typed error
  } cases[] = {
      {"no budget", [](Toy&, GenerateOptions& o) { o.max_new_tokens = 0; },
       "candidate-tree generation requires max_new_tokens to be positive"},
      {"native backend", [](Toy& t, GenerateOptions&) { t.backend = EngineDecodeBackend::Native; },
       "candidate-tree execution is implemented for the ORT workflow backend; selected backend is Native"},
      {"no contract", [](Toy& t, GenerateOptions&) { t.contract.reset(); },
       "candidate-tree generation was selected without a speculative contract"},
      {"admission none", [](Toy& t, GenerateOptions&) { t.admission = WorkflowExecutionAdmission{}; },
       "candidate-tree generation has no construction-time SSA/dataflow execution plan"},
      {"unavailable admission",
       [](Toy& t, GenerateOptions&) {
         t.admission = WorkflowExecutionAdmission{WorkflowExecutionAdmission::CandidateTreeUnavailable{"1", "why"}};
       },
       "package declares canonical candidate-tree speculation (vantro.speculative@1), but this runtime cannot execute "
       "the declared candidate-tree variant: why. Refusing before component/session/state/output mutation rather than "
       "silently running plain, MTP, or DFlash generation. Re-export the package with the exact version-1 ORT "
       "candidate-tree ABI or select a runtime that implements this variant.",
       true},
      {"temperature 0.7", [](Toy&, GenerateOptions& o) { o = sampled(4, 1); o.temperature = 0.7f; }, inexact},
      {"top k with sampling", [](Toy&, GenerateOptions& o) { o = sampled(4, 1); o.top_k = 40; }, inexact},
      {"temperature 1 without probabilities",
       [](Toy& t, GenerateOptions& o) {
         o = sampled(4, 1);
         t.contract->verification.probabilities.reset();
       },
       absent},
      {"temperature 0 with top k 40 is greedy",
       [](Toy&, GenerateOptions& o) {
         // Temperature 0 makes decoding greedy even with top_k 40, so the run is admitted and
         // yields its 4 tokens.
         o = sampled(4, 1);
         o.temperature = 0.0f;
         o.top_k = 40;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Toy toy;
    auto options = greedy(4);
    c.edit(toy, options);
    const auto result = toy.generate({1, 2, 3}, options);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().chained();
      EXPECT_EQ(result->token_ids.size(), 4u);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(result.error().holds<turns::WorkflowSessionError>(), c.typed);
    // No refused request began a turn.
    EXPECT_EQ((*toy.pipeline->state.turn_count.read().value()), 0u);
  }
}

// Generation is checked against the context limit, from a prompt that fills it to one token of
// room.
TEST(CandidateTreeGeneration, PromptAtTheContextLimitFinishesWithoutATurn) {
  // A three-token prompt with max_context 3 has no room, so it finishes with Length, no tokens and
  // no turn.
  Toy toy;
  auto options = greedy(4);
  options.max_context = 3;
  const auto result = toy.generate({1, 2, 3}, options);
  ASSERT_TRUE(result) << result.error().chained();
  EXPECT_TRUE(result->token_ids.empty());
  EXPECT_EQ(result->text, "");
  EXPECT_EQ(result->finish_reason, FinishReason{FinishReason::Kind::Length});
  EXPECT_EQ((*toy.pipeline->state.turn_count.read().value()), 0u);
  // One token of room: the first cycle keeps one token and the request ends at the bound.
  options.max_context = 4;
  // With max_context 4, one id fits. The first cycle keeps only that id and the request finishes
  // with Length.
  const auto bounded = toy.generate({1, 2, 3}, options);
  ASSERT_TRUE(bounded) << bounded.error().chained();
  EXPECT_EQ(bounded->token_ids, plain_greedy(toy.pipeline->sessions.at("verify"), {1, 2, 3}, 1));
  EXPECT_EQ(bounded->finish_reason, FinishReason{FinishReason::Kind::Length});
}

// Covers streaming after the commit, a callback that fails, and a cancellation at output
// publication.
TEST(CandidateTreeGeneration, DeliveryAfterTheCommit) {
  Toy toy;
  std::vector<std::string> seen;
  std::vector<std::optional<FinishReason>> finishes;
  workflow::StreamCallback stream = [&](const workflow::StreamChunk& chunk) -> std::expected<void, EngineError> {
    seen.push_back(chunk.text);
    finishes.push_back(chunk.finish);
    return {};
  };
  const auto result = toy.generate({1, 2, 3}, greedy(5), stream);
  ASSERT_TRUE(result) << result.error().chained();
  // One chunk is streamed per committed token, each chunk's text is that id as "<id>", and only
  // the fifth chunk carries the finish.
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(seen[i], fmt::format("<{}>", result->token_ids[i]));
    EXPECT_EQ(finishes[i].has_value(), i == 4);
  }

  // A callback failing on the second token: the turn stays committed and the error reports it.
  int calls = 0;
  // Fails on the second call, which the error reports as token 1, counting from zero.
  workflow::StreamCallback failing = [&](const workflow::StreamChunk&) -> std::expected<void, EngineError> {
    if (++calls == 2) return std::unexpected(EngineError::static_message("client went away"));
    return {};
  };
  const auto turns_before = (*toy.pipeline->state.turn_count.write().value());
  const auto failed = toy.generate({1, 2, 3}, greedy(5), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(),
            "candidate-tree output delivery failed after semantic commit for 5 token(s); committed state remains "
            "durable and this partial delivery will not be replayed automatically: callback failed at token 1: client "
            "went away");
  // The turn count still rises by one, so the commit stood although delivery failed.
  EXPECT_EQ((*toy.pipeline->state.turn_count.read().value()), turns_before + 1);

  // A cancellation at the output boundary with a stream: nothing is delivered.
  workflow::GenerationControl control;
  // The boundary hook maps each checkpoint to its numeric value, and stop matches only
  // BeforeOutputPublication. The turn commits and delivery is cancelled before any chunk is sent.
  control.boundary = [](workflow::GenerationCheckpoint b) -> std::expected<std::uint64_t, EngineError> {
    return static_cast<std::uint64_t>(b);
  };
  control.stop = [](std::uint64_t token) { return token == static_cast<std::uint64_t>(GenerationBoundary::BeforeOutputPublication); };
  seen.clear();
  const auto cancelled = toy.generate({1, 2, 3}, greedy(5), stream, control);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().to_string(),
            "candidate-tree output delivery failed after semantic commit for 5 token(s); committed state remains "
            "durable and this partial delivery will not be replayed automatically: delivery was cancelled before the "
            "first callback");
  EXPECT_TRUE(seen.empty());
}

// A stop at a boundary before the commit must abort the turn with a message naming the boundary,
// set the control to Cancelled and publish nothing.
TEST(CandidateTreeGeneration, StopAtABoundaryAbortsTheTurn) {
  const struct {
    GenerationBoundary boundary;
    const char* text;
  } cases[] = {
      {GenerationBoundary::BeforeProposer, "before proposer execution"},
      {GenerationBoundary::AfterVerifier, "after verifier execution"},
      {GenerationBoundary::BeforeSemanticCommit, "before semantic commit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Toy toy;
    workflow::GenerationControl control;
    control.boundary = [](workflow::GenerationCheckpoint b) -> std::expected<std::uint64_t, EngineError> {
      return static_cast<std::uint64_t>(b);
    };
    const auto wanted = static_cast<std::uint64_t>(c.boundary);
    control.stop = [wanted](std::uint64_t token) { return token == wanted; };
    // No stream is given, so only the boundaries and the stop decide the outcome.
    const auto result = toy.generate({1, 2, 3}, greedy(6), std::nullopt, control);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              fmt::format("candidate-tree generation cancelled {}; the admitted turn aborted to its explicit committed "
                          "baseline",
                          c.text));
    EXPECT_EQ(control.load(), workflow::GenerationControl::Cancelled);
    EXPECT_TRUE((*toy.pipeline->state.committed_publications.read().value()).empty());
  }
}

TEST(CandidateTreeGeneration, ComponentOutputsMustBeBoundByTheInvocation) {
  // The target's "checks" output left unbound: admission passes, the first target run fails and
  // the turn aborts without a commit.
  Toy toy(false, [](ToyPackage& p) { std::get<md::InvokeStep>(p.workflow.steps[1]).outputs.erase("checks"); });
  ASSERT_TRUE(std::holds_alternative<WorkflowExecutionAdmission::CandidateTree>(toy.admission.value));
  const auto result = toy.generate({1, 2, 3}, greedy(4));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "candidate-tree component 'verify' produced unbound output 'checks'");
  EXPECT_TRUE((*toy.pipeline->state.committed_publications.read().value()).empty());

  workflow::ValueEnv produced;
  const auto none = i64_tensor({}, {1, 0});
  // A component name that is neither the plan's proposer nor its target is refused.
  const auto refused = invoke_candidate_tree_component(*toy.pipeline, toy.plan(), "other", none, nullptr, none, {}, produced);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "candidate-tree component 'other' is neither proposer 'draft' nor target 'verify'");
  // Invoking the target without a proposal leaves no derived ancestor mask, and the call is
  // refused.
  const auto no_derived = invoke_candidate_tree_component(*toy.pipeline, toy.plan(), "verify", none, nullptr, none, {}, produced);
  ASSERT_FALSE(no_derived);
  EXPECT_EQ(no_derived.error().to_string(), "candidate-tree target invocation omitted derived ancestor mask");
}

TEST(CandidateTreeExecutionPlanSummary, CopiesThePlanAndTheContract) {
  // The ancestor-mask toy, so the summary's topology reads "ancestor_mask".
  Toy toy(true);
  const auto summary = candidate_tree_execution_plan(toy.contract, toy.admission);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->version, "1");
  EXPECT_EQ(summary->proposer, "draft");
  EXPECT_EQ(summary->target, "verify");
  EXPECT_EQ(summary->topology, "ancestor_mask");
  EXPECT_EQ(summary->max_proposal_width, 4u);
  EXPECT_TRUE(summary->distribution_preserving);
  EXPECT_TRUE(summary->probabilities_declared);
  EXPECT_FALSE(summary->reserved);
  // Without a contract, or with an empty admission, there is no summary.
  EXPECT_FALSE(candidate_tree_execution_plan(std::nullopt, toy.admission));
  EXPECT_FALSE(candidate_tree_execution_plan(toy.contract, WorkflowExecutionAdmission{}));
}

// ---- The host's commit rules ----------------------------------------------------------------------

class NoComponents final : public CandidateTreeComponents {
 public:
  // Components that do no work. They report no rollback participants, accept every invocation,
  // fail on read_proposal and verify, and clone values on copy, so the host's commit rules run
  // without any model.
  std::expected<RollbackParticipants, EngineError> collect_rollback_participants(workflow::HostedInvocation&) override {
    return RollbackParticipants{};
  }
  std::expected<void, EngineError> invoke(std::string_view, const OrtTensor&, const CandidateTreeProposal*,
                                          const OrtTensor&, RollbackParticipants&, workflow::HostedInvocation&) override {
    return {};
  }
  std::expected<CandidateTreeProposal, EngineError> read_proposal(workflow::HostedInvocation&) override {
    return std::unexpected(EngineError::static_message("unused"));
  }
  std::expected<TreeGreedyOutcome, EngineError> verify(const CandidateTreeProposal&, bool, decode::SamplingRng*,
                                                       workflow::HostedInvocation&) override {
    return std::unexpected(EngineError::static_message("unused"));
  }
  std::optional<std::string> state_output_port(std::string_view, std::string_view) const override { return std::nullopt; }
  std::expected<OrtTensor, EngineError> copy_value(const OrtTensor& value) const override { return workflow::clone_value(value); }
};

struct HostRig {
  // The host's plan publishes canonical output "tokens" at steps[2]. The seam holds the
  // accepted-path record (5, 6, 7 by default), marks turn 7 as begun and shares the caller's
  // control.
  explicit HostRig(workflow::GenerationControl& control, std::vector<TokenId> generated = {5, 6, 7}) {
    plan.proposer = "draft";
    plan.target = "verify";
    plan.proposer_location = "pipeline.workflow.steps[0]";
    plan.target_location = "pipeline.workflow.steps[1]";
    plan.canonical_token_output = "tokens";
    plan.token_emit_sites = {{"pipeline.workflow.steps[2]"}};
    CandidateTreeSeamState seam;
    seam.generated = std::move(generated);
    seam.control = &control;
    seam.turn_begun = true;
    seam.turn = TurnTransactionId{7};
    host.emplace(plan, components, std::move(seam));
  }
  CandidateTreeAdmission plan;
  NoComponents components;
  std::optional<CandidateTreeHost> host;
};

TEST(CandidateTreeHostCommit, CanonicalOutputAndTheOneSemanticCommit) {
  const std::string prefix_error =
      "candidate-tree canonical generated-token output 'tokens' at pipeline.workflow.steps[2] emitted tokens that are "
      "not the committed accepted-path record";
  {
    workflow::GenerationControl control;
    HostRig rig(control);
    const std::vector<TokenId> a = {5, 6}, b = {7};
    // The staged output arrives in two pieces that together match the record; validation then
    // succeeds and the control reads 2.
    EXPECT_TRUE(rig.host->observe_staged_output(a));
    EXPECT_TRUE(rig.host->observe_staged_output(b));
    EXPECT_TRUE(rig.host->validate_semantic_commit());
    EXPECT_EQ(control.load(), 2);
    // A second host sharing the control cannot take a second commit.
    HostRig second(control);
    const std::vector<TokenId> all = {5, 6, 7};
    ASSERT_TRUE(second.host->observe_staged_output(all));
    auto refused = second.host->validate_semantic_commit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "candidate-tree checkpoint failed before semantic commit: generation control cannot begin a second "
              "semantic commit from state 2");
    // Committing after the first host's own validation leaves the control at 1.
    rig.host->commit_staged(workflow::TurnCommitted{});
    EXPECT_EQ(control.load(), 1);
  }
  {
    workflow::GenerationControl control;
    HostRig rig(control);
    // The output differs at its second token, so it is refused as soon as it is observed, before
    // any validation.
    const std::vector<TokenId> wrong = {5, 8};
    auto refused = rig.host->observe_staged_output(wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), prefix_error);
  }
  {
    workflow::GenerationControl control;
    HostRig rig(control);
    // A proper prefix of the record passes observation but is refused at validation as diverged.
    const std::vector<TokenId> partial = {5, 6};
    ASSERT_TRUE(rig.host->observe_staged_output(partial));
    auto diverged = rig.host->validate_semantic_commit();
    ASSERT_FALSE(diverged);
    EXPECT_EQ(diverged.error().to_string(),
              "candidate-tree canonical generated-token output 'tokens' at pipeline.workflow.steps[2] diverged from the "
              "committed accepted-path record before semantic commit; the authored S4 emit must publish every accepted "
              "token exactly once");
    // Without a prior commit, commit_staged leaves an open control open.
    rig.host->commit_staged(workflow::TurnCommitted{});
    EXPECT_EQ(control.load(), 0);
  }
  {
    workflow::GenerationControl control;
    // The empty record and empty output agree, so only the stop probe can refuse this validation.
    HostRig rig(control, {});
    // The probe answers yes only once the semantic-commit boundary has been reached.
    auto reached = std::make_shared<GenerationBoundary>(GenerationBoundary::AfterLoopSetup);
    rig.host->seam().checkpoint = [reached](GenerationBoundary b) -> std::expected<void, EngineError> {
      *reached = b;
      return {};
    };
    rig.host->seam().stop_probe = [reached] { return *reached == GenerationBoundary::BeforeSemanticCommit; };
    auto cancelled = rig.host->validate_semantic_commit();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().to_string(),
              "candidate-tree generation cancelled before semantic commit; the admitted turn aborted to its explicit "
              "committed baseline");
    EXPECT_EQ(control.load(), 1);
  }
  {
    // An owned commit that is aborted leaves the control Aborted.
    workflow::GenerationControl control;
    HostRig rig(control, {});
    // An empty record validates, and aborting afterwards leaves the control at 3.
    ASSERT_TRUE(rig.host->validate_semantic_commit());
    rig.host->abort_staged(workflow::TurnAbortToBaseline{});
    EXPECT_EQ(control.load(), 3);
  }
}

// ---- The proposer's tree --------------------------------------------------------------------------

OrtTensor i64(std::vector<std::int64_t> v, std::vector<std::int64_t> shape) {
  return ok(OrtTensor::from_vec_i64(std::move(v), std::move(shape)));
}

// read_candidate_tree checks, in order: the tokens exist, are int64, have shape [1, n] with n ≥ 1
// and n ≤ width, and are non-negative. It then checks the topology exists, is int64 and has the
// tokens' shape, and that no siblings share a token. It derives an ancestor mask of [1, n, n].
TEST(CandidateTreeValues, ReadCandidateTreeChecksInOrder) {
  CandidateTreeAdmission plan;
  plan.candidate_tokens_value = "cand";
  plan.topology_value = "parents";
  // With width 3, both accepted trees have three nodes, hence the [1, 3, 3] mask checked below.
  plan.max_proposal_width = 3;
  const struct {
    const char* name;
    std::optional<OrtTensor> (*tokens)();
    std::optional<OrtTensor> (*parents)();
    std::string error;
  } cases[] = {
      {"no tokens", [] { return std::optional<OrtTensor>(); }, [] { return std::optional<OrtTensor>(); },
       "candidate-tree proposer did not produce candidate token value 'cand'"},
      {"float tokens", [] { return std::optional<OrtTensor>(ok(OrtTensor::from_vec_f32({1}, {1, 1}))); },
       [] { return std::optional<OrtTensor>(); }, "candidate-tree tokens have Float32; expected int64"},
      {"two rows", [] { return std::optional<OrtTensor>(i64({1, 2, 3, 4, 5, 6}, {2, 3})); },
       [] { return std::optional<OrtTensor>(); },
       "candidate-tree tokens have shape [2, 3]; expected isolated [1, candidates] with at least one candidate"},
      {"no candidates", [] { return std::optional<OrtTensor>(i64({}, {1, 0})); }, [] { return std::optional<OrtTensor>(); },
       "candidate-tree tokens have shape [1, 0]; expected isolated [1, candidates] with at least one candidate"},
      {"wider than declared", [] { return std::optional<OrtTensor>(i64({1, 2, 3, 4}, {1, 4})); },
       [] { return std::optional<OrtTensor>(); },
       "candidate-tree proposer emitted 4 candidates, exceeding declared max_proposal_width 3"},
      {"negative token", [] { return std::optional<OrtTensor>(i64({1, -2}, {1, 2})); },
       [] { return std::optional<OrtTensor>(); },
       "candidate-tree token at flattened node 1 is -2, outside the non-negative u32 token domain"},
      {"no topology", [] { return std::optional<OrtTensor>(i64({1, 2}, {1, 2})); }, [] { return std::optional<OrtTensor>(); },
       "candidate-tree proposer did not produce topology value 'parents'"},
      {"parents as bool", [] { return std::optional<OrtTensor>(i64({1, 2}, {1, 2})); },
       [] { return std::optional<OrtTensor>(ok(OrtTensor::from_raw_bytes({0, 0}, {1, 2}, ort::TensorElementType::Bool))); },
       "candidate-tree parent topology has Bool; expected int64"},
      {"parents shape", [] { return std::optional<OrtTensor>(i64({1, 2}, {1, 2})); },
       [] { return std::optional<OrtTensor>(i64({-1, 0, 1}, {1, 3})); },
       "candidate-tree parent topology has shape [1, 3]; expected [1, 2]"},
      {"repeated roots", [] { return std::optional<OrtTensor>(i64({4, 4}, {1, 2})); },
       [] { return std::optional<OrtTensor>(i64({-1, -1}, {1, 2})); },
       "candidate-tree siblings under parent None repeat token 4; target verification could not identify one accepted "
       "node"},
      {"repeated children", [] { return std::optional<OrtTensor>(i64({4, 5, 5}, {1, 3})); },
       [] { return std::optional<OrtTensor>(i64({-1, 0, 0}, {1, 3})); },
       "candidate-tree siblings under parent Some(0) repeat token 5; target verification could not identify one "
       "accepted node"},
      {"flat tree of width 3", [] { return std::optional<OrtTensor>(i64({4, 5, 6}, {1, 3})); },
       [] { return std::optional<OrtTensor>(i64({-1, -1, -1}, {1, 3})); }, ""},
      {"chain of width 3", [] { return std::optional<OrtTensor>(i64({4, 4, 4}, {1, 3})); },
       [] { return std::optional<OrtTensor>(i64({-1, 0, 1}, {1, 3})); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workflow::ValueEnv produced;
    if (auto t = c.tokens()) produced.insert("cand", std::move(*t));
    if (auto p = c.parents()) produced.insert("parents", std::move(*p));
    // A value left out of the env stands for the proposer not producing it.
    auto read = read_candidate_tree(plan, produced);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->derived.ancestor_mask.shape(), (std::vector<std::int64_t>{1, 3, 3}));
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().to_string(), c.error);
  }
  // A chain: the derived mask rows and depths.
  workflow::ValueEnv produced;
  // Parents {−1, 0, 0}: node 0 is a root and nodes 1 and 2 are its children. Each mask row marks
  // the node and its ancestors, giving {1,0,0}, {1,1,0} and {1,0,1}, and the depths are 0, 1, 1.
  produced.insert("cand", i64({4, 5, 6}, {1, 3}));
  produced.insert("parents", i64({-1, 0, 0}, {1, 3}));
  auto read = ok(read_candidate_tree(plan, produced));
  EXPECT_EQ(ok(read.derived.ancestor_mask.to_vec_bool()), (std::vector<std::uint8_t>{1, 0, 0, 1, 1, 0, 1, 0, 1}));
  EXPECT_EQ(ok(read.derived.position_ids.to_vec_i64()), (std::vector<std::int64_t>{0, 1, 1}));
}

// verify_candidate_tree_sampling checks the bindings before drawing anything. In each row, the
// logits' argmax must agree with the target probabilities' argmax. Each proposal row may put mass
// only on declared children of that row's parent. Missing proposal probabilities are refused.
TEST(CandidateTreeValues, SamplingChecksBeforeAnyVariateIsDrawn) {
  CandidateTreeAdmission plan;
  plan.verifier_output_value = "logits";
  plan.proposal_probabilities_value = "pp";
  plan.target_probabilities_value = "tp";
  // Two roots (tokens 1 and 2) over a vocabulary of 3.
  CandidateTree tree = {{std::nullopt, 0, 1}, {std::nullopt, 0, 2}};
  const auto rows = [](std::vector<float> v) { return ok(OrtTensor::from_vec_f32(std::move(v), {1, 3, 3})); };
  // Row 0 puts 0.5 on each root token (1 and 2) and nothing on token 0.
  const std::vector<float> proposal = {0, 0.5f, 0.5f, 0.2f, 0.3f, 0.5f, 0.2f, 0.3f, 0.5f};
  const std::vector<float> target = {0.1f, 0.2f, 0.7f, 0.6f, 0.2f, 0.2f, 0.6f, 0.2f, 0.2f};
  // The per-row argmaxes are 2, 0 and 0, matching the target rows' maxima of 0.7, 0.6 and 0.6.
  const std::vector<float> logits = {0, 1, 3, 3, 1, 1, 3, 1, 1};
  const struct {
    const char* name;
    std::vector<float> proposal, target, logits;
    std::string error;
  } cases[] = {
      {"argmax disagreement on row 0", proposal, target, {3, 1, 0, 3, 1, 1, 3, 1, 1},
       "candidate-tree target logits and probability bindings disagree on row 0; bind outputs from the same verifier "
       "distribution"},
      {"proposal mass outside the roots", {0.2f, 0.4f, 0.4f, 0.2f, 0.3f, 0.5f, 0.2f, 0.3f, 0.5f}, target, logits,
       "candidate-tree proposal row 0 assigns probability 0.2 to token 0, which is not a declared child of parent None; "
       "the sampled path could leave the emitted tree"},
      {"valid", proposal, target, logits, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workflow::ValueEnv produced;
    produced.insert("pp", rows(c.proposal));
    produced.insert("tp", rows(c.target));
    produced.insert("logits", rows(c.logits));
    // before is the first variate of seed 9. The generator is then reseeded, so if a refusal drew
    // nothing, its next draw still equals before.
    auto rng = decode::seed_rng_from_u64(9);
    const auto before = rng.next_u64();
    rng = decode::seed_rng_from_u64(9);
    auto verified = verify_candidate_tree_sampling(plan, tree, produced, rng);
    if (c.error.empty()) {
      ASSERT_TRUE(verified) << verified.error().to_string();
      EXPECT_FALSE(verified->tokens.empty());
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().to_string(), c.error);
    // Matching the first variate shows that the refusal consumed no randomness.
    EXPECT_EQ(rng.next_u64(), before);  // no variate was drawn
  }
  workflow::ValueEnv missing;
  // With an empty env, the refusal names the missing proposal probabilities.
  EXPECT_EQ(verify_candidate_tree_sampling(plan, tree, missing, *std::make_unique<decode::SamplingRng>())
                .error()
                .to_string(),
            "candidate-tree proposer omitted declared proposal probabilities");
}

// ---- The speculative-block handler ------------------------------------------------------------------

TEST(SpeculativeBlockHandler, OneCyclePerInvocationUntilTheRequestFinishes) {
  // Each invocation runs at most one cycle and publishes that step. Once the request has finished,
  // an invocation runs no cycle and publishes an empty step.
  std::vector<TokenId> committed = {1, 2};
  std::size_t prompt = committed.size();
  int cycles = 0;
  SpeculativeBlockSource source;
  // The first cycle commits 7, 8, 9 and continues; the second commits 3 and returns a result,
  // which finishes the request.
  source.run_cycle = [&]() -> std::expected<BlockCycleOutcome, EngineError> {
    ++cycles;
    if (cycles == 1) {
      committed.insert(committed.end(), {7, 8, 9});
      return BlockContinue{};
    }
    committed.push_back(3);
    return GenerateResult{};
  };
  source.committed = [&] { return std::span<const TokenId>(committed); };
  // Generated tokens are the committed ones past the two-token prompt.
  source.generated = [&] { return std::span<const TokenId>(committed).subspan(prompt); };
  SpeculativeBlockHandler handler(std::move(source));
  const workflow::PortBindings outputs = {{"accepted_len", "n"}, {"done", "done"}, {"token", "tok"}, {"lengths", "len"}};
  workflow::ValueEnv env;
  workflow::HostedInvocation call{kSpeculativeBlock, "block", nullptr, &outputs, &env, nullptr};
  const struct {
    std::int64_t accepted;
    std::vector<std::int64_t> tokens;
    bool done;
    std::int64_t length;
  } steps[] = {{3, {7, 8, 9}, false, 5}, {1, {3}, true, 6}, {0, {0}, true, 6}};
  // Step 1 gives accepted 3, tokens {7, 8, 9}, length 5. Step 2 gives 1, {3}, done, length 6. Step
  // 3 runs no cycle and gives accepted 0 with the placeholder token 0, still done, length 6.
  for (const auto& step : steps) {
    ASSERT_TRUE(ok(handler.invoke_hosted(call)));
    EXPECT_EQ(ok(env.get("n")->to_vec_i64()), (std::vector<std::int64_t>{step.accepted}));
    EXPECT_EQ(ok(env.get("tok")->to_vec_i64()), step.tokens);
    EXPECT_EQ(ok(env.get("done")->to_vec_bool()), (std::vector<std::uint8_t>{step.done}));
    EXPECT_EQ(ok(env.get("len")->to_vec_i64()), (std::vector<std::int64_t>{step.length}));
  }
  EXPECT_EQ(cycles, 2);  // the last invocation ran no cycle
  // An invocation of a different hosted adapter is not handled: the call succeeds and returns
  // false.
  workflow::HostedInvocation other{"vantro.token-policy", "policy", nullptr, &outputs, &env, nullptr};
  EXPECT_FALSE(ok(handler.invoke_hosted(other)));
}

}  // namespace
}  // namespace vantro::engine::speculative
