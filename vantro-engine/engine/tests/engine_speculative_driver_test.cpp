// The propose-verify-commit driver on deterministic fake decoders against plain decoding, and the
// draft history it keeps in step with the committed tokens.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <set>

#include "core_fakes.hpp"
#include "draft_rig.hpp"
#include "engine/decode_core/decode_core.hpp"
#include "engine/generate/speculative_driver.hpp"
#include "engine/kv_bridge/paged_loading.hpp"
#include "speculative/draft_loop.hpp"
#include "speculative/head_proposers.hpp"
#include "speculative/proposers.hpp"
#include "vantro/engine/decode/chain.hpp"
#include "vantro/engine/decode/processors.hpp"

namespace vantro::engine::core::test {
namespace {

using decode::FinishReason;

// Greedy plain decoding of the fake target.
std::vector<TokenId> greedy_reference(const std::vector<TokenId>& history, int n) {
  // The context is widened to int64 because `model_argmax` takes that type, and each chosen token
  // is appended so that the next step conditions on every token picked so far.
  std::vector<std::int64_t> context(history.begin(), history.end());
  std::vector<TokenId> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(model_argmax(context));
    context.push_back(out.back());
  }
  return out;
}

// The target's row with its peak moved by one at the chosen context lengths: a draft that
// disagrees with the target exactly there.
std::function<std::vector<float>(const std::vector<std::int64_t>&)> disagree_at(std::set<std::size_t> lengths) {
  return [lengths](const std::vector<std::int64_t>& context) {
    auto row = model_row(context);
    // Rotating the reversed row by one moves each score up one index, with the last wrapping to
    // index 0, so a peak at index 2 lands on 3. `context.size()` is the length the row predicts
    // after, so length 9 on an 8-token prompt alters the draft's guess for the second generated
    // token.
    if (lengths.count(context.size())) std::rotate(row.rbegin(), row.rbegin() + 1, row.rend());
    return row;
  };
}

// Every row is shifted as in `disagree_at`, so each draft token differs from the target's argmax
// and every draft proposal is rejected.
std::function<std::vector<float>(const std::vector<std::int64_t>&)> always_disagree() {
  return [](const std::vector<std::int64_t>& context) {
    auto row = model_row(context);
    std::rotate(row.rbegin(), row.rbegin() + 1, row.rend());
    return row;
  };
}

// A draft fed the ids 1 to 5 is synced against several committed lists. Its KV should keep the
// shorter of the common prefix and the 5 positions it held, and its ids should become the
// committed list, in both participant modes.
TEST(DraftHistory, RewindsToTheCommonPrefix) {
  struct Case {
    const char* name;
    std::vector<TokenId> committed;
    std::uint64_t kv_after;
  };
  const std::vector<Case> cases = {
      {"identical", {1, 2, 3, 4, 5, 6}, 5},
      {"diverges at 3", {1, 2, 3, 9, 9}, 3},
      {"shorter", {1, 2}, 2},
  };
  // Both runner settings are covered: `participant_for` builds the draft participant with or
  // without a runner, and the KV must rewind the same way in each.
  for (const bool runner : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} runner={}", c.name, runner));
      DraftRig rig(runner);
      DecoderState state;
      state.draft = participant_for(rig.graph, runner);
      // Sequence 3 is the draft's KV slot, and `rig.kv.lengths[3]` is checked against it after the
      // sync.
      state.draft_sequence = 3;
      state.draft_tokens = {1, 2, 3, 4, 5};
      // The lambda drafts `count` tokens over the state's own ids, cursor and sequence, so each
      // call moves `draft_cursor` forward and extends `draft_tokens`.
      const auto draft = [&](std::uint64_t count) {
        return speculative::draft_decode_tokens(speculative::DraftDecodeRequest{
            {rig.graph, rig.kv},
            {*state.draft, state.draft_tokens, state.draft_cursor, state.draft_sequence},
            {}, {}, rig.options, rig.processors, rig.rng, count, 0});
      };
      ok(draft(1));  // KV holds 5, ids 6
      ASSERT_EQ(state.draft_cursor, 5u);
      state.tokens = c.committed;
      speculative::DraftParts parts{{rig.graph, rig.kv}, rig.processors, decode::seed_rng_from_u64(1)};
      ok(speculative::sync_engine_draft_history(&parts, state));
      // For "diverges at 3" the shared prefix is {1, 2, 3}, so cursor and KV drop from 5 to 3. For
      // "identical" the prefix is longer than the KV, so both stay at 5.
      EXPECT_EQ(state.draft_cursor, c.kv_after);
      EXPECT_EQ(rig.kv.lengths[3], c.kv_after);
      EXPECT_EQ(state.draft_tokens, c.committed);
      // For "shorter" the KV already covers both committed ids, so another draft step would have
      // no pending token to feed.
      if (c.committed.size() == c.kv_after) continue;  // nothing left to feed
      // The next draft step continues over exactly the rewound KV.
      const auto next = ok(draft(1));
      // The next draft must match the argmax over the whole committed list, which holds only if
      // the rewound KV and the pending ids together form exactly that list.
      std::vector<std::int64_t> context(c.committed.begin(), c.committed.end());
      EXPECT_EQ(next[0], model_argmax(context));
    }
  }
  // Without a draft model or a draft state nothing changes.
  DecoderState plain;
  plain.tokens = {1, 2};
  // With null draft parts the sync returns success and leaves the state without draft ids.
  ok(speculative::sync_engine_draft_history(nullptr, plain));
  EXPECT_TRUE(plain.draft_tokens.empty());
}

// ---- the driver against plain decoding --------------------------------------------------------

enum class Mode { None, PromptLookup, DraftModel, Mtp, Eagle3 };

