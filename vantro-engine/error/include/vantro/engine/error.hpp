// The engine's generic error: what every public engine operation returns on failure. It wraps the
// error of the component that failed (kept whole, not flattened into text) with the contexts the
// engine adds on the way out, and may carry a backtrace taken where it was built.
//
// A component's error travels as a typed cause (`ErrorCause`): any type with a `TypedErrorTraits`
// specialisation converts implicitly, keeps its value, its kind and its texts, and comes back
// through `cause<T>()` / `holds<T>()`. The specialisations of the engine's components live with
// the engine, so this header depends on vantro-base alone.
//
// Cause chain: the contexts (outermost first), the source's display text, then the source's own
// underlying errors (an I/O error under a runtime error, a budget error under a KV error, the
// conversion failure under a numeric range error...).
//
// A failure that followed this one (a clean-up that failed too) is carried as text after it: the
// error keeps its own source, kind and typed cause, and the later failure closes both renderings
// below that join elements.
//
// Renderings:
//   plain()     the outermost element only (the first context, else the source's text);
//   to_string() the contexts and the source's display text joined with ": " (the text the front
//               end shows), then the later failure;
//   chained()   every element of the cause chain joined with ": ", then the later failure;
//   detailed()  the chained text and the backtrace, for diagnostics only.
// Source texts: a message its text; out of memory "out of memory"; a numeric range failure its
// context (its cause reads "out of range integral type conversion attempted"); a typed cause the
// display text its traits give.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "vantro/base/try.hpp"

namespace vantro::engine {

// Text with static lifetime: only a string literal converts (checked at compile time).
struct StaticText {
  template <std::size_t N>
  consteval StaticText(const char (&literal)[N]) : text(literal, N - 1) {}
  std::string_view text;
};

// What an EngineError's source is. Runtime … Governor name the engine's component errors (the
// runtime binding, tokenizer, document, decode, KV, memory-budget and governor errors); Typed any
// other typed error.
enum class EngineErrorKind : std::uint8_t {
  Message,
  OutOfMemory,
  Runtime,
  Tokenizer,
  Document,
  Decode,
  NumericRange,
  Kv,
  Budget,
  Governor,
  Typed,
  CapacityReservation
};

// How a typed error renders inside an EngineError. Specialise it (with `enabled = true`) to let
// the type convert into an EngineError: `display`, `debug` and `causes` (the display texts of its
// underlying errors, outermost first), and optionally `kind` (else `EngineErrorKind::Typed`).
template <class T>
struct TypedErrorTraits {
  static constexpr bool enabled = false;
};

template <class T>
concept EngineTypedError = TypedErrorTraits<T>::enabled;

template <EngineTypedError T>
constexpr EngineErrorKind typed_error_kind() {
  if constexpr (requires { TypedErrorTraits<T>::kind; }) {
    return TypedErrorTraits<T>::kind;
  } else {
    return EngineErrorKind::Typed;
  }
}

// A typed error carried whole: its value (immutable, shared by copies), kind and texts.
class ErrorCause {
 public:
  template <EngineTypedError T>
  explicit ErrorCause(T value) : model_(std::make_shared<const Model<T>>(std::move(value))) {}

  EngineErrorKind kind() const { return model_->kind(); }
  std::string display() const { return model_->display(); }
  std::string debug() const { return model_->debug(); }
  std::vector<std::string> causes() const { return model_->causes(); }
  const std::type_info& type() const { return model_->type(); }

  template <class T>
  bool holds() const {
    return model_->type() == typeid(T);
  }
  // The carried value if it is a T, else nullptr.
  template <class T>
  const T* get() const {
    return holds<T>() ? static_cast<const T*>(model_->address()) : nullptr;
  }

 private:
  class Concept {
   public:
    virtual ~Concept() = default;
    virtual EngineErrorKind kind() const = 0;
    virtual std::string display() const = 0;
    virtual std::string debug() const = 0;
    virtual std::vector<std::string> causes() const = 0;
    virtual const std::type_info& type() const = 0;
    virtual const void* address() const = 0;
  };
  template <class T>
  class Model final : public Concept {
   public:
    explicit Model(T value) : value_(std::move(value)) {}
    EngineErrorKind kind() const override { return typed_error_kind<T>(); }
    std::string display() const override { return TypedErrorTraits<T>::display(value_); }
    std::string debug() const override { return TypedErrorTraits<T>::debug(value_); }
    std::vector<std::string> causes() const override { return TypedErrorTraits<T>::causes(value_); }
    const std::type_info& type() const override { return typeid(T); }
    const void* address() const override { return &value_; }

