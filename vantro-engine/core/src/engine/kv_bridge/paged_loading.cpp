/*
 * Links the paged KV cache with decoder state: it attaches cached prompt-prefix pages to a new
 * sequence, turns materialized paged KV into past tensors for a decoder, and rewinds the target or
 * draft decoder to an earlier position. Every rewind passes through guard_and_validate, after
 * which rewind_common picks a strategy depending on whether the participant is paged-bound,
 * sliding-window, runner-backed or holds plain cached past tensors. RewindSubject's draft flag
 * selects which participant and which cursor of the shared DecoderState are touched.
 * PagedKvSequences and PagedKvMaterialization adapt the cache to the core interfaces by turning
 * its errors into KvFailure text.
 */
#include "engine/kv_bridge/paged_loading.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "pipeline/values/messages.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::kv_bridge {
namespace {

using ort::OrtTensor;

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

const ort::IoInfo* find_input(std::span<const ort::IoInfo> inputs, std::string_view name) {
  for (const auto& p : inputs) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// The draft participant is dereferenced without a check; the public entry points first reject a
// draft subject whose state has no draft.
core::DecoderParticipant& participant_of(RewindSubject& s) {
  return s.draft ? *s.state.draft : s.state.target;
}
std::uint64_t& cursor_of(RewindSubject& s) { return s.draft ? s.state.draft_cursor : s.state.cursor; }

// Steps shared by every rewind: the sliding-window guard and the position check.
Result guard_and_validate(kv::PagedKvCache& cache, bool has_config, RewindSubject& s, std::uint64_t t, bool turn) {
  auto& p = participant_of(s);
  const auto c = cursor_of(s);
  VANTRO_TRY(core::rewind_guard_sliding_window(p, c, t, has_config, turn));
  // The position check runs only when the cursor actually moves, the participant keeps KV, and a
  // paged binding, a materialization config or a sliding window is involved.
  if (t != c && p.uses_kv && (s.paged_binding || has_config || p.sliding_window)) {
    if (auto checked = cache.check_position(s.sequence, t); !checked) {
      return std::unexpected(values::messages::kv_validate_rewind(s.sequence, t, checked.error().display()));
    }
  }
  return {};
}

// Branches are tried in order and the first match wins. No KV resets the cursor to 0 whatever t
// is, and an unchanged position does nothing. Paged binding, sliding window and runner truncate
// the page sequence and keep their own state; t == 0 clears cached past tensors; any other t
// rebuilds past tensors from pages and needs config.
Result rewind_common(kv::PagedKvCache& cache, const MaterializationConfig* config, RewindSubject& s, std::uint64_t t,
                     bool turn) {
  VANTRO_TRY(guard_and_validate(cache, config != nullptr, s, t, turn));
  auto& p = participant_of(s);
  auto& cursor = cursor_of(s);
  const auto c = cursor;
  if (!p.uses_kv) {
    cursor = 0;
    return {};
  }
  if (t == c) return {};
  PagedKvSequences sequences(cache);
  if (s.paged_binding) {
    VANTRO_TRY(truncate_kv(sequences, s.sequence, t));
    VANTRO_TRY(core::guard_fixed_state_rewind(p, t));
    cursor = t;
    return {};
  }
  if (p.sliding_window) {
    VANTRO_TRY(core::rewind_sliding_window_kv(p, c, t));
    VANTRO_TRY(truncate_kv(sequences, s.sequence, t));
    cursor = t;
    return {};
  }
  if (p.runner) {
    // A decode-session runner keeps its own KV and rewinds it in place.
    VANTRO_TRY(truncate_kv(sequences, s.sequence, t));
    VANTRO_TRY(core::guard_fixed_state_rewind(p, t));
    cursor = t;
    return {};
  }
  if (t == 0) {
    VANTRO_TRY(truncate_kv(sequences, s.sequence, 0));
    p.cached_kv.clear();
    p.kv_len = 0;
    cursor = 0;
    return {};
  }
  if (!config) return std::unexpected(msg("cannot rewind ORT KV tensors without paged KV materialization"));
  // Pages are materialized and converted before truncation, so a failure here leaves both the page
  // sequence and the cached past tensors as they were.
  auto materialized = cache.materialize(s.sequence, t);
  if (!materialized)
    return std::unexpected(values::messages::kv_materialize_rewound(s.sequence, materialized.error().display()));
  VANTRO_TRY_ASSIGN(auto tensors, past_tensors_from_materialized(*config, *materialized));
  VANTRO_TRY(truncate_kv(sequences, s.sequence, t));
  core::TensorMap past;
  for (auto& [name, tensor] : tensors) past.insert_or_assign(std::move(name), std::move(tensor));
  // cached_kv is replaced only after truncation has succeeded.
  p.cached_kv = std::move(past);
  p.kv_len = t;
  cursor = t;
  return {};
}

}  // namespace

// Only an empty sequence may take prefix pages. The pages are appended in order and the length set
// to token_count without taking page references; attach_cached_prefix adds those afterwards.
Result attach_prefix_pages(kv::PagedKvCache& cache, std::uint64_t sequence, std::span<const std::uint32_t> pages,
                           std::uint64_t token_count) {
  const auto* s = cache.table().sequence(sequence);
  if (!s) return std::unexpected(msg("sequence not found"));
  if (!s->pages.empty()) return std::unexpected(msg("cannot attach prefix pages to a non-empty sequence"));
  for (auto page : pages) cache.table().append_sequence_page(sequence, page);
  cache.table().set_sequence_length(sequence, token_count);
  return {};
}

Expected<std::vector<std::pair<std::string, OrtTensor>>> past_tensors_from_materialized(
    const MaterializationConfig& config, const kv::MaterializedKv& kv) {
  // Materialized KV that does not start at absolute position 0, or that keeps sink tokens, cannot
  // be expressed as one contiguous past tensor.
  if (kv.retained_start != 0 || kv.sink_len != 0) {
    return std::unexpected(msg(fmt::format(
        "cannot load paged KV starting at absolute position {} (sink_len {}) into a contiguous past/present graph; "
        "discontinuous attention-sink positions require explicit position_ids support",
        kv.retained_start, kv.sink_len)));
  }
  const auto& layers = config.pairs.layers;
  if (kv.layers.size() != layers.size())
    return std::unexpected(msg(fmt::format("materialized KV holds {} layers, the decoder declares {}",
                                           kv.layers.size(), layers.size())));
  std::vector<std::pair<std::string, OrtTensor>> out;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const auto* key = find_input(config.inputs, layers[l].past_key.name);
    if (!key) return std::unexpected(msg("missing key past input shape"));
    const auto* value = find_input(config.inputs, layers[l].past_value.name);
    if (!value) return std::unexpected(msg("missing value past input shape"));
    for (auto [port, data] : {std::pair{key, &kv.layers[l].key}, std::pair{value, &kv.layers[l].value}}) {
      if (port->dims.size() < 3)
        return std::unexpected(msg(fmt::format("KV past shape rank must be >= 3, got {}", port->dims.size())));
      // Batch is fixed to 1 and axis rank - 2 takes the token count, e.g. declared [-1, 8, -1, 64]
      // with 12 tokens becomes [1, 8, 12, 64]; the data is converted to the port's own element
      // type.
      std::vector<std::int64_t> shape = port->dims;
      shape.front() = 1;
      shape[shape.size() - 2] = static_cast<std::int64_t>(kv.token_count);
      VANTRO_TRY_ASSIGN(auto tensor, OrtTensor::from_f32_as(*data, std::move(shape), port->element_type));
      out.emplace_back(port->name, std::move(tensor));
    }
  }
  return out;
}

