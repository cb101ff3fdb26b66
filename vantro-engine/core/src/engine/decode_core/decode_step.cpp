/*
 * Builds the inputs for one decoder graph run from a participant's state, runs the graph, and
 * carries forward what the next run needs. decode_step walks the graph inputs in order and fills
 * each one by its role: token ids, an all-ones attention mask, position ids from
 * build_position_inputs, past KV from cached_kv or an empty tensor, and loop state from loop_state
 * or zeros. After the run it turns the mapped present outputs into the next cached_kv and trims
 * that cache to any sliding window. It then copies loop-state outputs into loop_state and stores
 * the next position bases. Runtime gather-index errors are reported as a context-length overflow.
 */
#include "engine/decode_core/decode_step.hpp"
#include "pipeline/values/engine_failure.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "pipeline/values/list_conversions.hpp"
#include "pipeline/values/tensor_values.hpp"

namespace vantro::engine::core {
namespace {

using ort::OrtTensor;
using ort::TensorElementType;

EngineError msg(std::string text) { return EngineError::message(std::move(text)); }

// Linear search by name. It returns a pointer into the list itself, so the pointer stays valid
// only while the list is unchanged, and it is nullptr when no entry matches.
const ort::IoInfo* find_io(const std::vector<ort::IoInfo>& list, std::string_view name) {
  for (const auto& io : list) {
    if (io.name == name) return &io;
  }
  return nullptr;
}

// Same search as find_io, but it yields the position. decode_step uses that position to pick a
// tensor from a run's outputs, which it indexes in the same order as the session's output list.
std::optional<std::size_t> index_of(const std::vector<ort::IoInfo>& list, std::string_view name) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i].name == name) return i;
  }
  return std::nullopt;
}

// Upper bound used before casting unsigned counts and ids into int64 tensor values, so no value
// wraps.
constexpr auto kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Makes a view of the shared owner's tensor in the given shape through OrtTensor::alias.
// decode_step calls this twice per present output: once for the returned output and once for the
// carried past.
std::expected<OrtTensor, EngineError> alias_output(std::shared_ptr<OrtTensor> owner, std::vector<std::int64_t> shape) {
  auto view = OrtTensor::alias(std::move(owner), std::move(shape));
  if (!view) return std::unexpected(msg(fmt::format("Failed to alias-clone ORT value: {}", view.error().display())));
  return std::move(*view);
}

}  // namespace

// Rank rule: 0 or 1 axes need [batch, sequence], while more axes need [axes, batch, sequence].
// Extents of 0 or less are treated as dynamic and pass both the leading-axis check and the batch
// check; only a known batch above 1 fails.
std::expected<void, EngineError> check_position_input_shape(const ort::IoInfo& input, std::uint64_t axes) {
  const auto& dims = input.dims;
  const std::size_t want = axes <= 1 ? 2 : 3;
  if (dims.size() != want) {
    const auto expected = want == 2 ? std::string("[batch, sequence]") : fmt::format("[{}, batch, sequence]", axes);
    return std::unexpected(msg(fmt::format("position input '{}' has shape {}, but metadata rank {} requires tensor shape {}",
                                           input.name, ort::shape_display(dims), axes, expected)));
  }
  if (want == 3 && dims[0] > 0 && static_cast<std::uint64_t>(dims[0]) != axes) {
    return std::unexpected(msg(fmt::format(
        "position input '{}' has leading axis dimension {}, but pipeline.positions.rank is {}", input.name, dims[0], axes)));
  }
  // Batch sits just before the sequence axis: index 0 for rank 2 and index 1 for rank 3.
  const auto batch = dims[want - 2];
  if (batch > 1) {
    return std::unexpected(msg(fmt::format(
        "position input '{}' has batch dimension {}, but the decode engine currently runs batch size 1", input.name,
        batch)));
  }
  return {};
}