// Only these two modes read the target's hidden outputs, so the tests skip them when the target
// runs through a runner.
bool head_mode(Mode mode) { return mode == Mode::Mtp || mode == Mode::Eagle3; }

decode::SpeculativeSettings settings_of(Mode mode) {
  switch (mode) {
    case Mode::None: return decode::SpeculativeNone{};
    // The second field sets the lookup block width; BlockWidthByMode expects `{1, 6}` to give a
    // width of 6.
    case Mode::PromptLookup: return decode::PromptLookupConfig{1, 4};
    case Mode::DraftModel: return decode::SpeculativeDraftModel{};
    case Mode::Mtp: return decode::MtpSettings{};
    case Mode::Eagle3: return decode::Eagle3HeadConfig{};
  }
  // This line is reached only if `mode` holds a value outside the listed enumerators.
  return decode::SpeculativeNone{};
}

// Draft heads that predict the fake target's greedy tokens (moved by one at the chosen context
// lengths). A head sees only token embeddings, hidden states and positions, so it reads the
// committed history from the target's token list at the first step of each proposal.
struct OracleHead {
  // `history` points at the committed token list that the driver's state keeps, so the head sees
  // commits as they happen without being told of them.
  explicit OracleHead(const std::vector<TokenId>* history) : history(history) {}
  // The next token after `token` at `position`, as a one-hot row.
  std::vector<float> next(float token, std::int64_t position) {
    // `runs` counts every head step, including rejected ones. BlockWidthByMode compares it against
    // the expected number of head runs.
    ++runs;
    // A step at `position == history->size()` is the first step of a proposal. The context is
    // reset to the committed ids, so state left from a rejected proposal never leaks into the next
    // one.
    if (static_cast<std::size_t>(position) == history->size()) context.assign(history->begin(), history->end());
    // The token arrives as a float read from embedding lane 0, and it is turned back into an id
    // here.
    context.push_back(static_cast<std::int64_t>(token));
    auto row = model_row(context);
    // `context.size()` now includes the pushed token, so `disagree = {9}` on an 8-token history
    // shifts the prediction made after the first proposed token.
    if (always || disagree.count(context.size())) std::rotate(row.rbegin(), row.rbegin() + 1, row.rend());
    std::vector<float> hot(kVocab, 0.0f);
    // Only the argmax is kept, as a one-hot row, so whatever token the driver reads from the head
    // is exactly that argmax.
    hot[argmax_of(row)] = 1.0f;
    return hot;
  }
  static std::size_t argmax_of(const std::vector<float>& row) {
    return static_cast<std::size_t>(std::max_element(row.begin(), row.end()) - row.begin());
  }
  const std::vector<TokenId>* history;
  std::vector<std::int64_t> context;
  std::set<std::size_t> disagree;
  bool always = false;
  int runs = 0;  // head steps
  // Recorded only on first steps. HeadModesCycle checks that a single proposal saw the target's
  // hidden state at the last prompt position.
  std::vector<std::vector<float>> first_hidden;  // the target hidden input of each proposal's first step
};

class OracleMtp final : public speculative::MtpHeadAccess, public OracleHead {
 public:
  using OracleHead::OracleHead;
  // The MTP hidden size is 2, which matches the two lanes `embed` writes and the two lanes
  // `lm_head` skips.
  std::uint64_t hidden() const override { return 2; }
  std::uint64_t hc_mult() const override { return 1; }
  std::uint64_t vocab() const override { return kVocab; }
  // Both flags are false, so the driver handles the head's KV through `clear_kv`, which the test
  // counts, and `rewind_kv` does nothing here.
  bool accepted_prefix() const override { return false; }
  bool in_place_kv() const override { return false; }
  void clear_kv() override { ++clears; }
  std::expected<void, EngineError> rewind_kv(std::uint64_t) override { return {}; }
  // Lane 0 carries the token id as a float, and `step` reads it back through `next(embedding[0],
  // ...)`.
  std::expected<void, EngineError> embed(std::uint32_t token, std::span<float> out) const override {
    out[0] = static_cast<float>(token);
    out[1] = 0;
    return {};
  }
  std::expected<void, EngineError> lm_head(std::span<const float> h, std::span<float> out) const override {
    // The logits are everything after the first two lanes, which is the one-hot row that `step`
    // placed there.
    std::copy(h.begin() + 2, h.end(), out.begin());
    return {};
  }
  std::expected<Step, EngineError> step(std::span<const float> embedding, std::span<const float> state,
                                        std::int64_t position) override {
    // Only the first step of a proposal is recorded, because later steps get the head's own state
    // and not the target's.
    if (static_cast<std::size_t>(position) == history->size()) first_hidden.emplace_back(state.begin(), state.end());
    // The head's hidden carries the one-hot row behind two lanes that lm_head skips.
    std::vector<float> hidden{0, 0};
    const auto hot = next(embedding[0], position);
    hidden.insert(hidden.end(), hot.begin(), hot.end());
    // The second member is returned as `{0, 0}`, so no step carries head state into the next;
    // `next` rebuilds the context from the committed history instead.
    return Step{hidden, {0, 0}};
  }
  int clears = 0;
};

