/*
 * Turns graph validation errors and IR errors into text. GraphValidationError has two renderings:
 * message() gives a readable sentence per kind, and debug() gives a compact Kind(field) form.
 * debug_list joins debug() strings into a bracketed list, and IrError::message embeds that list
 * for ValidationFailed. IrError values come from small factories that set the kind and only the
 * fields that kind uses.
 */
#include "orvik/ir/errors.hpp"

#include <fmt/format.h>

#include "vantro/base/display.hpp"

namespace orvik::ir {
namespace {

// Maps each kind to its enumerator spelling for debug(); a value outside the listed kinds falls
// through to "?".
std::string_view kind_name(GraphValidationError::Kind k) {
  using K = GraphValidationError::Kind;
  switch (k) {
    case K::DanglingValue: return "DanglingValue";
    case K::DanglingNode: return "DanglingNode";
    case K::CycleDetected: return "CycleDetected";
    case K::MissingProducer: return "MissingProducer";
    case K::DuplicateOutput: return "DuplicateOutput";
    case K::InputHasProducer: return "InputHasProducer";
    case K::ProducerLinkMismatch: return "ProducerLinkMismatch";
    case K::ConsumerLinkMismatch: return "ConsumerLinkMismatch";
    case K::InvalidOpsetImport: return "InvalidOpsetImport";
  }
  return "?";
}

// Renders extents as, for example, [2, 3] for {2, 3}, and [] for an empty list.
std::string int_list(const std::vector<std::int64_t>& v) { return fmt::format("[{}]", fmt::join(v, ", ")); }

}  // namespace

std::string GraphValidationError::message() const {
  using K = Kind;
  switch (kind) {
    case K::DanglingValue: return fmt::format("dangling value id {}", value);
    case K::DanglingNode: return fmt::format("dangling node id {}", node);
    case K::CycleDetected: return "cycle detected in graph";
    case K::MissingProducer: return fmt::format("value {} has no producer", value);
    case K::DuplicateOutput: return fmt::format("value {} produced more than once", value);
    case K::InputHasProducer: return fmt::format("graph input {} has a producer", value);
    case K::ProducerLinkMismatch: return fmt::format("producer link inconsistent for value {}", value);
    case K::ConsumerLinkMismatch: return fmt::format("consumer link inconsistent for value {}", value);
    case K::InvalidOpsetImport: return fmt::format("invalid opset import: domain={} version={}", domain, version);
  }
  return {};
}

// Only CycleDetected, DanglingNode and InvalidOpsetImport have their own format. Every other kind
// prints as KindName(value), using the value field.
std::string GraphValidationError::debug() const {
  using K = Kind;
  switch (kind) {
    case K::CycleDetected: return "CycleDetected";
    case K::DanglingNode: return fmt::format("DanglingNode({})", node);
    // The domain goes through quoted_raw, so a quote inside it prints escaped; the graph tests
    // expect a line feed in it to stay unescaped.
    case K::InvalidOpsetImport:
      return fmt::format("InvalidOpsetImport {{ domain: {}, version: {} }}", vantro::display::quoted_raw(domain),
                         version);
    default: return fmt::format("{}({})", kind_name(kind), value);
  }
}

// Separators go before every element but the first, so an empty list gives "[]" and one error
// gives "[X]".
std::string debug_list(const std::vector<GraphValidationError>& errors) {
  std::string out = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i) out += ", ";
    out += errors[i].debug();
  }
  return out + "]";
}

// Keeps the whole error list, so message() can print every validation error, not only the first.
IrError IrError::validation_failed(std::vector<GraphValidationError> errors) {
  IrError e;
  e.kind = Kind::ValidationFailed;
  e.errors = std::move(errors);
  return e;
}

IrError IrError::out_of_memory() {
  IrError e;
  e.kind = Kind::OutOfMemory;
  return e;
}

std::string IrError::message() const {
  switch (kind) {
    case Kind::ValidationFailed: return "graph validation failed: " + debug_list(errors);
    case Kind::CycleDetected: return "cycle detected in graph";
    case Kind::UnknownValue: return fmt::format("unknown value id: {}", value);
    case Kind::UnknownNode: return fmt::format("unknown node id: {}", node);
    case Kind::ShapeMismatch: return fmt::format("shape mismatch: expected {}, got {}", int_list(first), int_list(second));
    case Kind::BroadcastIncompatible:
      return fmt::format("broadcast incompatible: {} vs {}", int_list(first), int_list(second));
    case Kind::UnsupportedOpset: return fmt::format("unsupported opset: domain={}, version={}", domain, version);
    case Kind::OutOfMemory: return "out of memory";
  }
  // A kind outside the switch yields an empty string rather than throwing.
  return {};
}

}  // namespace orvik::ir