// Produces position ids as one row of n consecutive values per base, plus the next bases. Example:
// bases [5,5,5] with n=2 give values [5,6,5,6,5,6] in shape [3,1,2] and next [7,7,7]. With a
// carried continuation [10,12,12], the values become [10,11,12,13,12,13]. The positions span is
// not read.
std::expected<PositionInputs, EngineError> build_position_inputs(
    const ort::IoInfo& input, const std::optional<PositionMetadata>& metadata,
    const std::optional<std::vector<std::int64_t>>& continuation, std::uint64_t start, std::uint64_t n,
    std::span<const std::int64_t> positions) {
  (void)positions;
  if (input.element_type != TensorElementType::Int64) {
    return std::unexpected(
        msg(fmt::format("input '{}' must be Int64, got {}", input.name, ort::element_type_name(input.element_type))));
  }
  if (start > kI64Max) return std::unexpected(msg("position id exceeds i64 range"));
  const auto m = static_cast<std::int64_t>(start);
  std::uint64_t axes = 1;
  std::vector<std::int64_t> bases;
  // Without metadata, only a single-axis [batch, sequence] input is accepted, and every id counts
  // from start.
  if (!metadata) {
    if (input.dims.size() != 2) {
      return std::unexpected(msg(fmt::format(
          "position input '{}' has shape {}; multi-axis position inputs require pipeline.positions metadata with an "
          "explicit rank",
          input.name, ort::shape_display(input.dims))));
    }
    VANTRO_TRY(check_position_input_shape(input, 1));
    bases.assign(1, m);
  } else {
    axes = metadata->rank;
    VANTRO_TRY(check_position_input_shape(input, axes));
    const auto& mode = metadata->continuation;
    // Only from_grid and carry_max reuse the bases kept from the previous step. from_grid fails
    // when none were kept, carry_max falls back to start, and any other mode or no mode always
    // counts every axis from start.
    const bool from_grid = mode && *mode == "from_grid";
    const bool carry_max = mode && *mode == "carry_max";
    if (from_grid && !continuation) {
      return std::unexpected(msg(fmt::format(
          "pipeline.positions continuation 'from_grid' requires the prefill position tensor '{}' to be supplied by a "
          "pipeline dataflow edge; route the processor-derived coordinates to that decoder input",
          input.name)));
    }
    if ((from_grid || carry_max) && continuation) {
      if (continuation->size() != axes) {
        return std::unexpected(msg(fmt::format(
            "position continuation for '{}' retained {} axes, but metadata declares rank {}", input.name,
            continuation->size(), axes)));
      }
      bases = *continuation;
    } else {
      bases.assign(axes, m);
    }
  }
  std::uint64_t count = 0;
  // The element count must fit in size_t bytes at 8 bytes per int64 before the vector reserves it.
  if (__builtin_mul_overflow(axes, n, &count) || count > std::numeric_limits<std::size_t>::max() / 8) {
    return std::unexpected(msg("position tensor element count overflow"));
  }
  if (n > kI64Max) return std::unexpected(msg("position length exceeds i64"));
  const auto len = static_cast<std::int64_t>(n);
  std::vector<std::int64_t> values;
  values.reserve(count);
  std::vector<std::int64_t> next;
  for (const auto base : bases) {
    for (std::int64_t k = 0; k < len; ++k) {
      std::int64_t v = 0;
      if (__builtin_add_overflow(base, k, &v)) return std::unexpected(msg("position id overflow"));
      values.push_back(v);
    }
  }
  // Each next base is its row's base plus n. decode_step stores these as position_continuation for
  // the following step.
  for (const auto base : bases) {
    std::int64_t v = 0;
    if (__builtin_add_overflow(base, len, &v)) return std::unexpected(msg("next position id overflow"));
    next.push_back(v);
  }
  // Single-axis ids take shape [1, n] and multi-axis ids take [axes, 1, n], matching the rank
  // checked above.
  std::vector<std::int64_t> shape = axes == 1 ? std::vector<std::int64_t>{1, len}
                                              : std::vector<std::int64_t>{static_cast<std::int64_t>(axes), 1, len};
  auto tensor = OrtTensor::from_vec_i64(std::move(values), std::move(shape));
  if (!tensor) {
    return std::unexpected(
        msg(fmt::format("failed to build position input '{}': {}", input.name, tensor.error().display())));
  }
  return PositionInputs{std::move(*tensor), std::move(next)};
}

