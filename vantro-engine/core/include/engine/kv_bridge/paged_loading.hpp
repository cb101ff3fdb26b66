// Moving KV between the paged cache and a decoder's past inputs: attaching shared prefix pages to a
// fresh sequence, loading materialised pages as past tensors, and rewinding a decoder's KV to an
// earlier token. Also the decode core's paged-cache operation tables over a real `PagedKvCache`.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/decode_core/participant.hpp"
#include "engine/decode_core/ports.hpp"
#include "engine/kv_bridge/kv_bridge.hpp"
#include "vantro/kv/prefix_cache.hpp"

namespace vantro::engine::kv_bridge {

// What building past tensors needs: the KV pairing and the decoder's declared inputs.
struct MaterializationConfig {
  KvPortPairs pairs;
  std::vector<ort::IoInfo> inputs;
};

Result attach_prefix_pages(kv::PagedKvCache& cache, std::uint64_t sequence, std::span<const std::uint32_t> pages,
                           std::uint64_t token_count);

// Reuses the longest published prefix of `prompt` (m tokens) for a fresh decoder on the empty
// `sequence`: its first m tokens, or m - 1 when m is the whole prompt so that one token is always
// computed, are attached (the sequence takes its own page references) and loaded as past inputs.
// Returns m (0: no hit). When the load fails, the sequence is cut back to empty through
// `sequences`; a cut that fails too is reported with the load's failure.
Expected<std::uint64_t> attach_cached_prefix(kv::PagedKvCache& cache, core::KvSequences& sequences,
                                             kv::PrefixCache& prefixes, const MaterializationConfig& config,
                                             core::DecoderState& state, std::uint64_t sequence,
                                             std::span<const std::uint32_t> prompt);

// (past input name, tensor) per layer, key then value, shaped [1, ..., token_count, head_dim].
Expected<std::vector<std::pair<std::string, ort::OrtTensor>>> past_tensors_from_materialized(
    const MaterializationConfig& config, const kv::MaterializedKv& kv);

// Replaces the target participant's past inputs (its runner's KV when it has one) with the
// materialised sequence; KV length and past length become its token count. Unchanged on failure.
Result load_paged_kv_into_past(const MaterializationConfig& config, core::DecoderState& state,
                               const kv::MaterializedKv& kv);

// The decoder whose KV a rewind moves: the target participant of `state` (or its draft), the
// sequence holding its pages, and whether the graph reads its KV from the pages themselves.
struct RewindSubject {
  core::DecoderState& state;
  std::uint64_t sequence = 0;
  bool draft = false;
  bool paged_binding = false;
  std::uint64_t* committed = nullptr;  // clamped to the target when larger; optional
};

// Rewinds KV to `target` (at most the current KV length). `turn` refuses runner-backed state that
// cannot rewind in place.
Result rewind_decoder_kv(kv::PagedKvCache& cache, const MaterializationConfig* config, RewindSubject subject,
                         std::uint64_t target, bool turn);

struct KvParticipant {
  std::uint64_t id = 0;
  RewindSubject subject;
  std::vector<TokenId> tokens;  // becomes the participant's token history
  std::uint64_t target = 0;
  const MaterializationConfig* config = nullptr;
  const core::ParticipantSnapshot* snapshot = nullptr;
};
// Restores an atomic-turn participant to its admitted baseline.
Result rewind_kv_participant(kv::PagedKvCache& cache, KvParticipant participant);

// Cuts `sequence` back to `length` tokens through the decode core's sequence table: the one cut
// every rewind of paged KV makes. A refused cut fails with `failure(the table's text)`; the plain
// form names the sequence and the target.
template <std::invocable<std::string_view> Failure>
Result truncate_kv(core::KvSequences& sequences, core::SequenceId sequence, std::uint64_t length, Failure&& failure) {
  if (auto cut = sequences.truncate(sequence, length); !cut) return std::unexpected(failure(cut.error().text));
  return {};
}
Result truncate_kv(core::KvSequences& sequences, core::SequenceId sequence, std::uint64_t length);

// The decode core's sequence table over a paged cache.
class PagedKvSequences final : public core::KvSequences {
 public:
  explicit PagedKvSequences(kv::PagedKvCache& cache) : cache_(cache) {}
  core::KvStatus append_tokens(core::SequenceId seq, std::uint64_t n) override;
  core::KvStatus slide_window_with_sinks(core::SequenceId seq, std::uint64_t window, std::uint64_t sinks) override;
  core::KvStatus truncate(core::SequenceId seq, std::uint64_t length) override;

 private:
  kv::PagedKvCache& cache_;
};

// The decode core's materialization table: mirrors a step's present outputs into pages.
class PagedKvMaterialization final : public core::KvMaterialization {
 public:
  PagedKvMaterialization(kv::PagedKvCache& cache, KvPortPairs pairs) : cache_(cache), pairs_(std::move(pairs)) {}
  core::KvStatus mirror_present_kv_into_pages(core::SequenceId seq, const core::GraphSession& session,
                                              std::span<const ort::OrtTensor> outputs, std::uint64_t first_row,
                                              std::uint64_t rows) override;
  const KvPortPairs& pairs() const { return pairs_; }

 private:
  kv::PagedKvCache& cache_;
  KvPortPairs pairs_;
};

}  // namespace vantro::engine::kv_bridge
