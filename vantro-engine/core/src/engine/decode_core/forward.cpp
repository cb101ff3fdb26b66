/*
 * Advances a decoder by the context tokens its KV cursor has not yet fed, and returns logits, a
 * sampled token or hidden states from the run. pending_step_tokens picks the tokens and past
 * length, and prefill_window_chunks first feeds windowed prefills in window-sized chunks. Then
 * either generic_forward runs decode_step on the graph session, or the participant's runner runs a
 * decode-session step. After each KV run, the sequence bookkeeping is advanced or mirrored into
 * pages, the cursor moves by the fed count, and the sliding window is applied. The logits helpers
 * turn output tensors into host float rows, and resolve_kv_aliasing picks the decode path from the
 * KV contract.
 */
#include "pipeline/values/engine_failure.hpp"
#include "engine/decode_core/forward.hpp"
#include "engine/errors/component_errors.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/decode_core/decode_step.hpp"
#include "pipeline/values/messages.hpp"
#include "pipeline/values/list_conversions.hpp"
#include "engine/decode_core/scoped_span.hpp"
#include "pipeline/turns/element_checks.hpp"
#include "vantro/base/try_context.hpp"
#include "vantro/ort/decode_session.hpp"

namespace vantro::engine::core {
namespace {

using ort::OrtTensor;

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

// Grows the sequence's KV bookkeeping by n tokens. Callers use this when no materialization
// mirrors present KV into pages.
std::expected<void, EngineError> advance(ForwardTarget& t, std::uint64_t n) {
  if (auto grown = t.cache.append_tokens(t.sequence, n); !grown) {
    return std::unexpected(values::messages::kv_advance(t.sequence, grown.error().text));
  }
  return {};
}

// Copies `rows` rows of present KV, starting at first_row, from the run's outputs into the
// sequence's pages.
std::expected<void, EngineError> mirror(ForwardTarget& t, std::span<const OrtTensor> outputs, std::uint64_t first_row,
                                        std::uint64_t rows) {
  if (auto mirrored = t.materialization->mirror_present_kv_into_pages(t.sequence, t.session, outputs, first_row, rows);
      !mirrored) {
    return std::unexpected(values::messages::kv_advance(t.sequence, mirrored.error().text));
  }
  return {};
}

// Rows of the first batch item of a logits tensor: [V] one row, [S, V] S rows, [B, S, V] the S
// rows of batch item 0; every extent at least 1.
struct RowGeometry {
  std::size_t rows = 0;
  std::size_t width = 0;
};

// Example: [1,5,32000] gives 5 rows of width 32000, and [32000] gives one row. An empty shape, a
// rank above 3 or any extent below 1 gives nullopt.
std::optional<RowGeometry> logits_geometry(std::span<const std::int64_t> shape) {
  if (shape.empty() || shape.size() > 3) return std::nullopt;
  for (const auto extent : shape) {
    if (extent < 1) return std::nullopt;
  }
  const auto width = static_cast<std::size_t>(shape.back());
  const auto rows = shape.size() == 1 ? std::size_t{1} : static_cast<std::size_t>(shape[shape.size() - 2]);
  return RowGeometry{rows, width};
}

EngineError unsupported_logits_shape(std::span<const std::int64_t> shape) {
  return msg(fmt::format("unsupported logits tensor shape: {}", ort::shape_display(shape)));
}

std::expected<std::vector<float>, EngineError> widen_logits(const OrtTensor& tensor) {
  auto data = tensor.to_vec_f32_lossy();
  if (!data) return std::unexpected(values::messages::read_logits(data.error().display()));
  return std::move(*data);
}

// The tensor's values as floats: a Float32 tensor on the host where they lie, else widened into
// `widened`, then checked against the geometry of its shape; a tensor that does not widen fails as
// such whatever its shape.
std::expected<std::pair<std::span<const float>, RowGeometry>, EngineError> host_rows(const OrtTensor& tensor,
                                                                                     std::vector<float>& widened) {
  std::optional<std::span<const float>> in_place;
  if (tensor.element_type() == ort::TensorElementType::Float32) {
    if (auto values = tensor.f32_values()) in_place = *values;
  }
  if (!in_place) {
    VANTRO_TRY_ASSIGN(widened, widen_logits(tensor));
  }
  const auto data = in_place ? *in_place : std::span<const float>(widened);
  const auto geometry = logits_geometry(tensor.shape());
  if (!geometry) return std::unexpected(unsupported_logits_shape(tensor.shape()));
  std::size_t needed = 0;
  if (__builtin_mul_overflow(geometry->rows, geometry->width, &needed) || needed > data.size()) {
    return std::unexpected(unsupported_logits_shape(tensor.shape()));
  }
  return std::pair{data, *geometry};
}

// Position of name in the session's output list. A run's output tensors are indexed in the same
// order.
std::optional<std::size_t> output_index(const GraphSession& session, std::string_view name) {
  const auto& outs = session.outputs();
  for (std::size_t i = 0; i < outs.size(); ++i) {
    if (outs[i].name == name) return i;
  }
  return std::nullopt;
}

}  // namespace

// With KV, cursor counts the tokens already in the cache, so only tokens from cursor onward are
// fed, with past = cursor. Example: 10 tokens and cursor 7 feed 3 tokens at past 7. A cursor equal
// to the token count leaves nothing to feed and fails. Without KV, the whole context is refed from
// past 0 on every step.
std::expected<PendingFeed, EngineError> pending_step_tokens(const DecoderState& state) {
  const auto n = static_cast<std::uint64_t>(state.tokens.size());
  if (state.target.uses_kv) {
    const auto c = state.cursor;
    if (c > n) return std::unexpected(msg(fmt::format("session KV token count {} exceeds logical context length {}", c, n)));
    if (c == n) return std::unexpected(msg("session decode step has no new token to feed"));
    return PendingFeed{{state.tokens.begin() + static_cast<std::ptrdiff_t>(c), state.tokens.end()}, c};
  }
  if (n == 0) return std::unexpected(msg("decode step requires at least one context token"));
  return PendingFeed{state.tokens, 0};
}

std::expected<void, EngineError> apply_kv_sliding_window(KvSequences& cache, SequenceId sequence,
                                                         std::optional<std::uint64_t> window, std::uint64_t sinks) {
  if (!window) return {};
  if (auto slid = cache.slide_window_with_sinks(sequence, *window, sinks); !slid) {
    return std::unexpected(values::messages::kv_sliding_window(sequence, slid.error().text));
  }
  return {};
}

// Feeds w-token chunks while more than w tokens remain, leaving the last 1..w tokens in feed for
// the caller's own run. Example: w=4 and 10 tokens run chunks at offsets 0 and 4; feed then keeps
// 2 tokens, with past moved up by 8. Chunk outputs are discarded, and each chunk only updates KV,
// the cursor and the window.
std::expected<void, EngineError> prefill_window_chunks(ForwardTarget& t, PendingFeed& feed) {
  auto& p = t.state.target;
  if (!p.sliding_window || feed.tokens.size() <= 1) return {};
  const auto w = *p.sliding_window;
  const auto past_at_entry = feed.past;
  std::uint64_t offset = 0;
  while (w < feed.tokens.size() - offset) {
    const std::span<const TokenId> chunk(feed.tokens.data() + offset, w);
    // Captured before decode_step because its window trim changes window_kv_len. This is the row
    // where the chunk's present KV begins.
    const auto base_row = p.window_kv_len;
    VANTRO_TRY_ASSIGN(auto outputs, decode_step(t.session, p, chunk, past_at_entry + offset));
    // With a materialization, the chunk's present KV is copied into pages at base_row; otherwise
    // only the token count is appended.
    if (t.materialization) {
      VANTRO_TRY(mirror(t, outputs, base_row, w));
    } else {
      VANTRO_TRY(advance(t, w));
    }
    t.state.cursor += w;
    // The absolute past for the next chunk or the final run is derived from the entry past, not
    // from the cursor.
    feed.past = past_at_entry + offset + w;
    VANTRO_TRY(apply_kv_sliding_window(t.cache, t.sequence, p.sliding_window, p.sink_tokens));
    offset += w;
  }
  feed.tokens.erase(feed.tokens.begin(), feed.tokens.begin() + static_cast<std::ptrdiff_t>(offset));
  return {};
}

// Returns an empty optional when the participant has no runner, leaving another path to the
// caller. Otherwise the runner picks the token, and the KV bookkeeping and cursor move by the fed
// count only after a token comes back.
std::expected<std::optional<TokenId>, EngineError> greedy_device_token(ForwardTarget& t) {
  auto& p = t.state.target;
  if (!p.runner) return std::optional<TokenId>();
  VANTRO_TRY_ASSIGN(auto feed, pending_step_tokens(t.state));
  VANTRO_TRY(prefill_window_chunks(t, feed));
  VANTRO_TRY_ASSIGN(const auto token, decode_session_step_greedy(p, feed.tokens, feed.past));
  if (!token) return std::unexpected(msg("argmax-capable decode runner returned no token"));
  {
    ScopedSpan span("engine.kv_bookkeeping");
    VANTRO_TRY(advance(t, feed.tokens.size()));
    t.state.cursor += feed.tokens.size();
  }
  return token;
}

namespace {

// Runs decode_step on the feed and, for KV decoders, records the fed tokens. Without KV nothing is
// recorded, because each call refeeds the full context from past 0.
std::expected<std::vector<OrtTensor>, EngineError> generic_forward(ForwardTarget& t, PendingFeed feed) {
  auto& p = t.state.target;
  const auto m = feed.tokens.size();
  const bool windowed = p.sliding_window.has_value();
  const auto base_row = p.window_kv_len;
  VANTRO_TRY_ASSIGN(auto outputs, decode_step(t.session, p, feed.tokens, feed.past));
  if (p.uses_kv) {
    if (t.materialization) {
      // A windowed cache holds only the window, so present rows start at the held length;
      // otherwise they start at the absolute past.
      VANTRO_TRY(mirror(t, outputs, windowed ? base_row : feed.past, m));
    } else {
      VANTRO_TRY(advance(t, m));
    }
    t.state.cursor += m;
    VANTRO_TRY(apply_kv_sliding_window(t.cache, t.sequence, p.sliding_window, p.sink_tokens));
  }
  return outputs;
}

}  // namespace

// Returns only the last logits row, the row for the final fed token. On the runner path,
// bookkeeping advances by the fed count and the last of the returned rows is copied out.
std::expected<std::vector<float>, EngineError> forward_to_host_logits(ForwardTarget& t) {
  auto& p = t.state.target;
  VANTRO_TRY_ASSIGN(auto feed, pending_step_tokens(t.state));
  VANTRO_TRY(prefill_window_chunks(t, feed));
  if (!p.runner) {
    VANTRO_TRY_ASSIGN(const auto outputs, generic_forward(t, std::move(feed)));
    return extract_logits(t.session, outputs, p.logits_output);
  }
  const auto m = feed.tokens.size();
  VANTRO_TRY_ASSIGN(const auto rows, decode_session_step(p, feed.tokens, feed.past));
  VANTRO_TRY(advance(t, m));
  t.state.cursor += m;
  if (rows.empty()) return std::unexpected(msg("decode session produced no logits"));
  const auto last = rows.back();
  return std::vector<float>(last.begin(), last.end());
}

// Returns the last count logit rows. With KV, only the newly fed tokens produce rows, so feeding
// fewer than count tokens fails before any run. Without KV, the full context runs and keep_last
// checks the count.
std::expected<LogitRows, EngineError> forward_logit_rows(ForwardTarget& t, std::size_t count) {
  auto& p = t.state.target;
  VANTRO_TRY_ASSIGN(auto feed, pending_step_tokens(t.state));
  VANTRO_TRY(prefill_window_chunks(t, feed));
  if (p.uses_kv && feed.tokens.size() < count) {
    return std::unexpected(msg("target verification did not produce next-token logits"));
  }
  if (!p.runner) {
    VANTRO_TRY_ASSIGN(auto outputs, generic_forward(t, std::move(feed)));
    VANTRO_TRY_ASSIGN(auto rows, select_logits_output(t.session, std::move(outputs), p.logits_output));
    return last_logit_rows(std::move(rows), count);
  }
  const auto m = feed.tokens.size();
  VANTRO_TRY_ASSIGN(auto rows, decode_session_step(p, feed.tokens, feed.past));
  VANTRO_TRY(advance(t, m));
  t.state.cursor += m;
  return last_logit_rows(std::move(rows), count);
}

// Uses only the graph path. It gathers the last-row logits plus one row per requested hidden-state
// output, in the order of names. A participant with a runner fails, because the runner's steps
// return only logits or a token.
std::expected<HiddenStates, EngineError> forward_with_hidden_states(ForwardTarget& t,
                                                                    std::span<const std::string> names) {
  auto& p = t.state.target;
  if (p.runner) {
    std::vector<std::string> quoted;
    for (const auto& name : names) quoted.push_back(fmt::format("\"{}\"", name));
    return std::unexpected(msg(fmt::format(
        "speculative hidden-state outputs [{}] are not exposed by the optimized decode runner; initialize the target "
        "with the legacy output-preserving decode path",
        fmt::join(quoted, ", "))));
  }
  VANTRO_TRY_ASSIGN(auto feed, pending_step_tokens(t.state));
  VANTRO_TRY(prefill_window_chunks(t, feed));
  VANTRO_TRY_ASSIGN(const auto outputs, generic_forward(t, std::move(feed)));
  HiddenStates result;
  VANTRO_TRY_ASSIGN(result.logits, extract_logits(t.session, outputs, p.logits_output));
  for (const auto& name : names) {
    VANTRO_TRY_ASSIGN(auto row, extract_hidden_state_row(t.session, outputs, name));
    result.rows.push_back(std::move(row));
  }
  return result;
}

std::expected<std::pair<std::vector<float>, std::vector<float>>, EngineError> target_hidden_state(
    ForwardTarget& t, const std::string& name) {
  // Single-name form of forward_with_hidden_states, returning the logits and that one row.
  VANTRO_TRY_ASSIGN(auto states, forward_with_hidden_states(t, std::span<const std::string>(&name, 1)));
  if (states.rows.empty()) return std::unexpected(msg("target model did not produce the requested hidden state"));
  return std::pair{std::move(states.logits), std::move(states.rows.front())};
}

// Fails when no logits output is declared, or when the graph exposes no output with that name.
std::expected<std::size_t, EngineError> resolve_logits_output_index(const GraphSession& session,
                                                                   const std::optional<std::string>& declared) {
  if (!declared) {
    return std::unexpected(
        msg("decoder logits role is unresolved; declare logits_output by giving the port the logits role in "
            "pipeline.workflow.components.<component>.ports.roles"));
  }
  const auto index = output_index(session, *declared);
  if (!index) {
    return std::unexpected(msg(fmt::format("declared logits output '{}' is not exposed by the graph", *declared)));
  }
  return *index;
}

namespace {

// Position of the declared logits output among a run's `outputs` tensors.
std::expected<std::size_t, EngineError> declared_logits_index(const GraphSession& session, std::size_t outputs,
                                                              const std::optional<std::string>& declared) {
  VANTRO_TRY_ASSIGN(const auto index, resolve_logits_output_index(session, declared));
  if (index >= outputs) return std::unexpected(msg("logits output index was out of range"));
  return index;
}

}  // namespace

// Returns the last row of the declared logits output as a float vector.
std::expected<std::vector<float>, EngineError> extract_logits(const GraphSession& session,
                                                              std::span<const OrtTensor> outputs,
                                                              const std::optional<std::string>& logits_output) {
  VANTRO_TRY_ASSIGN(const auto index, declared_logits_index(session, outputs.size(), logits_output));
  return last_row_logits(outputs[index]);
}

// The object owns the tensor in tensor_, and data_ points either into that tensor's float values
// or into widened_. Both therefore have to live as long as the view.
std::expected<LogitRows, EngineError> LogitRows::of(OrtTensor tensor) {
  LogitRows rows;
  rows.tensor_.emplace(std::move(tensor));
  VANTRO_TRY_ASSIGN(const auto host, host_rows(*rows.tensor_, rows.widened_));
  rows.data_ = host.first.data();
  rows.count_ = host.second.rows;
  rows.width_ = host.second.width;
  return rows;
}

// Narrows the view to its last count rows by moving first_ forward. Example: 5 rows and count 2
// advance first_ by 3 and set count_ to 2. Asking for more rows than are held fails and leaves the
// view unchanged.
std::expected<void, EngineError> LogitRows::keep_last(std::size_t count) {
  if (count_ < count) return std::unexpected(msg("target verification did not produce next-token logits"));
  first_ += count_ - count;
  count_ = count;
  return {};
}

std::expected<LogitRows, EngineError> logits_row_view(OrtTensor tensor) { return LogitRows::of(std::move(tensor)); }

std::expected<std::vector<float>, EngineError> last_row_logits(const OrtTensor& tensor) {
  std::vector<float> widened;
  VANTRO_TRY_ASSIGN(const auto host, host_rows(tensor, widened));
  const auto& [data, g] = host;
  if (g.rows == 0) return std::unexpected(msg("logits tensor did not contain any sequence rows"));
  // A widened rank-1 tensor is a single row, so the widened buffer is trimmed to width and
  // returned without another copy.
  if (!widened.empty() && tensor.shape().size() == 1) {
    widened.resize(g.width);
    return widened;
  }
  // The last row starts at (rows - 1) * width; for [1,3,V] that is 2V.
  const auto last = data.subspan((g.rows - 1) * g.width, g.width);
  return std::vector<float>(last.begin(), last.end());
}

std::expected<LogitRows, EngineError> select_logits_output(const GraphSession& session, std::vector<OrtTensor> outputs,
                                                           const std::optional<std::string>& logits_output) {
  VANTRO_TRY_ASSIGN(const auto index, declared_logits_index(session, outputs.size(), logits_output));
  return LogitRows::of(std::move(outputs[index]));
}

std::expected<LogitRows, EngineError> last_logit_rows(LogitRows rows, std::size_t count) {
  VANTRO_TRY(rows.keep_last(count));
  return rows;
}

// Picks the last position's vector from a hidden-state output. Rank 1 is returned whole, [S,H] and
// [1,S,H] give their last row, and [1,P,A,B] gives the last position's A*B values flattened.
// Example: [1,4,2,8] gives width 16 at offset 48. Any other shape, an extent below 1 or too little
// data fails.
std::expected<std::vector<float>, EngineError> extract_hidden_state_row(const GraphSession& session,
                                                                        std::span<const OrtTensor> outputs,
                                                                        const std::string& name) {
  const auto index = output_index(session, name);
  if (!index) return std::unexpected(msg(fmt::format("target model did not expose hidden-state output '{}'", name)));
  if (*index >= outputs.size()) return std::unexpected(msg("hidden-state output index was out of range"));
  const auto& tensor = outputs[*index];
  auto data = tensor.to_vec_f32_lossy();
  if (!data) {
    return std::unexpected(values::messages::read_target_hidden_state(data.error().display()));
  }
  const auto& shape = tensor.shape();
  auto unsupported = [&] {
    return std::unexpected(msg(fmt::format("unsupported target hidden-state tensor shape for '{}': {}", name,
                                           ort::shape_display(shape))));
  };
  for (const auto extent : shape) {
    if (extent < 1) return unsupported();
  }
  const bool leading_one = shape.size() >= 3 && shape[0] == 1;
  std::uint64_t offset = 0;
  std::uint64_t width = 0;
  switch (shape.size()) {
    case 1:
      width = static_cast<std::uint64_t>(shape[0]);
      break;
    case 2:
    case 3:
      // A rank-3 tensor is accepted only with a leading extent of 1.
      if (shape.size() == 3 && !leading_one) return unsupported();
      width = static_cast<std::uint64_t>(shape.back());
      offset = static_cast<std::uint64_t>(shape[shape.size() - 2] - 1) * width;
      break;
    case 4: {
      if (!leading_one) return unsupported();
      const auto positions = static_cast<std::uint64_t>(shape[1]);
      if (__builtin_mul_overflow(static_cast<std::uint64_t>(shape[2]), static_cast<std::uint64_t>(shape[3]), &width)) {
        return std::unexpected(msg("target HC state width overflow"));
      }
      if (__builtin_mul_overflow(positions - 1, width, &offset)) {
        return std::unexpected(msg("target HC state offset overflow"));
      }
      break;
    }
    default:
      return unsupported();
  }
  // Bounds check against the widened data before slicing.
  if (offset + width > data->size()) return unsupported();
  if (shape.size() == 1) return std::move(*data);
  return std::vector<float>(data->begin() + static_cast<std::ptrdiff_t>(offset),
                            data->begin() + static_cast<std::ptrdiff_t>(offset + width));
}

namespace {

struct RunnerInputs {
  std::vector<std::int64_t> ids;
  std::span<const std::int64_t> mask;  // a view of the process's ones
  std::vector<std::int64_t> positions;
};

// Reconciles the past length with the runner's and builds its inputs; the runner after it.
std::expected<RunnerInputs, EngineError> reconcile(DecoderParticipant& p, std::span<const TokenId> tokens,
                                                   std::uint64_t past) {
  const auto n = static_cast<std::uint64_t>(tokens.size());
  if (n == 0) return std::unexpected(msg("decode session step requires at least one input token"));
  // A past shorter than the runner's length goes through guard_fixed_state_rewind; a longer one
  // fails with a replay-required error.
  const auto r = p.runner ? p.runner->length() : 0;
  if (past < r) VANTRO_TRY(guard_fixed_state_rewind(p, past));
  if (past > r) {
    return std::unexpected(
        msg(fmt::format("decode session cursor {} is behind requested past length {}; replay is required", r, past)));
  }
  // A missing runner reports length 0, so this check fails only when past is 0; any larger past
  // has already failed as behind.
  if (!p.runner) return std::unexpected(msg("decode session runner not initialized"));
  RunnerInputs in;
  in.ids.assign(tokens.begin(), tokens.end());
  std::uint64_t attention = 0;
  if (__builtin_add_overflow(past, n, &attention) || attention > std::numeric_limits<std::size_t>::max() / 16) {
    return std::unexpected(msg("attention length overflow"));
  }
  // The runner's mask is all ones: a view of the process's ones, which the decode session binds
  // without reading.
  VANTRO_TRY_ASSIGN_CONTEXT(auto ones, ort::all_ones_mask(static_cast<std::size_t>(attention)), EngineError);
  in.mask = ones;
  // Positions run from past to past + n; e.g. past 7 with 2 tokens gives [7, 8].
  VANTRO_TRY_ASSIGN(in.positions, values::collect_position_range(past, past + n));
  return in;
}

}  // namespace

// Runs the runner's logits step and wraps the result as a row view. A runtime gather error becomes
// the context-overflow error.
std::expected<LogitRows, EngineError> decode_session_step(DecoderParticipant& p, std::span<const TokenId> tokens,
                                                          std::uint64_t past) {
  return base::guard(values::engine_failure, [&]() -> std::expected<LogitRows, EngineError> {
    VANTRO_TRY_ASSIGN(const auto in, reconcile(p, tokens, past));
    auto logits = p.runner->step_logits(in.ids, in.mask, in.positions);
    if (!logits) return std::unexpected(map_context_overflow_error(EngineError(std::move(logits.error()))));
    ScopedSpan span("engine.logits_to_vec");
    return logits_row_view(std::move(*logits));
  });
}

std::expected<std::optional<TokenId>, EngineError> decode_session_step_greedy(DecoderParticipant& p,
                                                                              std::span<const TokenId> tokens,
                                                                              std::uint64_t past) {
  return base::guard(values::engine_failure, [&]() -> std::expected<std::optional<TokenId>, EngineError> {
    // The out_of_memory value is only a placeholder that lets the result be assigned inside the
    // span's scope; reconcile always overwrites it.
    std::expected<RunnerInputs, EngineError> in = std::unexpected(EngineError::out_of_memory());
    {
      ScopedSpan span("engine.ort_prepare_inputs");
      in = reconcile(p, tokens, past);
    }
    if (!in) return std::unexpected(std::move(in.error()));
    auto token = p.runner->step_and_sample(in->ids, in->mask, in->positions);
    if (!token) return std::unexpected(map_context_overflow_error(EngineError(std::move(token.error()))));
    return std::optional<TokenId>(*token);
  });
}

// Picks the decode path. No contract, or a contract declaring neither KV inputs nor KV outputs,
// gives the generic path. A sliding window takes precedence over aliasing, even a required one,
// and carries sink_tokens only when they are nonzero. Otherwise, non-forbidden aliasing shares one
// fixed-capacity buffer when the deployment has fixed-capacity present binding and a capacity.
// Required aliasing without both fails, and every remaining case gets a plain past/present path.
std::expected<DecodePath, EngineError> resolve_kv_aliasing(const std::optional<KvStateContract>& contract,
                                                           std::optional<std::uint64_t> sliding_window,
                                                           std::optional<std::uint64_t> sink_tokens,
                                                           const KvDeployment& deployment) {
  auto declares = [](const std::optional<std::vector<std::string>>& list) { return list && !list->empty(); };
  if (!contract || (!declares(contract->kv_inputs) && !declares(contract->kv_outputs))) {
    return DecodePath{DecodePath::Generic{}};
  }
  if (sliding_window) {
    DecodePath::PastPresent pp;
    pp.sliding_window = sliding_window;
    if (sink_tokens && *sink_tokens != 0) pp.sink_tokens = sink_tokens;
    return DecodePath{pp};
  }
  if (contract->aliasing) {
    const auto aliasing = *contract->aliasing;
    if (aliasing != StateAliasing::Forbidden && deployment.fixed_capacity_present && deployment.kv_capacity) {
      DecodePath::PastPresent pp;
      pp.max_len = deployment.kv_capacity;
      pp.shared_buffer = true;
      return DecodePath{pp};
    }
    if (aliasing == StateAliasing::Required) {
      return std::unexpected(msg(fmt::format(
          "aliasing is 'required', but this deployment cannot alias present onto past: execution-provider "
          "fixed-capacity present binding is {}, and the resolved KV capacity is {}. Lower the requirement to "
          "'permitted', or run on a provider that supports the shared KV buffer with a bounded max context",
          deployment.fixed_capacity_present ? "available" : "unavailable",
          turns::kv_capacity_text(deployment.kv_capacity))));
    }
  }
  return DecodePath{DecodePath::PastPresent{}};
}

}  // namespace vantro::engine::core
