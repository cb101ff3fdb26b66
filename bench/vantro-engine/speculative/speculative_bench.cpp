// Greedy speculative generation against plain generation of the same engine: time per token and
// tokens per second, the acceptance rate (accepted proposals / proposals), and committed tokens per
// verification cycle and per target pass. A cycle runs the target twice (the
// pending token, then all proposals in one batch) or once when nothing was proposed; plain decoding
// commits one token per pass. The per-cycle figures are replayed from the plain output with the
// proposer's rule (prompt lookup) or the draft's own greedy proposals; the ids of both runs are
// compared. With VANTRO_BENCH_PROFILE set, each case runs once more with profiling on and reports
// the time per token of every profile span and its call count (ort.session_run counts the target's
// runner steps; the draft's generic steps record no span).
//
//   vantro-speculative-bench TARGET_DIR STEPS WIDTH [DRAFT_DIR...]
//   vantro-speculative-bench --heads FIXTURES_DIR STEPS
//   vantro-speculative-bench --packages FIXTURES_DIR STEPS
// The second form times the MTP and EAGLE-3 heads on the test fixtures (speculative/mtp-package,
// speculative/target-hidden with heads/eagle3.onnx) against plain requests of the same engine.
// The third times the candidate-tree and DFlash packages of the test fixtures (ctree-package,
// dflash-package) through the engine against a bare greedy loop over their target component, one
// token per run, on the same ONNX Runtime binding.
//   vantro-speculative-bench --proposer
// The fourth times one prompt-lookup proposal per decoding step of a request, with the request's
// n-gram index, against a plain scan of the history, at histories of 256, 1k and 4k tokens where
// nothing matches (the scan's worst case).
//   vantro-speculative-bench --lookup-overhead MODEL_DIR REPEATS TOKENS...
// The fifth compares a prompt-lookup request that proposes nothing with a plain request of the same
// engine at each output length, on a model (run.py --lookup-overhead) whose logits favour at every
// position a token that follows from the position alone and never recurs, so no n-gram repeats:
// the median time per token over REPEATS alternating pairs, in wall time and in the calling thread's
// CPU time (the whole request with one intra-op thread, and steadier on a busy host), beside the
// median of the pairs' own ratios, with the proposals the lookup rule makes over the plain output
// (0) and whether the ids agree. Under callgrind each request runs once
// between zeroed and dumped counters, the dump named by the case and the road, and run.py reports
// the ratio of their instruction counts.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS_AT(name) (void)(name)
#endif

#include "bench_harness.hpp"
#include "speculative/proposers.hpp"
#include "vantro/base/profile.hpp"
#include "vantro/engine/engine.hpp"
#include "vantro/ort/env.hpp"
#include "vantro/ort/session.hpp"
#include "vantro/runtime_config/runtime_config.hpp"

namespace {

using namespace vantro;

template <class T>
T must(std::expected<T, engine::EngineError> r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().to_string());
    std::exit(1);
  }
  return std::move(*r);
}

engine::GenerateRequest request(std::vector<TokenId> prompt, std::uint64_t steps, engine::decode::SpeculativeSettings mode,
                                std::uint64_t width) {
  engine::GenerateRequest r;
  r.options.max_new_tokens = steps;
  r.options.num_speculative_tokens = width;
  r.options.speculative = std::move(mode);
  r.prompt = engine::PromptTokens{std::move(prompt)};
  return r;
}

std::vector<TokenId> lookup(std::span<const TokenId> h, std::size_t n, std::size_t width) {
  if (h.size() <= n) return {};
  for (std::size_t s = h.size() - n; s-- > 0;) {
    if (std::equal(h.end() - static_cast<std::ptrdiff_t>(n), h.end(), h.begin() + static_cast<std::ptrdiff_t>(s))) {
      const auto from = s + n;
      return {h.begin() + static_cast<std::ptrdiff_t>(from),
              h.begin() + static_cast<std::ptrdiff_t>(std::min(h.size(), from + width))};
    }
  }
  return {};
}

struct Replay {
  double per_cycle = 0;
  double per_pass = 0;
  double accepted = 0;  // accepted proposals / proposals
  double proposed_per_token = 0;
};