class OracleEagle3 final : public speculative::Eagle3HeadAccess, public OracleHead {
 public:
  explicit OracleEagle3(const std::vector<TokenId>* history) : OracleHead(history) {
    // Row t of the embedding table is {t, 0}, so an embedding lookup puts the token id in lane 0,
    // where `step` reads it.
    for (std::int64_t t = 0; t < kVocab; ++t) table.values.insert(table.values.end(), {static_cast<float>(t), 0.0f});
  }
  std::uint64_t hidden() const override { return 2; }
  // The fused width of 6 is three hidden outputs of 2 lanes each, matching the three output names
  // in `eagle3_parts`.
  std::uint64_t fused_hidden() const override { return 6; }
  const speculative::DenseMatrix& embedding() const override { return table; }
  const std::vector<TokenId>* token_map() const override { return nullptr; }
  void clear_kv() override {}
  std::expected<Step, EngineError> step(std::span<const float> embedding, std::span<const float> fused,
                                        std::span<const float> recycled, std::int64_t position) override {
    if (static_cast<std::size_t>(position) == history->size()) {
      // The recorded input is the 6 fused lanes followed by the 2 recycled lanes. HeadModesCycle
      // expects {3, 0, 3, 1, 3, 2} and then {3, 2}.
      first_hidden.emplace_back(fused.begin(), fused.end());
      first_hidden.back().insert(first_hidden.back().end(), recycled.begin(), recycled.end());
    }
    // The one-hot row is returned directly as the step's first member, with a zero pair as its
    // second.
    return Step{next(embedding[0], position), {0, 0}};
  }
  // The table has kVocab rows and 2 columns, and the constructor fills it.
  speculative::DenseMatrix table{{}, static_cast<std::uint64_t>(kVocab), 2};
};

FakeGraphOptions with_hidden_outputs() {
  FakeGraphOptions o;
  // These three names are the hidden outputs that `mtp_parts` and `eagle3_parts` read from the
  // target graph.
  o.hidden_outputs = {"hidden_low", "hidden_mid", "hidden_high"};
  return o;
}

// JSON-shaped token texts for the constrained runs.
class JsonTokens final : public decode::TokenTextSource {
 public:
  std::size_t vocab_size() const override { return kVocab; }
  // Each id maps to one JSON fragment, so a JSON constraint can tell which ids keep the output a
  // valid value.
  std::optional<std::string> decode_token(TokenId id) const override { return text(id); }
  static std::string text(TokenId id) {
    static const char* texts[] = {"{", "}", "[", "]", "1", "2", ",", "\"a\"", ":", " ", "x"};
    // Ids at or past kVocab decode to an empty text.
    return id < kVocab ? texts[id] : std::string();
  }
};

FakeGraphOptions paired_kv_with_hidden_outputs() {
  auto o = with_hidden_outputs();
  // The rig's target graph is built from these options: hidden outputs for the heads, plus
  // `kv_value` set.
  o.kv_value = true;
  return o;
}

// The target's pages as an engine keeps them: storage for the graph's KV layer, into which a target
// on the generic step mirrors each step's KV, so that a rejected proposal rewinds through them.
struct TargetPages {
  // `pairs` is initialized first because the page table's per-layer head counts and head sizes
  // come from the resolved pair geometry.
  explicit TargetPages(const FakeGraph& graph) : pairs(resolve(graph)) {
    std::vector<kv::LayerTensorConfig> layers;
    for (const auto& g : pairs.geometry) layers.push_back({g.num_kv_heads, g.head_dim});
    cache.emplace(ok(kv::PageTable::with_layer_configs(kPageSize, kv::kKindF32, layers, 64,
                                                       kv::per_layer_kv_dtype_flags(kv::kKindF32, layers.size()))));
    // Sequence 7 is the id `DriverRig::context` decodes into, so `length()` reads the target's
    // committed KV length.
    cache->table().create_sequence(kSequence);
    materialization.emplace(kv_bridge::MaterializationConfig{pairs, graph.inputs()});
  }
  static kv_bridge::KvPortPairs resolve(const FakeGraph& graph) {
    // Both KV port lists start empty so the loop can fill them, and the past and present names of
    // each pair land at the same index.
    kv_bridge::KvDeclaration declaration{std::vector<std::string>{}, std::vector<std::string>{}, std::nullopt};
    for (const auto& [past, present] : graph.ports().kv_pairs) {
      declaration.kv_inputs->push_back(past);
      declaration.kv_outputs->push_back(present);
    }
    return *ok(kv_bridge::resolve_kv_port_pairs(graph.inputs(), graph.outputs(), declaration, kPageSize, kv::kKindF32));
  }
  std::uint64_t length() const { return cache->table().sequence(kSequence)->length; }

  // A page size of 4 means a 3-token prompt plus a few proposals crosses a page boundary, so a
  // rewind has to work across pages.
  static constexpr std::uint64_t kPageSize = 4;
  static constexpr SequenceId kSequence = 7;
  kv_bridge::KvPortPairs pairs;
  std::optional<kv::PagedKvCache> cache;
  std::optional<kv_bridge::MaterializationConfig> materialization;
};

struct DriverRig {
  // `options` is stored before the body runs, and the mirror is built in the body, after `pages`
  // and `target_kv` have been initialized in declaration order.
  DriverRig(bool runner, GenerateOptions o) : options(std::move(o)) {
    state.target = participant_for(target, runner);
    // A runner keeps its own KV; the pages then only count it.
    if (!runner) mirror.emplace(*pages.cache, pages.pairs);
    // Without a runner, each target step is copied into the pages through this materialization.
    // The driver gets the same object as `parts.mirrored`, so a rejection can rewind it.
    context.materialization = mirror ? &*mirror : nullptr;
    // The tokenizer gets the same texts as `json_tokens`, so the text the driver reports matches
    // what the JSON constraint checked.
    for (TokenId id = 0; id < kVocab; ++id) tokenizer.texts[id] = JsonTokens::text(id);
  }

  ProcessorList chain(const GenerateOptions& o) {
    decode::ChainInputs inputs;
    // The chain reads token texts from `json_tokens`; a JSON constraint in the options needs them
    // to mask the logits.
    inputs.tokens = &json_tokens;
    return ok(decode::build_logits_processors(o, inputs));
  }