// Builds an integer input in the graph's declared element type. Int32 inputs go through
// i64_to_i32_bytes, and that call's error is passed on as is.
std::expected<OrtTensor, EngineError> build_int_input(std::span<const std::int64_t> values,
                                                      std::vector<std::int64_t> shape, const ort::IoInfo& input) {
  if (input.element_type == TensorElementType::Int64) {
    auto made = OrtTensor::from_i64_slice(values, std::move(shape));
    if (!made) {
      return std::unexpected(msg(fmt::format("failed to build Int64 input '{}': {}", input.name, made.error().display())));
    }
    return std::move(*made);
  }
  if (input.element_type == TensorElementType::Int32) {
    VANTRO_TRY_ASSIGN(auto bytes, values::i64_to_i32_bytes(values, input.name));
    auto made = OrtTensor::from_raw_bytes(std::move(bytes), std::move(shape), TensorElementType::Int32);
    if (!made) {
      return std::unexpected(msg(fmt::format("failed to build Int32 input '{}': {}", input.name, made.error().display())));
    }
    return std::move(*made);
  }
  return std::unexpected(msg(fmt::format("input '{}' must be Int64 or Int32, got {}", input.name,
                                         ort::element_type_name(input.element_type))));
}

// Keeps the first min(sinks, a) rows plus the rows from d = a - w onward, along the second-to-last
// axis of every KV input, and records the kept length in window_kv_len. Example: w=4, sinks=1, a=7
// gives d=3, keeps row 0 and rows 3..6, and sets window_kv_len to 5.
std::expected<void, EngineError> trim_cached_kv_window(DecoderParticipant& p, const GraphSession& session,
                                                       std::uint64_t a) {
  if (!p.sliding_window) return {};
  const auto w = *p.sliding_window;
  const auto s = p.sink_tokens;
  const auto d = a >= w ? a - w : 0;
  const auto c = std::min(s, a);
  // When the sink rows reach the drop point, the two kept ranges meet, so nothing is cut and all a
  // rows stay.
  if (s >= d) {
    p.window_kv_len = a;
    return {};
  }
  for (const auto& name : p.kv_inputs) {
    const auto* input = find_io(session.inputs(), name);
    if (!input) return std::unexpected(msg(fmt::format("missing KV input metadata for '{}'", name)));
    if (input->dims.size() < 2) return std::unexpected(msg("KV input rank must be at least 2"));
    // The sequence axis is taken as the second-to-last dimension of the declared input shape.
    const auto axis = input->dims.size() - 2;
    auto cached = p.cached_kv.find(name);
    if (cached == p.cached_kv.end()) return std::unexpected(msg(fmt::format("missing cached KV tensor for '{}'", name)));
    VANTRO_TRY_ASSIGN(auto tail, values::slice_cached_kv(cached->second, axis, d, a - d));
    if (c > 0) {
      VANTRO_TRY_ASSIGN(auto sinks, values::slice_cached_kv(cached->second, axis, 0, c));
      VANTRO_TRY_ASSIGN(cached->second, values::concat_cached_kv(sinks, tail, axis));
    } else {
      cached->second = std::move(tail);
    }
  }
  p.window_kv_len = c + (a - d);
  return {};
}

// Recognizes runtime gather errors by their text, ignoring case. The message must mention gather
// and contain either the out-of-bounds indices phrase or both 'idx=' and 'out of'.
bool is_gather_index_overflow(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  if (lower.find("gather") == std::string::npos) return false;
  if (lower.find("indices element out of data bounds") != std::string::npos) return true;
  return lower.find("idx=") != std::string::npos && lower.find("out of") != std::string::npos;
}

namespace {

EngineError context_overflow(std::string_view ort) {
  return msg(fmt::format(
      "model context length exceeded during ORT decode; configure inference metadata `model.max_sequence_length` or "
      "GenerateOptions::max_context to stop cleanly before the context window is exceeded: {}",
      ort));
}

}  // namespace

// Returns the error unchanged unless its text matches a gather-index overflow; a match is replaced
// by the context-length message, which carries the original text.
EngineError map_context_overflow_error(EngineError error) {
  const auto text = error.to_string();
  if (!is_gather_index_overflow(text)) return error;
  return context_overflow(text);
}