// Cycles of greedy speculation over the plain output, given the proposer.
template <class Propose>
Replay replay(const std::vector<TokenId>& prompt, const std::vector<TokenId>& plain, std::size_t width, Propose propose) {
  std::vector<TokenId> history = prompt;
  std::size_t pos = 0, cycles = 0, passes = 0, proposed = 0, accepted_total = 0;
  while (pos < plain.size()) {
    const auto w = std::min(width, plain.size() - pos);
    auto proposals = propose(history, w);
    if (proposals.size() > w) proposals.resize(w);
    std::size_t accepted = 0;
    while (accepted < proposals.size() && proposals[accepted] == plain[pos + accepted]) ++accepted;
    const auto commit = std::min(plain.size() - pos, accepted + 1);
    history.insert(history.end(), plain.begin() + static_cast<std::ptrdiff_t>(pos),
                   plain.begin() + static_cast<std::ptrdiff_t>(pos + commit));
    pos += commit;
    ++cycles;
    ++passes;  // the pending token and the proposals are verified in one target run
    proposed += proposals.size();
    accepted_total += accepted;
  }
  return {static_cast<double>(plain.size()) / static_cast<double>(cycles),
          static_cast<double>(plain.size()) / static_cast<double>(passes),
          proposed ? static_cast<double>(accepted_total) / static_cast<double>(proposed) : 0.0,
          static_cast<double>(proposed) / static_cast<double>(plain.size())};
}

void report(const std::string& name, double t_spec, double t_plain, std::size_t tokens, const Replay& r, bool equal) {
  bench::Report("speculative", name + "-time-per-token", t_spec / static_cast<double>(tokens) * 1e3, "ms")
      .baseline("plain", t_plain / static_cast<double>(tokens) * 1e3)
      .field("ids_equal", std::string(equal ? "true" : "false"))
      .print();
  bench::Report("speculative", name + "-tokens-per-second", static_cast<double>(tokens) / t_spec, "tokens/s")
      .baseline("plain", static_cast<double>(tokens) / t_plain)
      .field("acceptance", r.accepted)
      .print();
  bench::Report("speculative", name + "-tokens-per-target-pass", r.per_pass, "tokens")
      .baseline("plain", 1.0)
      .field("tokens_per_cycle", r.per_cycle)
      .field("acceptance", r.accepted)
      .print();
}

bool profiling = false;
base::ProfileSwitches profile_switches() { return {profiling, std::nullopt}; }

// With VANTRO_BENCH_PROFILE set: one more run of `body` with profiling on, and the time per token
// spent in each span during it.
template <class Body>
void profile(const std::string& name, std::size_t tokens, Body&& body) {
  if (!std::getenv("VANTRO_BENCH_PROFILE")) return;
  const auto before = base::profile_table_snapshot();
  profiling = true;
  body();
  profiling = false;
  for (const auto& [span, entry] : base::profile_table_snapshot()) {
    const auto it = before.find(span);
    const auto ns = entry.total_ns - (it == before.end() ? 0 : it->second.total_ns);
    const auto count = entry.count - (it == before.end() ? 0 : it->second.count);
    if (count == 0) continue;
    bench::Report("speculative", name + "-span-" + span, static_cast<double>(ns) / 1e6 / static_cast<double>(tokens),
                  "ms-per-token")
        .field("calls", static_cast<double>(count))
        .print();
  }
}

// The draft heads on the fixtures: the speculating engine's default road against plain requests
// (speculation none) of the same engine, greedy, from a prompt of the fixtures' vocabulary.
int heads(const std::filesystem::path& fixtures, std::uint64_t steps) {
  engine::EngineConfig eagle3_config;
  engine::decode::Eagle3HeadConfig eagle3;
  eagle3.head_model = fixtures / "heads" / "eagle3.onnx";
  eagle3.target_hidden_outputs = {"hidden_low", "hidden_mid", "hidden_high"};
  eagle3.embedding_weights = fixtures / "speculative" / "head-embedding.bin";
  eagle3.vocab_size = 16;
  eagle3.hidden_size = 8;
  eagle3.num_speculative_tokens = 3;
  eagle3_config.speculative = eagle3;
  struct Case {
    std::string name;
    std::filesystem::path dir;
    engine::EngineConfig config;
  };
  const Case cases[] = {{"mtp-canonical", fixtures / "speculative" / "mtp-package", {}},
                        {"eagle3", fixtures / "speculative" / "target-hidden", eagle3_config}};
  const std::vector<TokenId> prompt{3, 7, 2, 9, 3, 7};
  const engine::decode::SpeculativeSettings none = engine::decode::SpeculativeNone{};
  for (const auto& c : cases) {
    auto target = must(engine::Engine::load(c.dir, c.config));
    auto plain_request = [&] {
      auto r = request(prompt, steps, none, 0);
      r.options.num_speculative_tokens.reset();
      return r;
    };
    auto head_request = [&] {
      auto r = plain_request();
      r.options.speculative.reset();  // the engine's default: its head
      return r;
    };
    const auto plain = must(target.generate(plain_request())).token_ids;
    const auto spec = must(target.generate(head_request())).token_ids;
    const auto t_plain = bench::best_seconds(5, [&] { bench::keep(target.generate(plain_request())); });
    const auto t_spec = bench::best_seconds(5, [&] { bench::keep(target.generate(head_request())); });
    bench::Report("speculative", c.name + "-time-per-token", t_spec / static_cast<double>(plain.size()) * 1e3, "ms")
        .baseline("plain", t_plain / static_cast<double>(plain.size()) * 1e3)
        .field("ids_equal", std::string(plain == spec ? "true" : "false"))
        .print();
  }
  return 0;
}