  // Speculative generation from `prompt`.
  GenerateResult speculate(Mode mode, std::vector<TokenId> prompt, std::optional<std::uint64_t> limit = std::nullopt,
                           std::uint64_t width = 4) {
    state.tokens = std::move(prompt);
    processors = chain(options);
    // Each run gets fresh sampling state, so generated ids and the sampler's position always start
    // from zero, as in `plain_decode`.
    sampling = ok(new_sampling_state(options, 0));
    std::optional<speculative::DraftParts> draft_parts;
    if (mode == Mode::DraftModel) {
      state.draft = participant_for(draft, draft_runner);
      state.draft_sequence = 9;
      auto draft_options = options;
      // The draft chain has no constraint, so the draft may propose ids the constraint would
      // forbid, and the target's verification has to reject them.
      draft_options.constraint.reset();
      draft_processors = chain(draft_options);
      // The draft's generator is seeded from the request seed, which the draft-model check in
      // SeededSamplingGivesThePlainTokens then compares against a fresh generator.
      draft_parts.emplace(speculative::DraftParts{{draft, kv}, draft_processors,
                                                  ok(decode::seed_sampling_rng(options.seed))});
    }
    speculative::DriverParts parts{context, sampling, options, processors, tokenizer, limit, stats, *pages.cache,
                                   width, draft_parts ? &*draft_parts : nullptr};
    parts.mirrored = mirror ? &*pages.materialization : nullptr;
    attach_head(parts, mode);
    speculative::PositionContext positions;
    parts.positions = &positions;
    const auto settings = settings_of(mode);
    std::expected<GenerateResult, EngineError> result;
    // Cycles repeat until the driver returns a finished `GenerateResult` or an error; any other
    // outcome means the request continues.
    while (true) {
      auto cycle = speculative::run_speculative_decode(parts, settings);
      if (!cycle) {
        result = std::unexpected(std::move(cycle.error()));
        break;
      }
      if (auto* done = std::get_if<GenerateResult>(&*cycle)) {
        result = std::move(*done);
        break;
      }
    }
    // The draft generator is saved after the run so a test can check how far it advanced.
    if (draft_parts) draft_rng = draft_parts->rng;
    if (!result) {
      error = text_of(result.error());
      // On error the text is kept in `error` and only the ids generated so far are returned, so
      // the calling test reports the error text alongside the mismatch.
      return GenerateResult{{}, {}, sampling.generated_ids, {}, 0};
    }
    return *result;
  }

  // One cycle; the committed ids.
  std::vector<TokenId> one_cycle(Mode mode, std::vector<TokenId> prompt, std::uint64_t width = 4,
                                 std::optional<decode::SpeculativeSettings> settings = std::nullopt) {
    state.tokens = std::move(prompt);
    processors = chain(options);
    sampling = ok(new_sampling_state(options, 0));
    // Unlike `speculate`, a draft is attached in every mode and its chain keeps the constraint.
    // The modes that need no draft simply leave it unused.
    state.draft = participant_for(draft, draft_runner);
    state.draft_sequence = 9;
    draft_processors = chain(options);
    speculative::DraftParts draft_parts{{draft, kv}, draft_processors, ok(decode::seed_sampling_rng(options.seed))};
    speculative::DriverParts parts{context, sampling, options, processors, tokenizer, std::nullopt, stats,
                                   *pages.cache, width, &draft_parts};
    parts.mirrored = mirror ? &*pages.materialization : nullptr;
    attach_head(parts, mode);
    // Exactly one cycle runs. Its outcome is kept so tests can tell a finished result from a
    // `Continue`, and `settings` lets BlockWidthByMode override the mode's default settings.
    last_outcome = ok(speculative::run_speculative_decode(parts, settings ? *settings : settings_of(mode)));
    return sampling.generated_ids;
  }

  // The declaration order matters here: `pages` reads `target`, `target_kv` reads `pages.cache`,
  // and `context` binds `target`, `target_kv`, `scheduler` and `state`. Members are built in this
  // order, so each one exists before a later member uses it.
  FakeGraph target{paired_kv_with_hidden_outputs()};
  FakeGraph draft;
  bool draft_runner = false;
  FakeKv kv;  // the draft's sequences
  TargetPages pages{target};
  kv_bridge::PagedKvSequences target_kv{*pages.cache};
  std::optional<kv_bridge::PagedKvMaterialization> mirror;
  FakeScheduler scheduler;
  FakeTokenizer tokenizer;
  JsonTokens json_tokens;
  DecoderState state;
  DecodeContext context{target, target_kv, scheduler, state, nullptr, TargetPages::kSequence};
  GenerateOptions options;
  ProcessorList processors;
  ProcessorList draft_processors;
  SamplingState sampling;
  SpeculationStats stats;
  std::optional<decode::SamplingRng> draft_rng;
  std::optional<speculative::CycleOutcome> last_outcome;
  std::optional<std::string> error;
  // The heads hold a pointer to `state.tokens`, so they read whatever the driver has committed at
  // the start of each proposal.
  OracleMtp mtp_head{&state.tokens};
  OracleEagle3 eagle3_head{&state.tokens};
  // MTP reads only the high hidden output, while EAGLE-3 reads all three; this is why the expected
  // first hidden inputs are 2 and 8 lanes long.
  speculative::MtpParts mtp_parts{mtp_head, "hidden_high"};
  speculative::Eagle3Parts eagle3_parts{eagle3_head, {"hidden_low", "hidden_mid", "hidden_high"}};

  void attach_head(speculative::DriverParts& parts, Mode mode) {
    // Only the mode's own head is attached. Without it, the head modes fail with the errors tested
    // in HeadModesNeedTheirHead.
    if (mode == Mode::Mtp) parts.mtp = &mtp_parts;
    if (mode == Mode::Eagle3) parts.eagle3 = &eagle3_parts;
  }
  OracleHead& head(Mode mode) {
    // Any mode other than MTP returns the EAGLE-3 head, so callers pass only head modes.
    return mode == Mode::Mtp ? static_cast<OracleHead&>(mtp_head) : static_cast<OracleHead&>(eagle3_head);
  }
};

