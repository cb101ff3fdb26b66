// The errors of the engine's components as they convert into an EngineError: their kinds, display
// texts and underlying errors. A source that converts one of them into an EngineError includes
// this header.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lexmint/error.hpp"
#include "vantro/document/error.hpp"
#include "vantro/engine/decode/types.hpp"
#include "vantro/engine/error.hpp"
#include "vantro/kv/error.hpp"
#include "vantro/memory_ledger/ledger.hpp"
#include "vantro/ort/error.hpp"
#include "vantro/scheduler/budgets.hpp"

namespace vantro::engine {
namespace errors {

// The chain of budget errors under a capacity failure, outermost first.
inline void budget_causes(const memory::BudgetError& e, std::vector<std::string>& out) {
  // Only a CapacityUnavailable alternative carries a nested budget error; any other alternative
  // adds no causes.
  const auto* c = std::get_if<memory::BudgetError::CapacityUnavailable>(&e.value);
  // The walk stops after 64 levels, whatever the chain length; for A wrapping B wrapping C it
  // appends B's and C's texts, not A's.
  for (int depth = 0; c && c->source && depth < 64; ++depth) {
    out.push_back(c->source->display());
    c = std::get_if<memory::BudgetError::CapacityUnavailable>(&c->source->value);
  }
}

}  // namespace errors

// A runtime binding error: `display()`; an I/O failure has its message as the next cause.
template <>
struct TypedErrorTraits<ort::OrtError> {
  // Every OrtError converts with the Runtime kind, whatever its own kind.
  static constexpr bool enabled = true;
  static constexpr EngineErrorKind kind = EngineErrorKind::Runtime;
  static std::string display(const ort::OrtError& e) { return e.display(); }
  static std::string debug(const ort::OrtError& e) { return e.debug(); }
  static std::vector<std::string> causes(const ort::OrtError& e) {
    // Only an I/O error has a next cause, its underlying message; every other kind has none.
    if (e.kind() == ort::OrtError::Kind::Io) return {e.message()};
    return {};
  }
};

template <>
struct TypedErrorTraits<lexmint::Error> {
  static constexpr bool enabled = true;
  static constexpr EngineErrorKind kind = EngineErrorKind::Tokenizer;
  static std::string display(const lexmint::Error& e) { return e.display(); }
  static std::string debug(const lexmint::Error& e) { return e.debug(); }
  // Tokenizer errors contribute no underlying causes.
  static std::vector<std::string> causes(const lexmint::Error&) { return {}; }
};

// A document error: `text()`.
template <>
struct TypedErrorTraits<document::ReadError> {
  static constexpr bool enabled = true;
  static constexpr EngineErrorKind kind = EngineErrorKind::Document;
  static std::string display(const document::ReadError& e) { return e.text(); }
  // A document error has no separate structural form, so debug gives the same text as display.
  static std::string debug(const document::ReadError& e) { return e.text(); }
  static std::vector<std::string> causes(const document::ReadError&) { return {}; }
};

template <>
struct TypedErrorTraits<decode::DecodeError> {
  static constexpr bool enabled = true;
  static constexpr EngineErrorKind kind = EngineErrorKind::Decode;
  // The result of display is copied into an owned string for both display and debug.
  static std::string display(const decode::DecodeError& e) { return std::string(e.display()); }
  static std::string debug(const decode::DecodeError& e) { return std::string(e.display()); }
  static std::vector<std::string> causes(const decode::DecodeError&) { return {}; }
};

// A KV error: `display()`; a pool that could not be leased has its budget error chain as causes.
template <>
struct TypedErrorTraits<kv::KvError> {
  static constexpr bool enabled = true;
  static constexpr EngineErrorKind kind = EngineErrorKind::Kv;
  static std::string display(const kv::KvError& e) { return e.display(); }
  static std::string debug(const kv::KvError& e) { return e.debug(); }
  static std::vector<std::string> causes(const kv::KvError& e) {
    std::vector<std::string> out;
    // Only PoolNotLeased adds causes: first the budget error's own text, then the nested chain
    // that budget_causes walks.
    if (const auto* p = std::get_if<kv::KvError::PoolNotLeased>(&e.value)) {
      out.push_back(p->error.display());
      errors::budget_causes(p->error, out);
    }
    return out;
  }
};

template <>
struct TypedErrorTraits<memory::BudgetError> {
  static constexpr bool enabled = true;
  static constexpr EngineErrorKind kind = EngineErrorKind::Budget;
  static std::string display(const memory::BudgetError& e) { return e.display(); }
  static std::string debug(const memory::BudgetError& e) { return e.display(); }
  // Unlike the KV case, the budget error's own text is not repeated here because it is already the
  // display; the causes start at the nested error.
  static std::vector<std::string> causes(const memory::BudgetError& e) {
    std::vector<std::string> out;
    errors::budget_causes(e, out);
    return out;
  }
};

template <>
struct TypedErrorTraits<scheduler::GovernorError> {
  static constexpr bool enabled = true;
  static constexpr EngineErrorKind kind = EngineErrorKind::Governor;
  static std::string display(const scheduler::GovernorError& e) { return e.display(); }
  static std::string debug(const scheduler::GovernorError& e) { return e.display(); }
  static std::vector<std::string> causes(const scheduler::GovernorError&) { return {}; }
};

// A component error under what the engine was doing.
inline EngineError ort_error_with_context(ort::OrtError error, std::string context) {
  // The context is added after wrapping, so it prints before the runtime error's text, as in
  // "context: display".
  return EngineError(std::move(error)).with_context(std::move(context));
}
inline EngineError ort_error_with_static_context(ort::OrtError error, StaticText context) {
  return EngineError(std::move(error)).with_static_context(context);
}
inline EngineError kv_error_with_static_context(kv::KvError error, StaticText context) {
  return EngineError(std::move(error)).with_static_context(context);
}
inline EngineError ledger_error_with_static_context(scheduler::GovernorError error, StaticText context) {
  return EngineError(std::move(error)).with_static_context(context);
}
// No context is added, so the governor's text is the whole top-level message.
inline EngineError resource_limit_error(scheduler::GovernorError error) { return EngineError(std::move(error)); }

}  // namespace vantro::engine