template <class T>
T ort_must(ort::Result<T> r) {
  if (!r) {
    fmt::print(stderr, "{}\n", r.error().display());
    std::exit(1);
  }
  return std::move(*r);
}

// One greedy token of the target alone: the inputs of a pass that verifies nothing.
using TargetFeeds = std::vector<std::pair<std::string, ort::OrtTensor>>;
using FeedTarget = TargetFeeds (*)(const std::vector<std::int64_t>& context);

TargetFeeds ctree_plain_feeds(const std::vector<std::int64_t>& context) {
  TargetFeeds f;
  f.emplace_back("context_tokens", ort_must(ort::OrtTensor::from_vec_i64(context, {1, static_cast<std::int64_t>(context.size())})));
  f.emplace_back("candidate_tokens", ort_must(ort::OrtTensor::from_vec_i64({}, {1, 0})));
  f.emplace_back("ancestor_mask", ort_must(ort::OrtTensor::from_raw_bytes({}, {1, 0, 0}, ort::TensorElementType::Bool)));
  f.emplace_back("position_ids", ort_must(ort::OrtTensor::from_vec_i64({}, {1, 0})));
  f.emplace_back("accepted_tokens", ort_must(ort::OrtTensor::from_vec_i64({}, {1, 0})));
  return f;
}

TargetFeeds dflash_plain_feeds(const std::vector<std::int64_t>& context) {
  TargetFeeds f;
  f.emplace_back("input_ids", ort_must(ort::OrtTensor::from_vec_i64(context, {1, static_cast<std::int64_t>(context.size())})));
  f.emplace_back("past_tokens", ort_must(ort::OrtTensor::from_vec_i64({0}, {1, 1})));
  return f;
}

std::vector<TokenId> bare_target_loop(const ort::Session& session, FeedTarget feeds, std::vector<std::int64_t> context,
                                      std::uint64_t steps) {
  const auto& names = session.output_names();
  const auto logits_at = static_cast<std::size_t>(std::find(names.begin(), names.end(), "logits") - names.begin());
  std::vector<TokenId> out;
  for (std::uint64_t s = 0; s < steps; ++s) {
    auto owned = feeds(context);
    std::vector<std::pair<std::string, const ort::OrtTensor*>> inputs;
    for (const auto& [name, tensor] : owned) inputs.emplace_back(name, &tensor);
    auto outputs = ort_must(session.run(inputs));
    const auto bytes = ort_must(outputs.at(logits_at).as_bytes());
    const auto vocab = static_cast<std::size_t>(outputs[logits_at].shape().back());
    const auto* last = reinterpret_cast<const float*>(bytes.data()) + (bytes.size() / sizeof(float) / vocab - 1) * vocab;
    const auto next = static_cast<TokenId>(std::max_element(last, last + vocab) - last);
    out.push_back(next);
    context.push_back(next);
  }
  return out;
}