// Plain decoding through the decode core's hosted contracts.
std::vector<TokenId> plain_decode(const GenerateOptions& options, std::vector<TokenId> prompt, bool runner) {
  // A separate rig with the same options gives plain decoding the same seed, processors and
  // target, so its ids are the reference that speculation must reproduce exactly.
  DriverRig rig(runner, options);
  rig.state.tokens = std::move(prompt);
  rig.processors = rig.chain(options);
  rig.sampling = ok(new_sampling_state(options, 0));
  DecodeCore core(std::nullopt, rig.context, rig.sampling, rig.options, rig.processors, rig.tokenizer, std::nullopt,
                  nullptr);
  // Each pass runs one autoregressive step and then the token policy. The loop stops at the
  // budget, when the policy reports done, or when the policy call fails.
  while (rig.sampling.generated_ids.size() < options.max_new_tokens) {
    HostedCall decode{kAutoregressiveDecode, {}};
    ok(core.invoke_hosted(decode.invocation));
    HostedCall policy{kTokenPolicy, {"done", "token"}};
    if (!core.invoke_hosted(policy.invocation)) break;  // e.g. an incomplete JSON value at the budget
    if (ok(policy.at("done").to_vec_bool())[0]) break;
  }
  return rig.sampling.generated_ids;
}

// The temperature is low and a repetition penalty is set, so sampling is seeded but not greedy,
// and the processed distribution differs from the raw one.
GenerateOptions sampled(std::uint64_t seed, std::uint64_t n) {
  GenerateOptions o;
  o.greedy = false;
  o.temperature = 0.35f;
  o.repetition_penalty = 1.3f;
  o.seed = seed;
  o.max_new_tokens = n;
  return o;
}

TEST(SpeculativeDriver, SeededSamplingGivesThePlainTokens) {
  // The prompt repeats 1, 2, 3, so prompt lookup has an earlier match to propose from.
  const std::vector<TokenId> prompt{1, 2, 3, 1, 2, 3, 1, 2};
  for (const bool runner : {false, true}) {
    for (const auto mode : {Mode::None, Mode::PromptLookup, Mode::DraftModel, Mode::Mtp, Mode::Eagle3}) {
      // The heads read hidden states, which the past/present runner does not expose.
      if (runner && head_mode(mode)) continue;
      for (const std::uint64_t seed : {1u, 7u, 42u}) {
        const auto options = sampled(seed, 24);
        const auto plain = plain_decode(options, prompt, runner);
        DriverRig rig(runner, options);
        // Disagreeing at contexts of length 9, 12, 13 and 20 on the 8-token prompt forces
        // rejections after 1, 4, 5 and 12 generated tokens, including two in a row.
        rig.draft.row_fn = disagree_at({9, 12, 13, 20});
        rig.mtp_head.disagree = rig.eagle3_head.disagree = {9, 12, 13, 20};
        const auto fast = rig.speculate(mode, prompt);
        EXPECT_FALSE(rig.error) << *rig.error;
        EXPECT_EQ(fast.token_ids, plain) << "mode " << int(mode) << " seed " << seed << " runner " << runner;
        // The committed list must equal the prompt plus the plain ids, so no rejected proposal is
        // left behind.
        EXPECT_EQ(rig.state.tokens.size(), prompt.size() + plain.size());
        if (head_mode(mode)) {
          EXPECT_GT(rig.stats.accepted_tokens, 0u);
        }
        if (mode == Mode::DraftModel) {
          EXPECT_GT(rig.stats.accepted_tokens, 0u);
          // The draft's generator was seeded once and advanced: it is not at a fresh seed's start.
          auto fresh = decode::seed_rng_from_u64(seed);
          // Comparing the first draw shows that the saved generator has moved past a fresh one
          // from the same seed.
          EXPECT_NE(rig.draft_rng->next_u32(), fresh.next_u32());
        }
      }
    }
  }
}

TEST(SpeculativeDriver, JsonConstraintSeesEveryAcceptedProposalBeforeItsPosition) {
  // By the `JsonTokens` texts the prompt reads `{"a":1,"a":`, so lookup can propose `1,` again
  // after the repeated key.
  const std::vector<TokenId> prompt{0, 7, 8, 4, 6, 7, 8};
  for (const auto mode : {Mode::PromptLookup, Mode::DraftModel}) {
    for (const std::uint64_t seed : {3u, 5u}) {
      auto options = sampled(seed, 12);
      // A temperature of 1.0 leaves more tokens possible, so the JSON mask decides more of the
      // choices than the temperature does.
      options.temperature = 1.0f;
      options.constraint = decode::GenerateConstraint{decode::GenerateConstraint::Kind::Json, ""};
      // Id 10 has the text "x" and is the stop token; the budget is 30 tokens.
      options.eos_token_ids = {10};
      options.max_new_tokens = 30;
      const auto plain = plain_decode(options, prompt, false);
      DriverRig rig(false, options);
      const auto fast = rig.speculate(mode, prompt);
      EXPECT_EQ(fast.token_ids, plain) << "mode " << int(mode) << " seed " << seed;
    }
  }
}