// Only the target participant is loaded: a runner imports the tensors itself, otherwise they
// replace cached_kv. The cursor moves to the token count in both cases.
Result load_paged_kv_into_past(const MaterializationConfig& config, core::DecoderState& state,
                               const kv::MaterializedKv& kv) {
  VANTRO_TRY_ASSIGN(auto tensors, past_tensors_from_materialized(config, kv));
  auto& p = state.target;
  if (p.runner) {
    VANTRO_TRY(p.runner->import_kv(kv.token_count, std::move(tensors)));
  } else {
    core::TensorMap past;
    for (auto& [name, tensor] : tensors) past.insert_or_assign(std::move(name), std::move(tensor));
    p.cached_kv = std::move(past);
    p.kv_len = kv.token_count;
  }
  state.cursor = kv.token_count;
  return {};
}

Expected<std::uint64_t> attach_cached_prefix(kv::PagedKvCache& cache, core::KvSequences& sequences,
                                             kv::PrefixCache& prefixes, const MaterializationConfig& config,
                                             core::DecoderState& state, std::uint64_t sequence,
                                             std::span<const std::uint32_t> prompt) {
  auto& table = cache.table();
  const auto match = prefixes.acquire(prompt, table);
  // With no match nothing is pinned, so this returns before Release exists.
  if (match.matched == 0) return 0;
  // The sequence holds its own page references once attached; the pin ends with this call.
  struct Release {
    kv::PrefixCache& prefixes;
    std::span<const std::uint32_t> prompt;
    std::uint64_t matched;
    kv::PageTable& table;
    ~Release() { prefixes.release(prompt, matched, table); }
  } release{prefixes, prompt, match.matched, table};
  // A full match reuses one token less, so at least one prompt token is left to run, yet the
  // return value is still match.matched. E.g. a 40-token prompt matched fully reuses 39.
  const auto reused = match.matched == prompt.size() ? match.matched - 1 : match.matched;
  if (reused == 0) return match.matched;
  const auto page_size = cache.page_size();
  // Pages needed is ceil(reused / page_size), capped at the matched pages: with page_size 16, 39
  // reused tokens need 3 pages and 32 need 2.
  const auto needed = std::min<std::size_t>(match.pages.size(), reused / page_size + (reused % page_size != 0));
  const auto pages = std::span<const std::uint32_t>(match.pages).first(needed);
  VANTRO_TRY(attach_prefix_pages(cache, sequence, pages, reused));
  // References are taken only after attaching succeeds, so a failed attach takes none.
  for (auto page : pages) table.retain(page);
  auto materialized = cache.materialize_all(sequence);
  auto loaded = materialized ? load_paged_kv_into_past(config, state, *materialized)
                             : Result(std::unexpected(values::messages::prefix_materialize(materialized.error().display())));
  // On a load failure the sequence is emptied again and the load error is returned; if emptying
  // also fails, the returned error carries both messages.
  if (!loaded) {
    VANTRO_TRY(truncate_kv(sequences, sequence, 0, [&](std::string_view cut) {
      return std::move(loaded.error())
          .with_context(fmt::format(
              "loading the cached prefix failed and emptying KV sequence {} again also failed: {}", sequence, cut));
    }));
    return std::unexpected(std::move(loaded).error());
  }
  return match.matched;
}

