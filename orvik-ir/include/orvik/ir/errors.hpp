// Errors of the graph IR: structural validation errors, the IR's error type, and the exception
// thrown when a caller breaks an invariant (a dead id); public boundaries turn it into their error.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/ir/ids.hpp"

namespace orvik::ir {

// A caller's error such as reading a node through an id that is not live.
class InvariantViolation : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

struct GraphValidationError {
  enum class Kind : std::uint8_t {
    DanglingValue,
    DanglingNode,
    CycleDetected,
    MissingProducer,
    DuplicateOutput,
    InputHasProducer,
    ProducerLinkMismatch,
    ConsumerLinkMismatch,
    InvalidOpsetImport,
  };
  Kind kind;
  ValueId value{};     // value kinds
  NodeId node{};       // DanglingNode
  std::string domain;  // InvalidOpsetImport
  std::int64_t version = 0;

  static GraphValidationError dangling_value(ValueId v) { return {Kind::DanglingValue, v, {}, {}, 0}; }
  static GraphValidationError dangling_node(NodeId n) { return {Kind::DanglingNode, {}, n, {}, 0}; }
  static GraphValidationError cycle() { return {Kind::CycleDetected, {}, {}, {}, 0}; }
  static GraphValidationError of_value(Kind k, ValueId v) { return {k, v, {}, {}, 0}; }
  static GraphValidationError invalid_opset(std::string domain, std::int64_t version) {
    return {Kind::InvalidOpsetImport, {}, {}, std::move(domain), version};
  }

  std::string message() const;  // "dangling value id ValueId(7)"
  std::string debug() const;    // "DanglingValue(ValueId(7))"
  friend bool operator==(const GraphValidationError&, const GraphValidationError&) = default;
};

// "[DanglingValue(ValueId(7)), CycleDetected]"
std::string debug_list(const std::vector<GraphValidationError>& errors);

struct IrError {
  enum class Kind : std::uint8_t {
    ValidationFailed,
    CycleDetected,
    UnknownValue,
    UnknownNode,
    ShapeMismatch,
    BroadcastIncompatible,
    UnsupportedOpset,
    OutOfMemory,
  };
  Kind kind = Kind::OutOfMemory;
  std::vector<GraphValidationError> errors;  // ValidationFailed
  ValueId value{};
  NodeId node{};
  std::vector<std::int64_t> first, second;  // expected/got, or the two broadcast shapes
  std::string domain;
  std::int64_t version = 0;

  static IrError validation_failed(std::vector<GraphValidationError> errors);
  static IrError out_of_memory();
  std::string message() const;
};

}  // namespace orvik::ir