int packages(const std::filesystem::path& fixtures, std::uint64_t steps) {
  struct Case {
    std::string name;
    std::string target;
    FeedTarget feeds;
    std::vector<TokenId> prompt;
  };
  const Case cases[] = {{"ctree-package", "verify.onnx", ctree_plain_feeds, {1, 2, 3}},
                        {"dflash-package", "target.onnx", dflash_plain_feeds, {3, 7, 2}}};
  auto env = ort_must(ort::OrtEnvironment::acquire("bench"));
  const auto config = ort::default_session_config(runtime_config::RuntimeConfig{});
  for (const auto& c : cases) {
    auto engine = must(engine::Engine::load(fixtures / c.name, engine::EngineConfig{}));
    auto target = ort_must(ort::Session::create(env, (fixtures / c.name / c.target).string(), config));
    auto greedy = [&] {
      engine::GenerateRequest r;
      r.options.max_new_tokens = steps;
      r.options.greedy = true;
      r.prompt = engine::PromptTokens{c.prompt};
      return r;
    };
    const std::vector<std::int64_t> context(c.prompt.begin(), c.prompt.end());
    const auto spec = must(engine.generate(greedy())).token_ids;
    const auto plain = bare_target_loop(target, c.feeds, context, spec.size());
    const auto t_spec = bench::best_seconds(5, [&] { bench::keep(engine.generate(greedy())); });
    const auto t_plain = bench::best_seconds(5, [&] { bench::keep(bare_target_loop(target, c.feeds, context, spec.size())); });
    bench::Report("speculative", c.name + "-time-per-token", t_spec / static_cast<double>(spec.size()) * 1e3, "ms")
        .baseline("bare-target-loop", t_plain / static_cast<double>(spec.size()) * 1e3)
        .field("tokens", static_cast<double>(spec.size()))
        .field("ids_equal", std::string(plain == spec ? "true" : "false"))
        .print();
  }
  return 0;
}

// A request's steps past `history` tokens, one proposal each, with no earlier match.
int proposer(std::uint64_t steps) {
  const engine::decode::PromptLookupConfig config{3, 4};
  const engine::GenerateOptions options;
  const engine::decode::ProcessorList none;
  for (const std::size_t length : {std::size_t{256}, std::size_t{1024}, std::size_t{4096}}) {
    std::vector<TokenId> history(length + steps);
    for (std::size_t i = 0; i < history.size(); ++i) history[i] = static_cast<TokenId>(i);
    std::size_t proposed = 0;
    auto propose = [&](engine::speculative::PromptLookupIndex* index, std::uint64_t s) {
      const engine::speculative::ProposalRequest r{std::nullopt, std::span<const TokenId>(history).first(length + s),
                                                   {}, {}, options, none, 4, 0, std::nullopt, std::nullopt};
      if (index) return engine::speculative::prompt_lookup_propose(config, r, index).tokens.size();
      return lookup(r.history, config.ngram, config.max_tokens).size();
    };
    // Best of five requests; the first proposal, which indexes the prompt, is not timed.
    auto per_step = [&](bool indexed) {
      double best = 1e300;
      for (int r = 0; r < 5; ++r) {
        engine::speculative::PromptLookupIndex index;
        proposed += propose(indexed ? &index : nullptr, 0);
        const auto start = bench::Clock::now();
        for (std::uint64_t s = 1; s <= steps; ++s) proposed += propose(indexed ? &index : nullptr, s);
        best = std::min(best, bench::seconds_since(start));
      }
      return best / static_cast<double>(steps);
    };
    const auto indexed = per_step(true);
    const auto scanned = per_step(false);
    bench::Report("speculative", fmt::format("prompt-lookup-proposal-history-{}", length), indexed * 1e9, "ns")
        .baseline("plain-scan", scanned * 1e9)
        .field("proposed", static_cast<double>(proposed))
        .print();
  }
  return 0;
}