Result rewind_decoder_kv(kv::PagedKvCache& cache, const MaterializationConfig* config, RewindSubject subject,
                         std::uint64_t target, bool turn) {
  if (subject.draft && !subject.state.draft) return std::unexpected(msg("no draft decoder to rewind"));
  // committed is clamped so it never points past the rewind target.
  if (subject.committed && *subject.committed > target) *subject.committed = target;
  return rewind_common(cache, config, subject, target, turn);
}

// Restores a participant to its target with its snapshot, or an empty one when none is given, and
// replaces its token list with participant.tokens. Without a paged binding the full rewind_common
// path runs first. With one, only the page sequence is truncated before the decoder state is
// restored and the cursor set.
Result rewind_kv_participant(kv::PagedKvCache& cache, KvParticipant participant) {
  auto& s = participant.subject;
  if (s.draft && !s.state.draft) return std::unexpected(msg("no draft decoder to rewind"));
  const auto t = participant.target;
  const core::ParticipantSnapshot empty;
  const auto& snapshot = participant.snapshot ? *participant.snapshot : empty;
  auto& p = participant_of(s);
  if (!s.paged_binding) {
    VANTRO_TRY(rewind_common(cache, participant.config, s, t, true));
    VANTRO_TRY(core::rewind_decoder_state(p, t, snapshot));
  } else {
    VANTRO_TRY(guard_and_validate(cache, participant.config != nullptr, s, t, true));
    if (t != cursor_of(s) && p.uses_kv) {
      PagedKvSequences sequences(cache);
      VANTRO_TRY(truncate_kv(sequences, s.sequence, t, [&](std::string_view cut) {
        return values::messages::kv_restore_participant(participant.id, t, cut);
      }));
    }
    VANTRO_TRY(core::rewind_decoder_state(p, t, snapshot));
    cursor_of(s) = t;
  }
  (s.draft ? s.state.draft_tokens : s.state.tokens) = std::move(participant.tokens);
  return {};
}

Result truncate_kv(core::KvSequences& sequences, core::SequenceId sequence, std::uint64_t length) {
  // Default error text for a failed truncation names the sequence and the requested length.
  return truncate_kv(sequences, sequence, length,
                     [&](std::string_view cut) { return values::messages::kv_rewind(sequence, length, cut); });
}

// Each adapter method forwards to the cache and keeps only the error's display text.
core::KvStatus PagedKvSequences::append_tokens(core::SequenceId seq, std::uint64_t n) {
  if (auto r = cache_.append_tokens(seq, n); !r) return std::unexpected(core::KvFailure{r.error().display()});
  return {};
}

core::KvStatus PagedKvSequences::slide_window_with_sinks(core::SequenceId seq, std::uint64_t window,
                                                         std::uint64_t sinks) {
  if (auto r = cache_.slide_window_with_sinks(seq, window, sinks); !r)
    return std::unexpected(core::KvFailure{r.error().display()});
  return {};
}

core::KvStatus PagedKvSequences::truncate(core::SequenceId seq, std::uint64_t length) {
  if (auto r = cache_.truncate(seq, length); !r) return std::unexpected(core::KvFailure{r.error().display()});
  return {};
}

core::KvStatus PagedKvMaterialization::mirror_present_kv_into_pages(core::SequenceId seq,
                                                                    const core::GraphSession& session,
                                                                    std::span<const ort::OrtTensor> outputs,
                                                                    std::uint64_t first_row, std::uint64_t rows) {
  std::vector<NamedTensor> named;
  const auto& infos = session.outputs();
  // Output tensors are named by position from session.outputs(); entries beyond the shorter of the
  // two lists are ignored.
  for (std::size_t i = 0; i < infos.size() && i < outputs.size(); ++i) named.emplace_back(infos[i].name, &outputs[i]);
  if (auto r = kv_bridge::mirror_present_kv_into_pages(cache_, pairs_, seq, named, first_row, rows); !r)
    return std::unexpected(core::KvFailure{r.error().to_string()});
  return {};
}

}  // namespace vantro::engine::kv_bridge
