/*
 * Shapes and stores the payloads of value-carrying emits. The helpers slice one batch row, cut a
 * value to a valid length along an axis, join two values along an axis, and pin an output
 * contract's emit axis to a value's extent; all byte work assumes a contiguous row-major layout.
 * emit_rows drives the per-row path: for each row the mask keeps, it cuts and optionally truncates
 * the row, checks it against the output contract with the first dimension bound to 1, publishes a
 * copy to the journal, updates the pass record and stores it as "<output>.row.<r>" through
 * store_emitted. The stored names go into the record's row_names table, which the interpreter's
 * branch copy-back reads.
 */
#include "pipeline/workflow/emit_rows.hpp"

#include <chrono>

#include <fmt/format.h>

#include "engine/errors/component_errors.hpp"
#include "pipeline/turns/emit_publication.hpp"
#include "vantro/metadata/workflow_checks.hpp"

namespace vantro::engine::workflow {
namespace {

using Clock = std::chrono::steady_clock;

// Wraps the text as a workflow error inside std::unexpected, so every expected-returning helper
// here can return it directly.
std::unexpected<EngineError> fail(std::string text) { return std::unexpected(workflow_error(std::move(text))); }

// Row `row` of the first axis, with first extent 1.
std::expected<WorkflowValue, EngineError> cut_row(const WorkflowValue& value, std::uint64_t row, std::uint64_t batch) {
  // The row is sliced from the whole value's contiguous bytes, so the first axis is assumed to be
  // the outermost.
  VANTRO_TRY_ASSIGN(const auto bytes, value.as_bytes());
  // Each row spans an equal share of the bytes. For example, a float value of shape [4,3] holds 48
  // bytes, so with batch 4 the stride is 12 and row 2 covers bytes 24 to 36. A batch of 0 gives
  // stride 0 and an empty row.
  const std::size_t stride = batch ? bytes.size() / batch : 0;
  std::vector<std::uint8_t> out(bytes.begin() + static_cast<std::ptrdiff_t>(row * stride),
                                bytes.begin() + static_cast<std::ptrdiff_t>((row + 1) * stride));
  auto shape = value.shape();
  // Only the first extent changes, so the row keeps its rank: [4,3] becomes [1,3], which lets the
  // row be checked against the same contract as the batch.
  shape[0] = 1;
  VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_raw_bytes(std::move(out), std::move(shape), value.element_type()));
  return tensor;
}

// Stores `value` under `name` by the emit's mode.
std::expected<void, EngineError> store_emitted(PassTables& tables, const metadata::EmitNode& emit, const std::string& name,
                                               WorkflowValue value) {
  // Append grows a value already stored under the name, and Event also keeps a numbered copy.
  // Every other mode, and an Append with nothing stored yet, ends in the plain insert after the
  // switch.
  switch (emit.mode) {
    case metadata::WorkflowEmitMode::Append:
      if (auto* existing = tables.env->get(name)) {
        // The default axis is the value's last one; a rank-0 value gives axis 0, which
        // append_values then rejects.
        const auto axis = emit.axis.value_or(value.shape().empty() ? 0 : value.shape().size() - 1);
        // append_values checks dtype, rank and the other extents. On failure the stored value is
        // left unchanged, because the assignment only runs on success.
        VANTRO_TRY_ASSIGN(auto grown, append_values(*existing, value, axis));
        *existing = std::move(grown);
        return {};
      }
      // This is the first Append under this name, so the value itself is stored by the insert
      // below.
      break;
    case metadata::WorkflowEmitMode::Event: {
      auto it = tables.counters->find(name);
      // Each name has its own instance counter, created at 0 on its first event.
      if (it == tables.counters->end()) it = tables.counters->emplace(name, 0).first;
      VANTRO_TRY_ASSIGN(auto copy, clone_value(value));
      // The numbered copy is "<name>.<k>": the third event stored under "out.row.0" also goes to
      // "out.row.0.2", while the insert below keeps the latest value under the bare name.
      tables.env->insert(fmt::format("{}.{}", name, it->second), std::move(copy));
      it->second += 1;
      break;
    }
    default:
      break;
  }
  // Overwrites whatever the name held. For Event this is the latest instance, next to its numbered
  // copy.
  tables.env->insert(name, std::move(value));
  return {};
}

}  // namespace