int lookup_overhead(const std::filesystem::path& dir, int repeats, std::span<char*> lengths) {
  auto target = must(engine::Engine::load(dir, engine::EngineConfig{}));
  std::vector<TokenId> prompt;
  for (TokenId t = 0; t < 16; ++t) prompt.push_back(300 + 11 * t);
  const engine::decode::SpeculativeSettings none = engine::decode::SpeculativeNone{};
  const engine::decode::PromptLookupConfig config{3, 4};
  auto make = [&](std::uint64_t steps, const engine::decode::SpeculativeSettings& mode) {
    auto r = request(prompt, steps, mode, config.max_tokens);
    r.options.stop_on_eos = false;
    return r;
  };
  bench::keep(target.generate(make(16, none)));
  bench::keep(target.generate(make(16, config)));
  const bool instructions = RUNNING_ON_VALGRIND;
  for (const char* text : lengths) {
    const auto steps = static_cast<std::uint64_t>(std::atoll(text));
    const auto name = fmt::format("prompt-lookup-no-proposals-{}", steps);
    struct Run {
      std::vector<TokenId> ids;
      double seconds = 0;
      double cpu_seconds = 0;  // the calling thread's
    };
    auto timed = [&](const engine::decode::SpeculativeSettings& mode, const char* road) {
      const auto dump = fmt::format("{}-{}", name, road);  // outlives the client request
      if (instructions) CALLGRIND_ZERO_STATS;
      const auto cpu = bench::thread_cpu_us();
      const auto start = bench::Clock::now();
      auto ids = must(target.generate(make(steps, mode))).token_ids;
      const auto seconds = bench::seconds_since(start);
      const auto cpu_seconds = (bench::thread_cpu_us() - cpu) / 1e6;
      if (instructions) CALLGRIND_DUMP_STATS_AT(dump.c_str());
      return Run{std::move(ids), seconds, cpu_seconds};
    };
    const auto plain = timed(none, "plain").ids;
    const auto spec = timed(config, "lookup").ids;
    const auto r = replay(prompt, plain, config.max_tokens, [&](const std::vector<TokenId>& h, std::size_t w) {
      return lookup(h, config.ngram, std::min(w, config.max_tokens));
    });
    const auto proposed = r.proposed_per_token * static_cast<double>(plain.size());
    const auto equal = std::string(plain == spec ? "true" : "false");
    if (instructions) {
      bench::Report("speculative", name + "-replayed-proposals", proposed, "tokens")
          .field("tokens", static_cast<double>(plain.size()))
          .field("ids_equal", equal)
          .print();
      continue;
    }
    std::vector<double> t_plain, t_spec, cpu_plain, cpu_spec;
    for (int i = 0; i < repeats; ++i) {
      const auto p = timed(none, "plain");
      const auto s = timed(config, "lookup");
      t_plain.push_back(p.seconds);
      t_spec.push_back(s.seconds);
      cpu_plain.push_back(p.cpu_seconds);
      cpu_spec.push_back(s.cpu_seconds);
    }
    const auto per_token = [&](const std::vector<double>& t) {
      return bench::median(t) / static_cast<double>(plain.size()) * 1e3;
    };
    // Each pair's runs are adjacent, so the median of the pairs' ratios follows a drifting host less.
    const auto pair_ratio = [&](const std::vector<double>& spec_runs, const std::vector<double>& plain_runs) {
      std::vector<double> ratios;
      for (std::size_t i = 0; i < spec_runs.size(); ++i) ratios.push_back(spec_runs[i] / plain_runs[i]);
      return bench::median(ratios);
    };
    bench::Report("speculative", name + "-time-per-token", per_token(t_spec), "ms")
        .baseline("plain", per_token(t_plain))
        .field("median_pair_ratio", pair_ratio(t_spec, t_plain))
        .field("tokens", static_cast<double>(plain.size()))
        .field("proposed", proposed)
        .field("ids_equal", equal)
        .print();
    bench::Report("speculative", name + "-cpu-time-per-token", per_token(cpu_spec), "ms")
        .baseline("plain", per_token(cpu_plain))
        .field("median_pair_ratio", pair_ratio(cpu_spec, cpu_plain))
        .field("tokens", static_cast<double>(plain.size()))
        .print();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]) == "--lookup-overhead") {
    ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_BENCH_ORT_DIR, 0);
    return lookup_overhead(argv[2], std::atoi(argv[3]), std::span<char*>(argv + 4, static_cast<std::size_t>(argc - 4)));
  }
  if (argc == 2 && std::string(argv[1]) == "--proposer") return proposer(128);
  if (argc == 4 && std::string(argv[1]) == "--packages") {
    ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_BENCH_ORT_DIR, 0);
    return packages(argv[2], static_cast<std::uint64_t>(std::atoll(argv[3])));
  }
  if (argc == 4 && std::string(argv[1]) == "--heads") {
    ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_BENCH_ORT_DIR, 0);
    return heads(argv[2], static_cast<std::uint64_t>(std::atoll(argv[3])));
  }
  if (argc < 4) {
    fmt::print(stderr, "usage: vantro-speculative-bench TARGET_DIR STEPS WIDTH [DRAFT_DIR...]\n"
                       "       vantro-speculative-bench --heads FIXTURES_DIR STEPS\n"
                       "       vantro-speculative-bench --packages FIXTURES_DIR STEPS\n"
                       "       vantro-speculative-bench --proposer\n"
                       "       vantro-speculative-bench --lookup-overhead MODEL_DIR REPEATS TOKENS...\n");
    return 2;
  }
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_BENCH_ORT_DIR, 0);
  base::set_profile_switch_source(profile_switches);
  const std::filesystem::path dir = argv[1];
  const auto steps = static_cast<std::uint64_t>(std::atoll(argv[2]));
  const auto width = static_cast<std::size_t>(std::atoll(argv[3]));
  auto target = must(engine::Engine::load(dir, engine::EngineConfig{}));

  // A prompt that repeats a phrase, and one that does not.
  std::vector<TokenId> repeating;
  for (int r = 0; r < 12; ++r) {
    for (TokenId t : {310u, 422u, 517u, 633u, 701u, 845u, 960u, 1021u}) repeating.push_back(t);
  }
  std::vector<TokenId> varied;
  for (int t = 0; t < 96; ++t) varied.push_back(static_cast<TokenId>(300 + (t * 37) % 1500));

  const engine::decode::SpeculativeSettings none = engine::decode::SpeculativeNone{};
  for (const auto& [name, prompt] : {std::pair{std::string("prompt-lookup-repeating"), repeating},
                                    std::pair{std::string("prompt-lookup-varied"), varied}}) {
    const engine::decode::PromptLookupConfig config{3, width};
    const auto plain = must(target.generate(request(prompt, steps, none, width))).token_ids;
    const auto spec = must(target.generate(request(prompt, steps, config, width))).token_ids;
    const auto t_plain = bench::best_seconds(3, [&] { bench::keep(target.generate(request(prompt, steps, none, width))); });
    const auto t_spec = bench::best_seconds(3, [&] { bench::keep(target.generate(request(prompt, steps, config, width))); });
    const auto r = replay(prompt, plain, width, [&](const std::vector<TokenId>& h, std::size_t w) {
      return lookup(h, config.ngram, std::min(w, config.max_tokens));
    });
    report(name, t_spec, t_plain, plain.size(), r, plain == spec);
    profile(name + "-plain", plain.size(), [&] { bench::keep(target.generate(request(prompt, steps, none, width))); });
    profile(name, plain.size(), [&] { bench::keep(target.generate(request(prompt, steps, config, width))); });
  }

  for (int i = 4; i < argc; ++i) {
    const std::filesystem::path draft_dir = argv[i];
    engine::EngineConfig config;
    config.draft_model_dir = draft_dir;
    auto speculating = must(engine::Engine::load(dir, config));
    auto draft = must(engine::Engine::load(draft_dir, engine::EngineConfig{}));
    const engine::decode::SpeculativeSettings mode = engine::decode::SpeculativeDraftModel{};
    const auto plain = must(target.generate(request(varied, steps, none, width))).token_ids;
    const auto spec = must(speculating.generate(request(varied, steps, mode, width))).token_ids;
    const auto t_plain = bench::best_seconds(3, [&] { bench::keep(target.generate(request(varied, steps, none, width))); });
    const auto t_spec =
        bench::best_seconds(3, [&] { bench::keep(speculating.generate(request(varied, steps, mode, width))); });
    const auto r = replay(varied, plain, width, [&](const std::vector<TokenId>& h, std::size_t w) {
      return must(draft.generate(request(h, w, none, width))).token_ids;
    });
    const auto name = "draft-model-" + draft_dir.filename().string();
    report(name, t_spec, t_plain, plain.size(), r, plain == spec);
    // The proposal cost: one draft step per proposed token, timed as the draft's own plain decoding.
    // The speculation's excess over plain decoding, divided by it, stays at or below 1 when speculating
    // costs no more than proposing.
    const auto t_draft = bench::best_seconds(3, [&] { bench::keep(draft.generate(request(varied, steps, none, width))); });
    const auto draft_step_ms = t_draft / static_cast<double>(steps) * 1e3;
    const auto proposal_ms = draft_step_ms * r.proposed_per_token;
    const auto excess_ms = (t_spec - t_plain) / static_cast<double>(plain.size()) * 1e3;
    bench::Report("speculative", name + "-excess-over-proposal-cost", excess_ms, "ms-per-token")
        .baseline("proposal-cost", proposal_ms)
        .field("draft_step_ms", draft_step_ms)
        .field("proposed_per_token", r.proposed_per_token)
        .print();
    profile(name + "-plain", plain.size(), [&] { bench::keep(target.generate(request(varied, steps, none, width))); });
    profile(name, plain.size(), [&] { bench::keep(speculating.generate(request(varied, steps, mode, width))); });
  }
  return 0;
}