// The penalties read the generated ids at each verified position; the ids a request keeps across
// cycles (with rejections between them) are the ones plain decoding has.
TEST(SpeculativeDriver, GeneratedIdPenaltiesSeeThePlainIdsAcrossCycles) {
  const std::vector<TokenId> prompt{1, 2, 3, 1, 2, 3, 1, 2};
  for (const auto mode : {Mode::PromptLookup, Mode::DraftModel}) {
    for (const std::uint64_t seed : {2u, 9u}) {
      auto options = sampled(seed, 40);
      // The repetition penalty is set to 1.0, so only the frequency and presence penalties act,
      // and both depend on how many times each id was generated before a position.
      options.repetition_penalty = 1.0f;
      options.frequency_penalty = 0.8f;
      options.presence_penalty = 0.5f;
      const auto plain = plain_decode(options, prompt, false);
      DriverRig rig(false, options);
      // Rejections after 4, 11 and 12 generated tokens, and later ones, split the run across
      // several cycles.
      rig.draft.row_fn = disagree_at({4, 11, 12, 25, 31});
      const auto fast = rig.speculate(mode, prompt);
      EXPECT_FALSE(rig.error) << *rig.error;
      EXPECT_EQ(fast.token_ids, plain) << "mode " << int(mode) << " seed " << seed;
      // More than one cycle is needed for the penalties to carry across cycles at all.
      EXPECT_GT(rig.stats.cycles, 1u);
    }
  }
}

TEST(SpeculativeDriver, FirstRejectionRewindsTheKvAndCommitsOneToken) {
  for (const bool runner : {false, true}) {
    auto options = sampled(1, 10);
    options.greedy = true;
    options.repetition_penalty = 1.0f;
    DriverRig rig(runner, options);
    // Every draft token is wrong, so the first proposal fails and only the target's own token is
    // committed.
    rig.draft.row_fn = always_disagree();
    const std::vector<TokenId> prompt{5, 6, 7};
    const auto ids = rig.one_cycle(Mode::DraftModel, prompt);
    std::vector<std::int64_t> context(prompt.begin(), prompt.end());
    EXPECT_EQ(ids, (std::vector<TokenId>{model_argmax(context)}));
    // The cursor stays at the 3 prompt positions. The committed token has not run through the
    // target yet, and the pages were rewound to the same length.
    EXPECT_EQ(rig.state.cursor, 3u);
    EXPECT_EQ(rig.pages.length(), 3u);
    EXPECT_EQ(rig.state.tokens.size(), 4u);
    // The default width of 4 was proposed in full before verification rejected all of it.
    EXPECT_EQ(rig.stats.proposed_tokens, 4u);
    EXPECT_EQ(rig.stats.accepted_tokens, 0u);
    // The draft was brought back to the committed tokens.
    EXPECT_EQ(rig.state.draft_tokens, rig.state.tokens);
    EXPECT_LE(rig.state.draft_cursor, 3u);
  }
}

TEST(SpeculativeDriver, FullAcceptanceCommitsProposalsAndABonus) {
  for (const bool runner : {false, true}) {
    auto options = sampled(1, 10);
    options.greedy = true;
    options.repetition_penalty = 1.0f;
    DriverRig rig(runner, options);
    const std::vector<TokenId> prompt{5, 6, 7};
    // With width 3 and a draft equal to the target, all 3 proposals are accepted and the target's
    // next token is added, giving 4 greedy ids.
    const auto ids = rig.one_cycle(Mode::DraftModel, prompt, 3);
    EXPECT_EQ(ids, greedy_reference(prompt, 4));
    EXPECT_EQ(rig.stats.accepted_tokens, 3u);
    EXPECT_EQ(rig.stats.multi_token_cycles, 1u);
    EXPECT_EQ(rig.state.cursor, 6u);  // the bonus token waits for the next cycle
    EXPECT_EQ(rig.state.tokens.size(), 7u);
    // The pages hold the 3 prompt and 3 accepted positions, while the bonus token is committed but
    // not yet in the KV.
    EXPECT_EQ(rig.pages.length(), 6u);
  }
}

TEST(SpeculativeDriver, EndOfSequenceInsideTheAcceptedRunStopsThere) {
  auto options = sampled(1, 10);
  options.greedy = true;
  options.repetition_penalty = 1.0f;
  const std::vector<TokenId> prompt{5, 6, 7};
  const auto expected = greedy_reference(prompt, 4);
  // The stop id is the second greedy token, so the stop falls inside a 4-wide accepted run. The
  // assertion keeps the stop from matching the first token.
  options.eos_token_ids = {expected[1]};
  ASSERT_NE(expected[0], expected[1]);
  DriverRig rig(false, options);
  rig.one_cycle(Mode::DraftModel, prompt, 4);
  ASSERT_TRUE(std::holds_alternative<GenerateResult>(*rig.last_outcome));
  const auto& result = std::get<GenerateResult>(*rig.last_outcome);
  EXPECT_EQ(result.token_ids, (std::vector<TokenId>{expected[0], expected[1]}));
  EXPECT_EQ(result.finish_reason.kind, FinishReason::Kind::EosToken);
  // Only the 2 ids up to and including the stop are committed after the 3 prompt ids; accepted
  // proposals past it are dropped.
  EXPECT_EQ(rig.state.tokens.size(), 5u);
  EXPECT_LE(rig.state.cursor, rig.state.tokens.size());
}

TEST(SpeculativeDriver, OneTokenOfBudgetProposesOneAndDrawsNoBonus) {
  for (const auto mode : {Mode::DraftModel, Mode::PromptLookup}) {
    auto options = sampled(1, 1);
    options.greedy = true;
    options.repetition_penalty = 1.0f;
    DriverRig rig(false, options);
    const std::vector<TokenId> prompt{4, 4, 4, 4};
    // Every context gives id 4 as the peak, and the prompt is all 4s, so the draft and lookup both
    // propose 4 and the target accepts it.
    rig.target.row_fn = [](const std::vector<std::int64_t>&) {
      std::vector<float> row(kVocab, 0.0f);
      row[4] = 1.0f;
      return row;
    };
    rig.draft.row_fn = rig.target.row_fn;
    const auto ids = rig.one_cycle(mode, prompt, 4);
    EXPECT_EQ(ids, (std::vector<TokenId>{4}));
    // With one token of budget the width shrinks to 1, even though 4 was requested.
    EXPECT_EQ(rig.stats.proposed_tokens, 1u);
    EXPECT_EQ(rig.stats.accepted_tokens, 1u);
    EXPECT_EQ(rig.state.tokens.size(), 5u);  // no bonus token was drawn or appended
    // The cycle ends with `Continue` even though the budget is used up.
    EXPECT_TRUE(std::holds_alternative<speculative::Continue>(*rig.last_outcome));
  }
}