// Views the value as [outer, extent, inner] around the axis and copies the first length*inner
// elements of each outer block. For example, shape [2,5,3] on axis 1 with length 2 gives outer 2
// and inner 3; from each 15-element block the first 6 elements are kept, producing shape [2,2,3].
std::expected<WorkflowValue, EngineError> truncate_to_valid_length(const WorkflowValue& value, std::uint64_t length,
                                                                   std::optional<std::uint64_t> axis_given) {
  const auto& shape = value.shape();
  const auto rank = shape.size();
  // A rank-0 value has no axis to cut along.
  if (rank == 0) return fail("workflow emit valid_length requires a value with rank >= 1");
  const auto axis = axis_given.value_or(rank - 1);
  // An explicit axis must index into the value's shape; the default, the last axis, always does.
  if (axis >= rank) return fail(fmt::format("workflow emit valid_length axis {} exceeds rank {}", axis, rank));
  const auto extent = shape[axis];
  // A negative extent cannot be used in byte offsets, so it is refused before any arithmetic.
  if (extent < 0) return fail("workflow emit has a negative growth axis");
  // A length of 0 gives an empty extent, and a length equal to the extent copies the whole value.
  if (length > static_cast<std::uint64_t>(extent)) {
    return fail(fmt::format("workflow emit valid_length {} exceeds growth-axis extent {}", length, extent));
  }
  std::uint64_t outer = 1, inner = 1;
  // outer is the product of the extents before the axis and inner the product of those after it; a
  // negative extent anywhere is refused.
  for (std::size_t i = 0; i < rank; ++i) {
    if (i == axis) continue;
    if (shape[i] < 0) return fail("workflow emit has a negative dimension");
    (i < axis ? outer : inner) *= static_cast<std::uint64_t>(shape[i]);
  }
  VANTRO_TRY_ASSIGN(const auto bytes, value.as_bytes());
  const auto size = ort::element_size(value.element_type());
  std::vector<std::uint8_t> cut;
  // Exactly the kept bytes are reserved, so the inserts below never reallocate.
  cut.reserve(outer * length * inner * size);
  for (std::uint64_t o = 0; o < outer; ++o) {
    // Each outer block holds extent*inner elements; only its leading length*inner elements are
    // copied.
    const auto* from = bytes.data() + o * static_cast<std::uint64_t>(extent) * inner * size;
    cut.insert(cut.end(), from, from + length * inner * size);
  }
  auto out_shape = shape;
  // Only the axis extent shrinks; the other extents and the element type stay as they were.
  out_shape[axis] = static_cast<std::int64_t>(length);
  VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_raw_bytes(std::move(cut), std::move(out_shape), value.element_type()));
  return tensor;
}

// Picks the emit axis, defaulting to the contract's last axis. The axis must fall inside both the
// contract's rank and the value's shape, so an empty contract shape always fails, since axis 0 is
// not below 0.
std::expected<std::size_t, EngineError> emit_axis(const metadata::TensorContract& contract,
                                                  std::span<const std::int64_t> shape,
                                                  std::optional<std::uint64_t> axis_given) {
  const auto axis = axis_given.value_or(contract.shape.empty() ? 0 : contract.shape.size() - 1);
  if (axis >= contract.shape.size() || axis >= shape.size()) {
    return fail(fmt::format("workflow prefix/append emit axis {} exceeds the value rank", axis));
  }
  return static_cast<std::size_t>(axis);
}

// Returns a copy of the contract whose entry on the emit axis (which may be a symbol) is replaced
// by the value's actual extent. A contract check then accepts whatever length a truncated or
// appended value has on that axis, while every other axis is still checked.
std::expected<metadata::TensorContract, EngineError> pin_emit_axis(const metadata::TensorContract& contract,
                                                                   std::span<const std::int64_t> shape,
                                                                   std::optional<std::uint64_t> axis_given) {
  VANTRO_TRY_ASSIGN(const auto axis, emit_axis(contract, shape, axis_given));
  metadata::TensorContract pinned = contract;
  pinned.shape[axis] = static_cast<std::uint64_t>(shape[axis]);
  return pinned;
}

