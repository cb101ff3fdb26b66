/*
 * Runs a decoder whose KV cache lives in fixed-size buffers that are allocated once and written in
 * place, with each step's keys and values placed at an explicit index rather than appended to
 * growing tensors. create resolves the model's static-cache ports and allocates one entry per
 * cache input/output pair. step and step_batch go through run_step and bind_and_run, and
 * read_logits then fetches the single non-cache output. length_ counts valid cache positions and
 * is the write index of the next step, and rewind only lowers it. If a run with a cache buffer
 * bound as both input and output fails, the session switches for good to a handle-swap mode that
 * writes into a second buffer and swaps the pair after each run.
 */
#include "vantro/ort/static_cache_session.hpp"

#include <fmt/format.h>

#include <set>

#include "vantro/ort/failure.hpp"
#include "vantro/ort/memory.hpp"

namespace vantro::ort {
namespace {

// Picks the one session output that is not a cache output. For outputs {present.0, present.1,
// logits} with entries naming present.0 and present.1, it returns "logits". A second non-cache
// output, or none at all, is an error.
Result<std::string> resolve_static_cache_logits_output(const Session& session,
                                                       const std::vector<StaticCacheEntry>& entries) {
  std::set<std::string> cache_outputs;
  for (const auto& e : entries) cache_outputs.insert(e.output_name);
  std::optional<std::string> found;
  for (const auto& name : session.output_names()) {
    if (cache_outputs.contains(name)) continue;
    if (found) {
      return invalid(
          "static-cache model exposes multiple non-cache outputs, so logits_output is ambiguous; give the port the "
          "logits role in pipeline.workflow.components.<component>.ports.roles");
    }
    found = name;
  }
  if (!found) return invalid("static-cache model exposes no non-cache output to read logits from");
  return *found;
}

}  // namespace

Result<StaticCacheSession> StaticCacheSession::create(Session session, std::uint64_t batch, const DecoderAbi* abi) {
  return base::guard(failure_to_error, [&]() -> Result<StaticCacheSession> {
    // An empty result, unlike an error, means the model lacks the static-cache inputs.
    VANTRO_TRY_ASSIGN(auto resolved, resolve_static_cache_abi({session.inputs(), session.outputs()}, abi));
    if (!resolved) return invalid("model does not expose static-cache key_cache/write_indices inputs");
    // batch is later narrowed to int64 for tensor shapes and write index vectors, so values above
    // INT64_MAX are refused here.
    if (batch > static_cast<std::uint64_t>(INT64_MAX)) {
      return invalid(fmt::format("batch_size must be positive, got {}", batch));
    }
    // Buffers are sized for the batch and every resolved layer. The logits lookup below needs
    // their output names, so allocation comes first.
    VANTRO_TRY_ASSIGN(auto entries, allocate_static_cache_buffers(static_cast<std::int64_t>(batch), resolved->layers));
    VANTRO_TRY_ASSIGN(auto logits, resolve_static_cache_logits_output(session, entries));
    // The binding is created against the session before the session is moved into the result.
    VANTRO_TRY_ASSIGN(auto binding, IoBinding::create(session));
    StaticCacheSession out(std::move(session), std::move(binding));
    out.entries_ = std::move(entries);
    out.logits_output_ = std::move(logits);
    out.token_input_ = resolved->token_input;
    out.write_indices_input_ = resolved->write_indices_input;
    out.kv_sequence_length_input_ = resolved->kv_sequence_length_input;
    out.position_ids_input_ = resolved->position_ids_input;
    out.layers_ = resolved->layers.size();
    // capacity_ is the fixed maximum length of the cache buffers, and run_step refuses any write
    // past it.
    out.capacity_ = resolved->max_length;
    out.kv_width_ = resolved->kv_width;
    out.kv_element_type_ = resolved->element_type;
    out.requires_position_ids_ = resolved->has_position_ids;
    out.batch_ = batch;
    return out;
  });
}

// Decodes one token per batch row at cache position length_, then advances length_ by one. With
// batch 2 and length_ 5, ids must hold 2 values, run_step writes position 5, and length_ becomes
// 6.
Result<OrtTensor> StaticCacheSession::step(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions) {
  return base::guard(failure_to_error, [&]() -> Result<OrtTensor> {
    if (ids.size() != batch_) {
      return invalid(fmt::format("static-cache step expects {} token ids, got {}", batch_, ids.size()));
    }
    // VANTRO_TRY returns early on failure, so length_ advances only after a successful run.
    VANTRO_TRY(run_step(ids, positions, 1, length_));
    length_ += 1;
    return read_logits();
  });
}

// Prefill: ids holds n tokens per row, laid out row-major as [batch, n]. Writing always starts at
// position 0, so earlier cache contents are overwritten and length_ becomes n. With batch 2 and 8
// ids, n is 4 and positions 0..3 are written.
Result<OrtTensor> StaticCacheSession::step_batch(std::span<const std::int64_t> ids,
                                                 std::span<const std::int64_t> positions) {
  return base::guard(failure_to_error, [&]() -> Result<OrtTensor> {
    // The batch_ == 0 test comes before the modulo, so the division below never divides by zero.
    if (ids.empty() || batch_ == 0 || ids.size() % batch_ != 0) {
      return invalid(fmt::format("input_ids length {} is not a non-empty multiple of batch {}", ids.size(), batch_));
    }
    const std::uint64_t n = ids.size() / batch_;
    VANTRO_TRY(run_step(ids, positions, n, 0));
    length_ = n;
    return read_logits();
  });
}

// Only the logical length moves. Buffer contents stay, and the next step overwrites from
// new_length. Growing is refused, since positions past length_ hold nothing valid.
Status StaticCacheSession::rewind(std::uint64_t new_length) {
  if (new_length > length_) {
    return invalid(fmt::format("cannot rewind static cache from {} to larger length {}", length_, new_length));
  }
  length_ = new_length;
  return {};
}

Status StaticCacheSession::run_step(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions,
                                    std::uint64_t n, std::uint64_t start) {
  std::uint64_t end = 0;
  // start + n is the exclusive end of the write. With capacity 16, start 14 and n 4, the end is 18
  // and the call fails before anything is bound or run.
  if (__builtin_add_overflow(start, n, &end) || end > capacity_) {
    return invalid(fmt::format("static-cache write {}..{} exceeds capacity {}", start, start + n, capacity_));
  }
  // Checked before the first run: a caller's mistake must not engage the handle-swap fallback.
  if (requires_position_ids_ && positions.size() != ids.size()) {
    return invalid("position_ids length must match input_ids length");
  }
  // The first attempt binds each cache buffer as both input and output of the run, unless
  // handle-swap mode is already on.
  auto first = bind_and_run(ids, positions, n, start);
  if (first) return {};
  // Once handle-swap mode is on there is no further fallback, so the error is returned unchanged.
  if (handle_swap_) return first;
  // Alternates are zeroed host tensors with each buffer's shape and dtype. Entries that already
  // have one keep it.
  for (auto& e : entries_) {
    if (e.alternate) continue;
    VANTRO_TRY_ASSIGN(auto alt, allocate_zeroed_host_tensor(e.buffer->shape(), e.buffer->element_type()));
    e.alternate = std::make_shared<OrtTensor>(std::move(alt));
  }
  // The flag is set before the retry so that bind_and_run binds outputs to the alternates. It is
  // never cleared, so every later run uses swap mode even if this retry fails.
  handle_swap_ = true;
  auto second = bind_and_run(ids, positions, n, start);
  if (second) return {};
  return invalid(fmt::format("static-cache in-place alias run failed ({}); handle-swap fallback also failed ({})",
                             first.error().display(), second.error().display()));
}

// Builds the per-run tensors and binds every session input and output by name. tokens and
// positions are [batch, n]. write_indices holds start for each row, and the kv sequence length
// holds start + n for each row, so with batch 2, start 5 and n 1 they are {5, 5} and {6, 6}.
Status StaticCacheSession::bind_and_run(std::span<const std::int64_t> ids, std::span<const std::int64_t> positions,
                                        std::uint64_t n, std::uint64_t start) {
  const auto b = static_cast<std::int64_t>(batch_);
  const auto cols = static_cast<std::int64_t>(n);
  VANTRO_TRY_ASSIGN(auto tokens, OrtTensor::from_i64_slice(ids, {b, cols}));
  std::optional<OrtTensor> position_tensor;
  if (requires_position_ids_) {
    if (positions.size() != ids.size()) return invalid("position_ids length must match input_ids length");
    VANTRO_TRY_ASSIGN(auto p, OrtTensor::from_i64_slice(positions, {b, cols}));
    position_tensor.emplace(std::move(p));
  }
  VANTRO_TRY_ASSIGN(auto write_indices,
                    OrtTensor::from_vec_i64(std::vector<std::int64_t>(batch_, static_cast<std::int64_t>(start)), {b}));
  VANTRO_TRY_ASSIGN(auto kv_length, OrtTensor::from_vec_i64(
                                        std::vector<std::int64_t>(batch_, static_cast<std::int64_t>(start + n)), {b}));
  // Bindings from the previous run are cleared before every port is bound again.
  VANTRO_TRY(binding_.clear());
  for (const auto& name : session_.input_names()) {
    if (name == token_input_) {
      VANTRO_TRY(binding_.bind_input(name, tokens));
    } else if (position_ids_input_ && name == *position_ids_input_) {
      if (!position_tensor) return invalid("model requires position_ids but none were prepared");
      VANTRO_TRY(binding_.bind_input(name, *position_tensor));
    } else if (name == write_indices_input_) {
      VANTRO_TRY(binding_.bind_input(name, write_indices));
    } else if (name == kv_sequence_length_input_) {
      VANTRO_TRY(binding_.bind_input(name, kv_length));
    } else {
      auto e = std::find_if(entries_.begin(), entries_.end(), [&](const auto& x) { return x.input_name == name; });
      // Any input not matched above must be a cache input. An unrecognized port aborts the run
      // before anything executes.
      if (e == entries_.end()) return invalid(fmt::format("unsupported static-cache input '{}'", name));
      VANTRO_TRY(binding_.bind_input(name, *e->buffer));
    }
  }
  VANTRO_TRY_ASSIGN(auto cpu, MemoryInfo::cpu());
  for (const auto& name : session_.output_names()) {
    auto e = std::find_if(entries_.begin(), entries_.end(), [&](const auto& x) { return x.output_name == name; });
    if (e == entries_.end()) {
      // Non-cache outputs, which include the logits, are left for the runtime to place in CPU
      // memory.
      VANTRO_TRY(binding_.bind_output_to_device(name, cpu));
    } else if (!handle_swap_) {
      // In-place mode: the output is bound to the same buffer that was bound as the input.
      VANTRO_TRY(binding_.bind_output(name, *e->buffer));
    } else if (!e->alternate) {
      return invalid(fmt::format("missing static-cache alternate buffer for '{}'", name));
    } else {
      VANTRO_TRY(binding_.bind_output(name, *e->alternate));
    }
  }
  VANTRO_TRY(session_.run_with_binding(binding_));
  // After a swap-mode run, the freshly written alternate becomes the buffer. The next run then
  // reads it as input and writes into the old one.
  if (handle_swap_) {
    for (auto& e : entries_) {
      if (!e.alternate) return invalid(fmt::format("missing static-cache alternate buffer for '{}'", e.output_name));
      std::swap(e.buffer, e.alternate);
    }
  }
  return {};
}

// Fetches the run's outputs and passes the handles of every cache buffer and alternate. Values are
// paired with output names by index, and a null value is treated as an output that aliased one of
// those handles.
Result<OrtTensor> StaticCacheSession::read_logits() {
  std::vector<const capi::OrtValue*> handles;
  for (const auto& e : entries_) {
    handles.push_back(e.buffer->value());
    if (e.alternate) handles.push_back(e.alternate->value());
  }
  VANTRO_TRY_ASSIGN(auto values, binding_.output_values(handles));
  const auto& names = session_.output_names();
  for (std::size_t i = 0; i < values.size() && i < names.size(); ++i) {
    if (names[i] != logits_output_) continue;
    if (!values[i]) return invalid("logits unexpectedly aliased a KV buffer");
    return std::move(*values[i]);
  }
  return invalid("model did not produce logits");
}

}  // namespace vantro::ort