   private:
    T value_;
  };
  std::shared_ptr<const Concept> model_;
};

class EngineError {
 public:
  // A failure the engine states itself (configuration, unsupported package, missing part).
  struct Message {
    std::string text;
  };
  struct OutOfMemory {};
  // A value outside the range of the type it converts to; `text` is the context that says which
  // value (the display text); the failure itself reads "out of range integral type conversion
  // attempted".
  struct NumericRange {
    enum class Overflow : std::uint8_t { Negative, Positive };
    Overflow overflow;
    std::string text;
  };
  // A message with static lifetime: kept as a view, never copied.
  struct StaticMessage {
    std::string_view text;
  };
  // A failed reservation of collection capacity; `context` says which collection.
  struct CapacityReservation {
    bool overflow = true;  // false: allocation failure of `size` bytes at `align`
    std::uint64_t size = 0;
    std::uint64_t align = 0;
  };
  // A component's error or another typed error is an `ErrorCause`.
  using Source = std::variant<Message, OutOfMemory, NumericRange, StaticMessage, ErrorCause, CapacityReservation>;
  using Kind = EngineErrorKind;

  // An error carrying its own message.
  static EngineError message(std::string text) { return EngineError(Source(Message{std::move(text)})); }
  static EngineError static_message(StaticText text) { return EngineError(Source(StaticMessage{text.text})); }
  static EngineError out_of_memory() { return EngineError(Source(OutOfMemory{})); }
  static EngineError numeric_range(NumericRange::Overflow overflow, std::string text) {
    return EngineError(Source(NumericRange{overflow, std::move(text)}));
  }
  // What an exception escaping an engine operation becomes (see `vantro::base::guard`): out of
  // memory, or a message naming the internal failure.
  static EngineError from_failure(const base::Failure& failure);

  // A failed capacity reservation under a static context.
  static EngineError capacity_reservation(CapacityReservation failure, StaticText context) {
    return EngineError(Source(failure)).with_static_context(context);
  }

  // Any typed error with `TypedErrorTraits` converts implicitly, so `VANTRO_TRY` passes the
  // component errors up unchanged.
  template <EngineTypedError T>
  EngineError(T error) : EngineError(Source(ErrorCause(std::move(error)))) {}

  EngineError(EngineError&&) noexcept = default;
  EngineError& operator=(EngineError&&) noexcept = default;
  EngineError(const EngineError&) = delete;
  EngineError& operator=(const EngineError&) = delete;

  // Wraps the error under what the engine was doing; existing contexts stay inside it. The
  // backtrace stays the wrapped error's.
  EngineError with_context(std::string context) &&;
  EngineError with_static_context(StaticText context) &&;

  // Adds the text of a failure that followed this one, shown after it (see above).
  EngineError with_later_failure(std::string text) &&;

  // Marks a failure that came after the attempt had committed `count` tokens; the display is
  // unchanged.
  EngineError with_consumed_tokens(std::uint64_t count) && {
    consumed_tokens_ = count;
    return std::move(*this);
  }
  // How many tokens the failed attempt committed before it failed, when it failed after a commit.
  std::optional<std::uint64_t> consumed_tokens() const { return consumed_tokens_; }

  Kind kind() const;
  const Source& source() const { return source_; }
  // The contexts joined with ": ", outermost first; empty without any.
  std::string context() const;
  // The typed cause carried as the source, or nullptr.
  const ErrorCause* typed_cause() const { return std::get_if<ErrorCause>(&source_); }
  // The typed error of type T carried as the source, or nullptr.
  template <class T>
  const T* cause() const {
    const auto* c = typed_cause();
    return c ? c->get<T>() : nullptr;
  }
  template <class T>
  bool holds() const {
    const auto* c = typed_cause();
    return c && c->holds<T>();
  }

  std::string to_string() const;
  std::string plain() const;
  std::string chained() const;
  std::string detailed() const;
  // The display texts of the cause chain, outermost first, then the later failure.
  std::vector<std::string> causes() const;
  // The backtrace taken at construction (VANTRO_BACKTRACE=1 or full), or none.
  const std::shared_ptr<const std::string>& backtrace() const { return backtrace_; }

 private:
  struct Context {
    std::string_view static_text;
    std::string owned;
    bool is_static = false;
    std::string_view text() const { return is_static ? static_text : std::string_view(owned); }
  };
  explicit EngineError(Source source);
  Source source_;
  std::vector<Context> contexts_;  // outermost first
  std::optional<std::string> later_failure_;
  std::shared_ptr<const std::string> backtrace_;
  std::optional<std::uint64_t> consumed_tokens_;
};

// The constructors of the engine's own messages and contexts.
inline EngineError error_from_static_message(StaticText text) { return EngineError::static_message(text); }
inline EngineError runtime_error_from_static_message(StaticText text) { return EngineError::static_message(text); }
inline EngineError error_from_string_message(std::string text) { return EngineError::message(std::move(text)); }
// "workflow component '{}' input '{}' references unavailable value '{}'".
EngineError unavailable_component_input_error(std::string_view component, std::string_view input,
                                              std::string_view value);
EngineError numeric_range_error(EngineError::NumericRange::Overflow overflow, StaticText context);
EngineError numeric_range_error_owned(EngineError::NumericRange::Overflow overflow, std::string context);
EngineError write_set_reservation_error(EngineError::CapacityReservation failure, StaticText context);
// Wraps `error` under `context` (static or owned).
EngineError add_context(EngineError error, std::string context);
EngineError add_static_context(EngineError error, StaticText context);

}  // namespace vantro::engine