// Views both values as [outer, rest] around the axis and interleaves, for each outer block, the
// chunk of current and then the chunk of next. For example, float values [2,3] and [2,1] on axis 1
// give outer 2, chunks of 12 and 4 bytes, the byte order a0 b0 a1 b1, and shape [2,4].
std::expected<WorkflowValue, EngineError> append_values(const WorkflowValue& current, const WorkflowValue& next,
                                                        std::uint64_t axis) {
  // Mixed dtypes or ranks cannot be joined bytewise.
  if (current.element_type() != next.element_type() || current.shape().size() != next.shape().size()) {
    return fail("workflow append emit requires matching dtype and rank");
  }
  const auto rank = current.shape().size();
  if (axis >= rank) return fail(fmt::format("workflow append emit axis {} exceeds rank {}", axis, rank));
  // Every extent except the appended one must match, or the per-block chunks would not line up.
  for (std::size_t i = 0; i < rank; ++i) {
    if (i != axis && current.shape()[i] != next.shape()[i]) {
      return fail("workflow append emit requires equal non-appended dimensions");
    }
  }
  VANTRO_TRY_ASSIGN(auto a, current.as_bytes());
  VANTRO_TRY_ASSIGN(auto b, next.as_bytes());
  std::uint64_t outer = 1;
  // Only the extents before the axis form outer; for axis 0 outer is 1 and the result is a plain
  // concatenation.
  for (std::size_t i = 0; i < axis; ++i) outer *= static_cast<std::uint64_t>(current.shape()[i]);
  // A chunk is all bytes of one outer block. An outer of 0, from a zero leading extent, gives
  // empty chunks and an empty loop.
  const auto a_chunk = outer ? a.size() / outer : 0;
  const auto b_chunk = outer ? b.size() / outer : 0;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(a.size() + b.size());
  for (std::uint64_t o = 0; o < outer; ++o) {
    bytes.insert(bytes.end(), a.begin() + o * a_chunk, a.begin() + (o + 1) * a_chunk);
    bytes.insert(bytes.end(), b.begin() + o * b_chunk, b.begin() + (o + 1) * b_chunk);
  }
  auto shape = current.shape();
  // Only the axis extent grows, by next's extent on it.
  shape[axis] += next.shape()[axis];
  VANTRO_TRY_ASSIGN(auto tensor, ort::OrtTensor::from_raw_bytes(std::move(bytes), std::move(shape), current.element_type()));
  return tensor;
}

// Only outputs listed in conditional_emit_outputs whose contract layout is request-aligned or
// request-expanded are emitted per row; every other emit takes run_emit's whole-value path.
bool emits_per_row(const WorkflowPipeline& pipeline, const metadata::EmitNode& emit,
                   const metadata::WorkflowOutputWire& output) {
  if (!pipeline.conditional_emit_outputs.contains(emit.output)) return false;
  const auto& layout = output.contract.batch_layout;
  return std::holds_alternative<metadata::RequestAligned>(layout) ||
         std::holds_alternative<metadata::RequestExpanded>(layout);
}

