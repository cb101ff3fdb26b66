/*
 * Turns an engine error into text. A per-alternative visitor renders the source variant, and any
 * context is put in front with a ": " separator. with_context layers each new context outside the
 * ones already there, and from_failure maps a caught failure to an out-of-memory error or a
 * message error.
 */
#include "vantro/engine/error.hpp"

#include <fmt/format.h>

namespace vantro::engine {
namespace {

// Merges the lambdas' call operators into one overload set, so std::visit calls the lambda that
// takes the alternative the variant holds.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

std::string source_text(const EngineError::Source& source) {
  return std::visit(
      Overloaded{
          [](const EngineError::Message& m) { return m.text; },
          [](const EngineError::OutOfMemory&) { return std::string("out of memory"); },
          [](const ort::OrtError& e) { return std::string(e.display()); },
          [](const lexmint::Error& e) { return std::string(e.display()); },
          [](const document::ReadError& e) { return e.text(); },
          [](const decode::DecodeError& e) { return std::string(e.display()); },
          [](const EngineError::NumericRange& e) { return e.text; },
          [](const kv::KvError& e) { return e.display(); },
          [](const memory::BudgetError& e) { return e.display(); },
          [](const scheduler::GovernorError& e) { return e.display(); },
      },
      source);
}

}  // namespace

EngineError EngineError::from_failure(const base::Failure& failure) {
  switch (failure.kind) {
    case base::Failure::Kind::OutOfMemory: return out_of_memory();
    case base::Failure::Kind::Exception: return message(fmt::format("internal engine error: {}", failure.what));
    // Unknown leaves the switch, and so does any kind without a case; both reach the generic
    // message below.
    case base::Failure::Kind::Unknown: break;
  }
  return message("internal engine error: unknown exception");
}

EngineError EngineError::with_context(std::string context) && {
  if (context_.empty()) {
    context_ = std::move(context);
  } else {
    // A new context goes outermost. With context "read" already set, adding "load" gives "load:
    // read", and to_string then yields "load: read: <source>".
    context_ = fmt::format("{}: {}", context, context_);
  }
  return std::move(*this);
}

std::string EngineError::to_string() const {
  std::string source = source_text(source_);
  if (context_.empty()) return source;
  return fmt::format("{}: {}", context_, source);
}

}  // namespace vantro::engine
