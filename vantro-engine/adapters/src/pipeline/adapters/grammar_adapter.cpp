// The grammar-guidance adapter: a token automaton given as a transition table [states, tokens].
#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "vantro/base/try.hpp"
#include "vantro/pipeline/media_adapters.hpp"

namespace vantro::pipeline {
namespace {

std::unexpected<AdapterError> fail(std::string message) { return std::unexpected(AdapterError{std::move(message)}); }

// An Int64 host tensor read in place.
struct Int64View {
  const HostTensor* tensor = nullptr;
  // Counts whole int64 elements. int64_input refuses byte sizes not divisible by 8, so no trailing
  // bytes are ever dropped here.
  std::size_t size() const { return tensor->bytes.size() / sizeof(std::int64_t); }
  std::int64_t operator[](std::size_t i) const {
    std::int64_t v;
    // Reads through memcpy, so the byte buffer need not be aligned for int64. There is no bounds
    // check, so callers must keep i below size().
    std::memcpy(&v, tensor->bytes.data() + i * sizeof v, sizeof v);
    return v;
  }
};

// Resolves a logical port through the input bindings to a workflow value and accepts only a
// host-resident Int64 tensor whose byte length is a multiple of 8. The view only borrows the
// tensor pointer from the context.
std::expected<Int64View, AdapterError> int64_input(AdapterContext& ctx, const std::string& component, const std::string& port,
                                                   const PortBindings& inputs) {
  auto bound = inputs.find(port);
  if (bound == inputs.end()) return fail(fmt::format("workflow adapter '{}' requires input port '{}'", component, port));
  const HostTensor* value = ctx.value(bound->second);
  if (value == nullptr) return fail(fmt::format("workflow adapter input value '{}' is unavailable", bound->second));
  if (value->dtype != HostTensor::Dtype::Int64 || value->device_resident || value->bytes.size() % 8 != 0) {
    return fail(fmt::format("workflow value '{}' is not a host int64 tensor", bound->second));
  }
  return Int64View{value};
}

template <class T>
HostTensor host(HostTensor::Dtype dtype, std::vector<std::int64_t> shape, const std::vector<T>& values) {
  HostTensor t;
  t.dtype = dtype;
  t.shape = std::move(shape);
  t.bytes.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(t.bytes.data(), values.data(), t.bytes.size());
  return t;
}

}  // namespace

std::expected<void, AdapterError> run_grammar_guidance_adapter(AdapterContext& ctx, const std::string& component,
                                                               const PortBindings& inputs, const PortBindings& outputs) {
  const auto* contract = ctx.contract();
  if (contract == nullptr || contract->id != "vantro.grammar-guidance") {
    return fail("grammar guidance adapter is missing its versioned contract");
  }
  VANTRO_TRY_ASSIGN(const std::string action, contract_string_parameter(*contract, "action"));
  // clone only reports the mask for the current state. lookahead stops at the first rejected
  // token. commit fails on any rejected token.
  if (action != "clone" && action != "lookahead" && action != "commit") {
    return fail(fmt::format("workflow grammar adapter has unknown action '{}'", action));
  }
  std::map<std::string, std::string> port;
  // All nine logical names, outputs included, must have contract bindings before any input is
  // read. port maps each logical name to the port name used in the binding maps.
  for (const char* key : {"state", "tokens", "valid_length", "transition_table", "next_state", "consumed_length", "logits_mask",
                          "forced_tokens", "forced_length"}) {
    VANTRO_TRY_ASSIGN(port[key], contract_binding(*contract, key));
  }
  VANTRO_TRY_ASSIGN(const Int64View state, int64_input(ctx, component, port["state"], inputs));
  VANTRO_TRY_ASSIGN(const Int64View tokens, int64_input(ctx, component, port["tokens"], inputs));
  VANTRO_TRY_ASSIGN(const Int64View valid, int64_input(ctx, component, port["valid_length"], inputs));
  VANTRO_TRY_ASSIGN(const Int64View table, int64_input(ctx, component, port["transition_table"], inputs));
  // The batch is the state element count, and the shape check below requires state, tokens and
  // valid_length to agree with it.
  const std::size_t batch = state.size();
  const auto& ss = state.tensor->shape;
  const auto& ts = tokens.tensor->shape;
  const auto& vs = valid.tensor->shape;
  const auto& tb = table.tensor->shape;
  if (ss.size() != 1 || ss[0] != static_cast<std::int64_t>(batch) || ts.size() != 2 || ts[0] != static_cast<std::int64_t>(batch) ||
      vs.size() != 1 || vs[0] != static_cast<std::int64_t>(batch) || tb.size() != 2) {
    return fail(fmt::format("workflow grammar adapter '{}' received incompatible runtime shapes", component));
  }
  // Negative dimensions are refused before they are cast to unsigned widths.
  if (ts[1] < 0 || tb[0] < 0 || tb[1] < 0) return fail("out of range integral type conversion attempted");
  const auto width = static_cast<std::uint64_t>(ts[1]);
  const auto states = static_cast<std::uint64_t>(tb[0]);
  const auto symbols = static_cast<std::uint64_t>(tb[1]);
  std::uint64_t entries = 0;
  // Example: a table of shape [4, 10] must hold exactly 40 int64 entries. The product is checked
  // for overflow before that comparison.
  if (__builtin_mul_overflow(states, symbols, &entries)) return fail("workflow grammar transition-table shape overflows usize");
  if (entries != table.size()) return fail(fmt::format("workflow grammar adapter '{}' transition table size is invalid", component));
  // tokens is [batch, width] in row-major order, so row r's tokens start at r * width.
  if (tokens.size() != batch * width) return fail(fmt::format("workflow grammar adapter '{}' received incompatible runtime shapes", component));
  std::vector<std::int64_t> next(batch), consumed(batch), forced(batch), forced_length(batch);
  std::vector<std::uint8_t> mask(batch * symbols);
  for (std::size_t r = 0; r < batch; ++r) {
    std::int64_t v = 0;
    // For clone, v stays 0, so valid_length is never read and no token is consumed, which leaves
    // next_state equal to the input state.
    if (action != "clone") {
      v = valid[r];
      if (v < 0) return fail(fmt::format("grammar valid_length for row {} must be non-negative", r));
      if (static_cast<std::uint64_t>(v) > width) {
        return fail(fmt::format("workflow grammar adapter '{}' row {} valid_length {} exceeds token width {}", component, r, v, width));
      }
    }
    std::int64_t q = state[r];
    if (q < 0) return fail(fmt::format("grammar state for row {} must be non-negative", r));
    if (static_cast<std::uint64_t>(q) >= states) {
      return fail(fmt::format("workflow grammar adapter '{}' row {} state {} is outside {} states", component, r, q, states));
    }
    // taken starts as all v tokens and is cut short at the first rejected token.
    std::int64_t taken = v;
    for (std::int64_t k = 0; k < v; ++k) {
      const std::int64_t t = tokens[r * width + static_cast<std::size_t>(k)];
      if (t < 0) return fail(fmt::format("grammar token for row {} must be non-negative", r));
      // A token id at or beyond the symbol count, or a negative table entry, means the state
      // rejects the token. Example: with 10 symbols, state 2 and token 3 read entry 2*10+3 = 23.
      const std::int64_t to = static_cast<std::uint64_t>(t) < symbols
                                  ? table[static_cast<std::size_t>(q) * symbols + static_cast<std::size_t>(t)]
                                  : -1;
      if (to < 0) {
        if (action == "commit") {
          return fail(fmt::format("workflow grammar commit adapter '{}' rejected token {} at row {}, position {}", component, t, r, k));
        }
        // lookahead keeps the state reached before the rejected token and reports k tokens
        // consumed.
        taken = k;
        break;
      }
      // Each transition target is validated as it is followed, so q always indexes a row inside
      // the table.
      if (static_cast<std::uint64_t>(to) >= states) {
        return fail(fmt::format("workflow grammar adapter '{}' transition produced invalid state {}", component, to));
      }
      q = to;
    }
    next[r] = q;
    consumed[r] = taken;
    std::uint64_t allowed = 0;
    std::int64_t only = 0;
    // Marks each symbol that has a non-negative transition from the final state. If exactly one is
    // allowed, say column 7, forced_tokens is 7 and forced_length is 1; otherwise both are 0.
    for (std::uint64_t j = 0; j < symbols; ++j) {
      const bool ok = table[static_cast<std::size_t>(q) * symbols + j] >= 0;
      mask[r * symbols + j] = ok;
      if (ok) {
        ++allowed;
        only = static_cast<std::int64_t>(j);
      }
    }
    forced[r] = allowed == 1 ? only : 0;
    forced_length[r] = allowed == 1 ? 1 : 0;
  }
  const auto b = static_cast<std::int64_t>(batch);
  // forced_tokens has shape [batch, 1] while the other per-row outputs are [batch]. The Bool mask
  // stores one byte per symbol in [batch, symbols].
  const std::pair<const char*, HostTensor> results[] = {
      {"next_state", host(HostTensor::Dtype::Int64, {b}, next)},
      {"consumed_length", host(HostTensor::Dtype::Int64, {b}, consumed)},
      {"logits_mask", host(HostTensor::Dtype::Bool, {b, static_cast<std::int64_t>(symbols)}, mask)},
      {"forced_tokens", host(HostTensor::Dtype::Int64, {b, 1}, forced)},
      {"forced_length", host(HostTensor::Dtype::Int64, {b}, forced_length)},
  };
  // Outputs are checked and inserted one at a time in this order. A failure on a later port
  // therefore comes after earlier outputs were already passed to ctx.insert.
  for (const auto& [key, value] : results) {
    const std::string& p = port[key];
    auto bound = outputs.find(p);
    if (bound == outputs.end()) return fail(fmt::format("workflow adapter '{}' requires output binding for port '{}'", component, p));
    if (!ctx.declares_output_port(p)) return fail(fmt::format("workflow adapter '{}' has no declared output port '{}'", component, p));
    VANTRO_TRY(ctx.check_output(p, bound->second, value));
    ctx.insert(bound->second, value);
  }
  return {};
}

}  // namespace vantro::pipeline