std::expected<std::vector<std::vector<TokenId>>, EngineError> emit_rows(
    PassTables& tables, const metadata::EmitNode& emit, const metadata::WorkflowOutputWire& output,
    const WorkflowValue& payload, const std::vector<std::uint8_t>* mask, const std::vector<std::uint64_t>* lengths) {
  // The start time is taken before any row, so the first-output latency measures up to the start
  // of this emit.
  const auto start = Clock::now();
  if (payload.shape().empty()) return fail("per-row workflow emit requires rank >= 1");
  if (payload.shape()[0] < 0) return fail("workflow emit has a negative batch dimension");
  // The first axis is treated as the batch of request rows.
  const auto batch = static_cast<std::uint64_t>(payload.shape()[0]);
  // The mask and the lengths each need either a single value, applied to every row, or exactly one
  // value per row; an absent control counts as 1. For example, batch 4 with 2 mask values fails
  // before any row is emitted.
  for (const std::size_t count : {mask ? mask->size() : 1, lengths ? lengths->size() : 1}) {
    if (count != 1 && count != batch) {
      return fail(fmt::format("workflow emit row control has {} values for batch {}", count, batch));
    }
  }
  // A single-value control is broadcast: every row reads list[0].
  auto pick = [](const auto& list, std::uint64_t r) { return list.size() == 1 ? list[0] : list[r]; };
  const bool tokens = output.role == metadata::WorkflowOutputRole::Tokens;
  // names[r] is set only once row r has been stored, so skipped rows and rows not reached stay
  // empty.
  std::vector<std::optional<std::string>> names(batch);
  std::vector<std::vector<TokenId>> token_rows;
  auto& record = *tables.record;
  // Row names are recorded as rows are stored, so a failing row keeps the ones before it.
  auto record_names = [&] {
    // The table is grown to at least the batch size, and only the slots of rows stored now are
    // overwritten, so names left by earlier emits for rows skipped now are kept.
    auto& kept = record.row_names[emit.output];
    if (kept.size() < batch) kept.resize(batch);
    for (std::uint64_t r = 0; r < batch; ++r) {
      if (names[r]) kept[r] = names[r];
    }
  };
  for (std::uint64_t r = 0; r < batch; ++r) {
    // A row the mask drops is neither counted, published, stored nor named.
    if (mask && !pick(*mask, r)) continue;
    auto row = cut_row(payload, r, batch);
    // Each row is truncated with its own length, or the shared one, along emit.axis.
    if (row && lengths) row = truncate_to_valid_length(*row, pick(*lengths, r), emit.axis);
    // A failed cut or truncation still records the names of the rows already stored before the
    // error is returned.
    if (!row) {
      record_names();
      return std::unexpected(std::move(row.error()));
    }
    // The row's work runs in a lambda, so an early error return from it lands here and the row
    // names can be recorded before the error goes out.
    auto step = [&]() -> std::expected<void, EngineError> {
      metadata::TensorContract contract = output.contract;
      // Truncated or appended rows vary in length on the emit axis, so the contract is pinned to
      // this row's extent there.
      if (lengths || emit.mode == metadata::WorkflowEmitMode::Append) {
        VANTRO_TRY_ASSIGN(contract, pin_emit_axis(output.contract, row->shape(), emit.axis));
      }
      // The bindings are copied so that binding the first-dimension symbol to 1, the row's batch,
      // does not leak into the pass's shared symbols.
      SymbolBindings symbols = *tables.symbols;
      if (!contract.shape.empty()) {
        if (const auto* symbol = std::get_if<std::string>(&contract.shape[0])) symbols.insert_or_assign(*symbol, 1);
      }
      VANTRO_TRY(check_value_contract(emit.value, *row, contract, symbols, *tables.exempt));
      // For a token output, the row's ids are collected and returned, so the caller can hand them
      // to the host.
      if (tokens) {
        VANTRO_TRY_ASSIGN(auto ids, emitted_token_ids(*row));
        token_rows.push_back(std::move(ids));
      }
      if (tables.journal) {
        // The journal gets a clone because the row itself is moved into the env below.
        VANTRO_TRY_ASSIGN(auto copy, clone_value(*row));
        if (auto published = turns::publish_emit(*tables.journal, emit.output, emit.stream, emit.mode, std::move(copy));
            !published) {
          return std::unexpected(std::move(published.error())
                                     .with_context(fmt::format("workflow row {} emit {} at output '{}' cannot publish its output envelope",
                                                               r, metadata::display_name(emit.mode), emit.output)));
        }
      }
      // Only the first stored output of the whole pass sets this latency, measured from the
      // record's start to this emit's start and clamped at 0.
      if (record.started && !record.first_output_latency) {
        const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(start - *record.started).count();
        record.first_output_latency = since < 0 ? Nanos{0} : static_cast<Nanos>(since);
      }
      // The counters are updated before the store, so a row that fails to store is still counted.
      record.emits += 1;
      record.emitted_elements += row->element_count();
      record.output_emits[emit.output] += 1;
      // Each row is stored under "<output>.row.<r>", for example "out.row.2", so rows of one emit
      // never overwrite each other.
      auto name = fmt::format("{}.row.{}", emit.output, r);
      VANTRO_TRY(store_emitted(tables, emit, name, std::move(*row)));
      // The name is kept only after the store succeeds.
      names[r] = std::move(name);
      return {};
    };
    if (auto done = step(); !done) {
      record_names();
      return std::unexpected(std::move(done.error()));
    }
  }
  // On success every stored row's name is also recorded in the pass record.
  record_names();
  return token_rows;
}

}  // namespace vantro::engine::workflow
