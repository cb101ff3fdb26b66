// The engine's generic error: what every public engine operation returns on failure. It wraps the
// error of the component that failed (kept whole, not flattened into text) with the context the
// engine adds on the way out.
//
// Display text (`to_string`): "{context}: {source}", or the source's own text when there is no
// context. The sources' texts: a message its text; out of memory "out of memory"; a runtime
// binding error `OrtError::display()`; a tokenizer error `lexmint::Error::display()`; a document
// error `ReadError::text()`; a decode error `DecodeError::display()`; a range failure its text; KV,
// memory-budget and governor errors their `display()`.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "lexmint/error.hpp"
#include "vantro/base/try.hpp"
#include "vantro/document/error.hpp"
#include "vantro/engine/decode/types.hpp"
#include "vantro/kv/error.hpp"
#include "vantro/memory_ledger/ledger.hpp"
#include "vantro/ort/error.hpp"
#include "vantro/scheduler/budgets.hpp"

namespace vantro::engine {

class EngineError {
 public:
  // A failure the engine states itself (configuration, unsupported package, missing part).
  struct Message {
    std::string text;
  };
  struct OutOfMemory {};
  // A value outside the range of the type it converts to; `text` is the display text.
  struct NumericRange {
    enum class Overflow : std::uint8_t { Negative, Positive };
    Overflow overflow;
    std::string text;
  };
  using Source = std::variant<Message, OutOfMemory, ort::OrtError, lexmint::Error, document::ReadError,
                              decode::DecodeError, NumericRange, kv::KvError, memory::BudgetError,
                              scheduler::GovernorError>;
  // In the order of `Source`'s alternatives.
  enum class Kind : std::uint8_t {
    Message,
    OutOfMemory,
    Runtime,
    Tokenizer,
    Document,
    Decode,
    NumericRange,
    Kv,
    Budget,
    Governor
  };
  static_assert(std::variant_size_v<Source> == 10);

  // An error carrying its own message.
  static EngineError message(std::string text) { return EngineError(Source(Message{std::move(text)})); }
  static EngineError out_of_memory() { return EngineError(Source(OutOfMemory{})); }
  static EngineError numeric_range(NumericRange::Overflow overflow, std::string text) {
    return EngineError(Source(NumericRange{overflow, std::move(text)}));
  }
  // What an exception escaping an engine operation becomes (see `vantro::base::guard`): out of
  // memory, or a message naming the internal failure.
  static EngineError from_failure(const base::Failure& failure);

  // The component errors convert implicitly, so `VANTRO_TRY` passes them up unchanged.
  EngineError(ort::OrtError error) : source_(std::move(error)) {}
  EngineError(lexmint::Error error) : source_(std::move(error)) {}
  EngineError(document::ReadError error) : source_(std::move(error)) {}
  EngineError(decode::DecodeError error) : source_(std::move(error)) {}
  EngineError(kv::KvError error) : source_(std::move(error)) {}
  EngineError(memory::BudgetError error) : source_(std::move(error)) {}
  EngineError(scheduler::GovernorError error) : source_(std::move(error)) {}

  EngineError(EngineError&&) noexcept = default;
  EngineError& operator=(EngineError&&) noexcept = default;
  EngineError(const EngineError&) = delete;
  EngineError& operator=(const EngineError&) = delete;

  // Adds what the engine was doing; an existing context is kept after the new one.
  EngineError with_context(std::string context) &&;

  Kind kind() const { return static_cast<Kind>(source_.index()); }
  const Source& source() const { return source_; }
  const std::string& context() const { return context_; }

  // The display text.
  std::string to_string() const;

 private:
  explicit EngineError(Source source) : source_(std::move(source)) {}
  Source source_;
  std::string context_;
};

}  // namespace vantro::engine