TEST(SpeculativeDriver, HeadModesCycle) {
  auto greedy = [](std::uint64_t budget) {
    auto options = sampled(1, budget);
    options.greedy = true;
    options.repetition_penalty = 1.0f;
    return options;
  };
  const std::vector<TokenId> prompt{5, 6, 7};
  const auto expected = greedy_reference(prompt, 4);
  for (const auto mode : {Mode::Mtp, Mode::Eagle3}) {
    SCOPED_TRACE(int(mode));
    {  // the head's first own proposal rejected: the greedy token and the target's correction
      DriverRig rig(false, greedy(10));
      rig.head(mode).always = true;
      EXPECT_EQ(rig.one_cycle(mode, prompt), greedy_reference(prompt, 2));
      EXPECT_EQ(rig.stats.proposed_tokens, 4u);
      EXPECT_EQ(rig.stats.accepted_tokens, 1u);
      EXPECT_EQ(rig.state.cursor, 4u);
      EXPECT_EQ(rig.pages.length(), 4u);
      EXPECT_EQ(rig.state.tokens.size(), 5u);
      // The start-of-cycle pass handed the head the target's hidden state at the last prompt
      // position: context length 3, from the high (MTP) or all three (EAGLE-3) outputs.
      const std::vector<float> hidden = mode == Mode::Mtp ? std::vector<float>{3, 2}
                                                           : std::vector<float>{3, 0, 3, 1, 3, 2, 3, 2};
      if (mode == Mode::Mtp) {
        EXPECT_EQ(rig.mtp_head.clears, 2);  // before proposing, after the rollback
      }
      ASSERT_EQ(rig.head(mode).first_hidden.size(), 1u);
      EXPECT_EQ(rig.head(mode).first_hidden[0], hidden);
    }
    {  // the first proposal (the raw greedy token) rejected by the processed distribution
      // A repetition penalty of 100 makes the target avoid any id already in the context.
      auto options = greedy(10);
      options.repetition_penalty = 100.0f;
      std::vector<TokenId> own;
      // The search looks for an id x whose raw argmax after {5, 6, x} is x itself. The unpenalized
      // proposal then repeats x, and the penalty rejects it.
      for (TokenId x = 0; x < kVocab && own.empty(); ++x) {
        const std::vector<std::int64_t> context{5, 6, x};
        if (model_argmax(context) == x) own = {5, 6, x};
      }
      ASSERT_FALSE(own.empty());
      DriverRig rig(false, options);
      const auto ids = rig.one_cycle(mode, own);
      ASSERT_EQ(ids.size(), 1u);
      // The committed id is the processed choice, which the penalty has pushed away from the
      // repeated x.
      EXPECT_NE(ids[0], own[2]);
      EXPECT_EQ(rig.stats.accepted_tokens, 0u);
      EXPECT_EQ(rig.state.cursor, 3u);
      EXPECT_EQ(rig.pages.length(), 3u);
      EXPECT_EQ(rig.state.tokens.size(), 4u);
    }
    {  // full acceptance: every proposal and a bonus token
      DriverRig rig(false, greedy(10));
      // With width 3 the cycle accepts every proposal and adds a bonus, matching the first 4
      // greedy tokens.
      EXPECT_EQ(rig.one_cycle(mode, prompt, 3), expected);
      EXPECT_EQ(rig.stats.accepted_tokens, 3u);
      EXPECT_EQ(rig.stats.multi_token_cycles, 1u);
      EXPECT_EQ(rig.state.cursor, 6u);
      EXPECT_EQ(rig.state.tokens.size(), 7u);
    }
    {  // end of sequence inside the accepted run
      auto options = greedy(10);
      options.eos_token_ids = {expected[1]};
      ASSERT_NE(expected[0], expected[1]);
      DriverRig rig(false, options);
      rig.one_cycle(mode, prompt, 4);
      ASSERT_TRUE(std::holds_alternative<GenerateResult>(*rig.last_outcome));
      const auto& result = std::get<GenerateResult>(*rig.last_outcome);
      EXPECT_EQ(result.token_ids, (std::vector<TokenId>{expected[0], expected[1]}));
      EXPECT_EQ(result.finish_reason.kind, FinishReason::Kind::EosToken);
      EXPECT_EQ(rig.state.tokens.size(), 5u);
      EXPECT_LE(rig.state.cursor, rig.state.tokens.size());
    }
    {  // one token of budget: width 1, no bonus
      // A budget of 1 limits the head to its opening token: one is proposed and accepted, and
      // nothing is added after it.
      DriverRig rig(false, greedy(1));
      EXPECT_EQ(rig.one_cycle(mode, prompt, 4), (std::vector<TokenId>{expected[0]}));
      EXPECT_EQ(rig.stats.proposed_tokens, 1u);
      EXPECT_EQ(rig.stats.accepted_tokens, 1u);
      EXPECT_EQ(rig.state.tokens.size(), 4u);
    }
  }
}

