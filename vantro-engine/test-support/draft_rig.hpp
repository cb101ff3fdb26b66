// A draft decoder over the fake graph and KV: its participant (generic step or runner) with the
// token list, KV length and sampling state the draft loop steps.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core_fakes.hpp"
#include "engine/decode_core/decode_core.hpp"
#include "speculative/draft_loop.hpp"
#include "vantro/engine/decode/chain.hpp"

namespace vantro::engine::core::test {

// Uses the past/present path when runner is true and the generic path otherwise. The runner
// factory ignores its arguments and always returns a fresh FakeRunner.
inline DecoderParticipant participant_for(const FakeGraph& graph, bool runner) {
  const DecodePath path = runner ? DecodePath{DecodePath::PastPresent{}} : DecodePath{DecodePath::Generic{}};
  return ok(build_decoder_participant(graph, path, graph.ports(), std::nullopt, 1 << 20,
                                      [](std::optional<std::uint64_t>, bool)
                                          -> std::expected<std::unique_ptr<DecodeRunner>, EngineError> {
                                        return std::make_unique<FakeRunner>();
                                      }));
}

struct DraftRig {
  explicit DraftRig(bool runner = false, FakeGraphOptions graph_options = {})
      : graph(std::move(graph_options)), participant(participant_for(graph, runner)) {
    options.greedy = true;
  }
  // The draft state refers to this rig's participant, tokens and kv_len, so a draft call updates
  // them in place.
  speculative::DraftState view() { return {participant, tokens, kv_len, 3}; }
  std::expected<std::vector<TokenId>, EngineError> draft(std::uint64_t count, std::uint64_t base = 0,
                                                         std::vector<TokenId> generated = {},
                                                         std::string text = {}) {
    // Draws from one rng and steps one shared token list and KV length, so successive calls
    // continue the same draft.
    return speculative::draft_decode_tokens(speculative::DraftDecodeRequest{
        {graph, kv, vocabulary}, view(), generated, text, options, processors, rng, count, base});
  }
  FakeGraph graph;
  FakeKv kv;
  speculative::DraftVocabulary vocabulary;  // unknown sizes: nothing checked
  DecoderParticipant participant;
  std::vector<TokenId> tokens;
  std::uint64_t kv_len = 0;
  GenerateOptions options;
  ProcessorList processors;
  // A fixed seed of 1 makes every rig draw the same sequence.
  decode::SamplingRng rng = decode::seed_rng_from_u64(1);
};

}  // namespace vantro::engine::core::test