// Runs one graph step for tokens whose first absolute position is start. With a sliding window,
// the mask and KV come from window_kv_len rather than start. Example: window_kv_len 5, start 20
// and one token give a mask of 6 ones, while the position id is still 20.
std::expected<std::vector<OrtTensor>, EngineError> decode_step(const GraphSession& session, DecoderParticipant& p,
                                                               std::span<const TokenId> tokens, std::uint64_t start) {
  return base::guard(values::engine_failure, [&]() -> std::expected<std::vector<OrtTensor>, EngineError> {
    const auto n = static_cast<std::uint64_t>(tokens.size());
    if (n == 0) return std::unexpected(msg("decode step requires at least one input token"));
    const auto base = p.sliding_window ? p.window_kv_len : start;
    std::uint64_t attention = 0;
    if (__builtin_add_overflow(base, n, &attention)) return std::unexpected(msg("attention length overflow"));
    std::uint64_t end = 0;
    if (__builtin_add_overflow(start, n, &end)) return std::unexpected(msg("absolute position overflow"));
    VANTRO_TRY_ASSIGN(const auto positions, values::collect_position_range(start, end));
    const std::vector<std::int64_t> ids(tokens.begin(), tokens.end());
    // Caps the mask length so that allocating attention int64 values cannot overflow.
    if (attention > std::numeric_limits<std::size_t>::max() / 16) return std::unexpected(msg("attention length overflow"));
    const std::vector<std::int64_t> mask(attention, 1);
    std::optional<PositionInputs> position;
    if (p.position_ids_input) {
      const auto* input = find_io(session.inputs(), *p.position_ids_input);
      if (!input) {
        return std::unexpected(
            msg(fmt::format("declared position input '{}' disappeared from graph inputs", *p.position_ids_input)));
      }
      VANTRO_TRY_ASSIGN(position, build_position_inputs(*input, p.position_metadata, p.position_continuation, start, n,
                                                        positions));
    }

    // A name counts as a state input when it is the first element of any state pair.
    auto is_state_input = [&](const std::string& name) {
      return std::any_of(p.state_pairs.begin(), p.state_pairs.end(), [&](const auto& pr) { return pr.first == name; });
    };
    std::vector<OrtTensor> built;
    built.reserve(session.inputs().size());
    std::vector<std::string> names;
    // Roles are tried in the order token, mask, position, KV, state, embeds, so a name claimed by
    // an earlier role never reaches a later one. names grows in step with built, so names[i] names
    // built[i].
    for (const auto& input : session.inputs()) {
      const auto& name = input.name;
      if (p.token_input && name == *p.token_input) {
        VANTRO_TRY_ASSIGN(auto t, build_int_input(ids, {1, static_cast<std::int64_t>(n)}, input));
        built.push_back(std::move(t));
      } else if (p.attention_mask_input && name == *p.attention_mask_input) {
        VANTRO_TRY_ASSIGN(auto t, build_int_input(mask, {1, static_cast<std::int64_t>(attention)}, input));
        built.push_back(std::move(t));
      } else if (p.position_ids_input && name == *p.position_ids_input) {
        // position holds a value here, because a set position_ids_input caused it to be built
        // above.
        VANTRO_TRY_ASSIGN(auto t, values::clone_ort_value(position->tensor));
        built.push_back(std::move(t));
      } else if (p.uses_kv && std::find(p.kv_inputs.begin(), p.kv_inputs.end(), name) != p.kv_inputs.end()) {
        // With no past rows held, the graph gets an empty KV tensor. Any later step must find
        // every KV input in cached_kv.
        if (base == 0) {
          VANTRO_TRY_ASSIGN(auto t, values::empty_kv_input(input));
          built.push_back(std::move(t));
        } else {
          auto cached = p.cached_kv.find(name);
          if (cached == p.cached_kv.end()) {
            return std::unexpected(msg(fmt::format("missing cached KV tensor for input '{}'", name)));
          }
          VANTRO_TRY_ASSIGN(auto t, values::clone_ort_value(cached->second));
          built.push_back(std::move(t));
        }
      } else if (is_state_input(name)) {
        auto carried = p.loop_state.find(name);
        if (carried != p.loop_state.end()) {
          VANTRO_TRY_ASSIGN(auto t, values::clone_ort_value(carried->second));
          built.push_back(std::move(t));
        } else {
          VANTRO_TRY_ASSIGN(auto t, values::zero_init_loop_state(input));
          built.push_back(std::move(t));
        }
      } else if (p.inputs_embeds_input && name == *p.inputs_embeds_input) {
        return std::unexpected(msg(fmt::format(
            "declared inputs_embeds input '{}' was not supplied to the decode step; an embeds-driven decoder must "
            "receive its pre-embedded sequence via a pipeline dataflow edge",
            name)));
      } else {
        std::vector<std::string> quoted;
        for (const auto& [in, out] : p.state_pairs) quoted.push_back(fmt::format("\"{}\"", in));
        return std::unexpected(msg(fmt::format(
            "unsupported model input '{}' with shape {}; declare its semantic role in "
            "pipeline.workflow.components.<component>.ports.roles or route it through pipeline metadata (declared "
            "state inputs: [{}])",
            name, ort::shape_display(input.dims), fmt::join(quoted, ", "))));
      }
      names.push_back(name);
    }
    // named holds pointers into built, which is not modified after this point, so the pointers
    // stay valid through run.
    std::vector<std::pair<std::string, const OrtTensor*>> named;
    named.reserve(built.size());
    for (std::size_t i = 0; i < built.size(); ++i) named.emplace_back(names[i], &built[i]);

    auto ran = session.run(named);
    if (!ran) {
      const auto text = ran.error().display();
      if (is_gather_index_overflow(text)) return std::unexpected(context_overflow(text));
      return std::unexpected(msg(fmt::format("ORT session run failed: {}", text)));
    }
    auto outputs = std::move(*ran);
    const auto& output_infos = session.outputs();

    if (p.uses_kv) {
      TensorMap captured;
      // Outputs are paired with output_infos by index, and only outputs named in present_to_past
      // are kept. cached_kv is replaced wholesale, so past entries not produced by this run are
      // dropped.
      const auto limit = std::min(outputs.size(), output_infos.size());
      for (std::size_t k = 0; k < limit; ++k) {
        auto mapped = p.present_to_past.find(output_infos[k].name);
        if (mapped == p.present_to_past.end()) continue;
        // The present value becomes shared: the returned output and the carried past KV are views
        // of it, so carrying KV costs no copy that grows with the context.
        auto shape = outputs[k].shape();
        auto owner = std::make_shared<OrtTensor>(std::move(outputs[k]));
        VANTRO_TRY_ASSIGN(outputs[k], alias_output(owner, shape));
        VANTRO_TRY_ASSIGN(auto carried, alias_output(owner, std::move(shape)));
        captured.insert_or_assign(mapped->second, std::move(carried));
      }
      p.cached_kv = std::move(captured);
      // kv_len records the absolute length start+n, while the trim below works on the held length,
      // attention.
      p.kv_len = end;
      VANTRO_TRY(trim_cached_kv_window(p, session, attention));
    }
    if (!p.state_pairs.empty()) {
      TensorMap next;
      for (const auto& [in_name, out_name] : p.state_pairs) {
        const auto out_index = index_of(output_infos, out_name);
        if (!out_index) {
          return std::unexpected(msg(fmt::format("declared loop-state output '{}' disappeared from graph outputs", out_name)));
        }
        if (*out_index >= outputs.size()) {
          return std::unexpected(msg(fmt::format("loop-state output '{}' index was out of range", out_name)));
        }
        const auto* input = find_io(session.inputs(), in_name);
        if (!input) {
          return std::unexpected(msg(fmt::format("declared loop-state input '{}' disappeared from graph inputs", in_name)));
        }
        const auto& produced = outputs[*out_index];
        // Dtype and rank must match, and an extent is compared only where both sides are known
        // (above 0). Example: produced [1,8] passes against declared [-1,8] but fails against
        // [2,8].
        bool compatible = produced.element_type() == input->element_type && produced.shape().size() == input->dims.size();
        for (std::size_t axis = 0; compatible && axis < input->dims.size(); ++axis) {
          const auto got = produced.shape()[axis];
          const auto declared = input->dims[axis];
          if (got > 0 && declared > 0 && got != declared) compatible = false;
        }
        if (!compatible) {
          return std::unexpected(msg(fmt::format(
              "loop-state output '{}' produced dtype {} shape {}, incompatible with next-step input '{}' dtype {} shape {}",
              out_name, ort::element_type_name(produced.element_type()), ort::shape_display(produced.shape()), in_name,
              ort::element_type_name(input->element_type), ort::shape_display(input->dims))));
        }
        VANTRO_TRY_ASSIGN(auto copy, values::clone_ort_value(produced));
        next.insert_or_assign(in_name, std::move(copy));
      }
      // loop_state is replaced, so only the pairs listed in this step carry over.
      p.loop_state = std::move(next);
    }
    // The continuation is stored last, only after the run and the state checks succeed.
    if (position) p.position_continuation = std::move(position->continuation);
    return outputs;
  });
}

}  // namespace vantro::engine::core