TEST(SpeculativeDriver, HeadModesNeedTheirHead) {
  // The parts below are built without a head or a draft, so each head mode must fail with its own
  // message.
  const struct {
    Mode mode;
    const char* text;
  } cases[] = {{Mode::Mtp, "MTP speculation requested without a loaded MTP head"},
               {Mode::Eagle3, "EAGLE-3 speculation requested without a loaded EAGLE-3 head"}};
  for (const auto& c : cases) {
    auto options = sampled(1, 4);
    DriverRig rig(false, options);
    rig.state.tokens = {1, 2};
    rig.processors = rig.chain(options);
    rig.sampling = ok(new_sampling_state(options, 0));
    speculative::DriverParts parts{rig.context, rig.sampling, options, rig.processors, rig.tokenizer, std::nullopt,
                                   rig.stats, *rig.pages.cache, 4, nullptr};
    auto r = speculative::run_speculative_decode(parts, settings_of(c.mode));
    ASSERT_FALSE(r);
    EXPECT_EQ(text_of(r.error()), c.text);
    // No target pass ran, so the missing head is reported before any decoding work.
    EXPECT_EQ(rig.target.runs, 0);
  }
}

TEST(SpeculativeDriver, DraftModeNeedsADraft) {
  auto options = sampled(1, 4);
  DriverRig rig(false, options);
  rig.state.tokens = {1, 2};
  rig.processors = rig.chain(options);
  rig.sampling = ok(new_sampling_state(options, 0));
  speculative::DriverParts parts{rig.context, rig.sampling, options, rig.processors, rig.tokenizer, std::nullopt,
                                 rig.stats, *rig.pages.cache, 4, nullptr};
  // With no draft parts at all, the driver reports the missing draft model.
  auto r = speculative::run_speculative_decode(parts, decode::SpeculativeDraftModel{});
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "speculative decoding requested without a draft model");
  DriverRig fresh(false, options);
  fresh.state.tokens = {1, 2};
  fresh.processors = fresh.chain(options);
  fresh.sampling = ok(new_sampling_state(options, 0));
  // This time draft parts are given, but `fresh.state.draft` was never set, so the error comes
  // from the missing draft participant instead.
  speculative::DraftParts draft{{fresh.draft, fresh.kv}, fresh.processors, decode::seed_rng_from_u64(1)};
  speculative::DriverParts with_draft{fresh.context, fresh.sampling, options, fresh.processors, fresh.tokenizer,
                                      std::nullopt, fresh.stats, *fresh.pages.cache, 4, &draft};
  r = speculative::run_speculative_decode(with_draft, decode::SpeculativeDraftModel{});
  ASSERT_FALSE(r);
  EXPECT_EQ(text_of(r.error()), "speculative session missing draft state");
}

// The block width of each mode, and what one cycle with budget to spare proposes at it: a head
// opens with the target's own token and then runs once per token of its (or the request's) width,
// so an EAGLE-3 head asked for 3 proposes 4 and an MTP head asked for 1 runs.
TEST(SpeculativeDriver, BlockWidthByMode) {
  decode::MtpSettings mtp1;
  mtp1.num_speculative_tokens = 1;
  decode::MtpSettings mtp3;
  mtp3.num_speculative_tokens = 3;
  decode::Eagle3HeadConfig eagle3;
  eagle3.num_speculative_tokens = 5;
  struct Case {
    const char* name;
    Mode mode;
    decode::SpeculativeSettings settings;
    std::optional<std::uint64_t> requested;  // the request's num_speculative_tokens
    std::uint64_t width;
    int head_runs;
  };
  // The engine length passed to `speculative_block_width` is 4. A requested 0 becomes 1, lookup
  // keeps its configured 6, None gives 1, and a head adds its opening token to its count, so MTP
  // asked for 1 gives 2.
  const Case cases[] = {
      {"draft, engine length", Mode::DraftModel, decode::SpeculativeDraftModel{}, std::nullopt, 4, 0},
      {"draft, request", Mode::DraftModel, decode::SpeculativeDraftModel{}, 7, 7, 0},
      {"draft, request of 0", Mode::DraftModel, decode::SpeculativeDraftModel{}, 0, 1, 0},
      {"lookup ignores the request", Mode::PromptLookup, decode::PromptLookupConfig{1, 6}, 2, 6, 0},
      {"none", Mode::None, decode::SpeculativeNone{}, std::nullopt, 1, 0},
      {"MTP, head of 1", Mode::Mtp, mtp1, std::nullopt, 2, 1},
      {"MTP, request of 1", Mode::Mtp, mtp3, 1, 2, 1},
      {"EAGLE-3, head of 5", Mode::Eagle3, eagle3, std::nullopt, 6, 5},
      {"EAGLE-3, request of 3", Mode::Eagle3, eagle3, 3, 4, 3},
  };
  // Prompt lookup finds eight tokens after the earlier 1.
  const std::vector<TokenId> prompt{1, 2, 3, 4, 5, 6, 7, 8, 1};
  // The budget of 20 leaves room for every width, so each case proposes its full width.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = sampled(1, 20);
    options.greedy = true;
    options.repetition_penalty = 1.0f;
    options.num_speculative_tokens = c.requested;
    const auto width = speculative::speculative_block_width(c.settings, options, 4);
    EXPECT_EQ(width, c.width);
    DriverRig rig(false, options);
    rig.one_cycle(c.mode, prompt, width, c.settings);
    // None has a width of 1 but proposes nothing, so its proposed count is expected to be 0.
    EXPECT_EQ(rig.stats.proposed_tokens, c.mode == Mode::None ? 0u : c.width);
    if (head_mode(c.mode)) {
      // The head runs once per token of its width after the opening token, so an EAGLE-3 width of
      // 6 means 5 runs.
      EXPECT_EQ(rig.head(c.mode).runs, c.head_runs);
    }
  }
}

}  // namespace
}  // namespace vantro::engine::core::test
