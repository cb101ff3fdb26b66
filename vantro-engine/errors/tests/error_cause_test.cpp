/*
 * Tests ErrorCause, the typed payload an EngineError carries. Each component error converts with
 * its own Kind, its own display text and a chain of underlying causes, and it can be read back by
 * type. ProbeError shows how a type outside the engine is admitted through a TypedErrorTraits
 * specialization and lands in Kind::Typed. Further tests check that errors made from the engine's
 * own messages carry no cause, that copies share the carried object while moves and contexts keep
 * its address, and that VANTRO_TRY_ASSIGN converts a component error on the way up.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "engine/errors/component_errors.hpp"
#include "vantro/engine/error.hpp"

namespace vantro::engine {

// A typed error of some other subsystem: no kind of its own, one underlying cause.
struct ProbeError {
  int code = 0;
  std::string text;
};

// enabled = true lets EngineError accept ProbeError. display supplies plain() and to_string(), and
// causes supplies the entries that follow the display in causes().
template <>
struct TypedErrorTraits<ProbeError> {
  static constexpr bool enabled = true;
  // For {7, "stuck"} this gives "probe 7: stuck", which the table below expects.
  static std::string display(const ProbeError& e) { return "probe " + std::to_string(e.code) + ": " + e.text; }
  static std::string debug(const ProbeError& e) { return "ProbeError(" + std::to_string(e.code) + ")"; }
  // The cause list is fixed, so every ProbeError reports the single cause "underneath".
  static std::vector<std::string> causes(const ProbeError&) { return {"underneath"}; }
};

namespace {

memory::BudgetError exhausted_budget() {
  return memory::BudgetError{memory::BudgetError::TierExhausted{"device", 10, 95, 100, 5, memory::MemoryKind::kv_cache()}};
}

// The value a cause carries, read back through the typed accessor; empty when the accessor misses.
template <class T>
std::function<std::string(const EngineError&)> read_back(std::function<std::string(const T&)> field) {
  // The lambda yields the field only when cause<T>() is non-null and holds<T>() agrees, so a
  // disagreement between the two accessors also shows as "<missing>".
  return [field](const EngineError& e) {
    const T* value = e.cause<T>();
    return value && e.holds<T>() ? field(*value) : std::string("<missing>");
  };
}

TEST(ErrorCause, ComponentErrorsRoundTripThroughTheCarrier) {
  const std::string io_text = std::make_error_code(std::errc::no_such_file_or_directory).message();
  // inner is the TierExhausted error. unavailable points to it through a shared pointer, which
  // makes a two-level chain for the budget and KV cases.
  memory::BudgetError inner = exhausted_budget();
  memory::BudgetError unavailable{memory::BudgetError::CapacityUnavailable{
      "host", 64, 0, memory::MemoryKind::kv_cache(), "no host pool", std::make_shared<const memory::BudgetError>(inner)}};
  struct Case {
    const char* name;
    EngineError error;
    EngineError::Kind kind;
    std::string display;                // the component's own display text
    std::vector<std::string> causes;    // underlying errors after the display text
    std::function<std::string(const EngineError&)> field;
    std::string expected_field;
  };
  std::vector<Case> cases;
  // The expected display is taken from an identical OrtError, so the test does not repeat the
  // component's own wording.
  cases.push_back({"runtime", EngineError(ort::OrtError::runtime(2, "boom")), EngineError::Kind::Runtime,
                   ort::OrtError::runtime(2, "boom").display(), {},
                   read_back<ort::OrtError>([](const ort::OrtError& e) { return e.message(); }), "boom"});
  // An I/O runtime error displays "IO error: <text>" and lists the error_code's message as one
  // cause.
  cases.push_back({"runtime I/O", EngineError(ort::OrtError::io(std::make_error_code(std::errc::no_such_file_or_directory), io_text)),
                   EngineError::Kind::Runtime, "IO error: " + io_text, {io_text},
                   read_back<ort::OrtError>([](const ort::OrtError& e) { return e.io_code().message(); }), io_text});
  // The tokenizer error's debug text is "TokenizerError", which is what the reader compares.
  cases.push_back({"tokenizer", EngineError(lexmint::Error{lexmint::ErrorKind::Tokenizer, "bad merges", {}}),
                   EngineError::Kind::Tokenizer, "bad merges", {},
                   read_back<lexmint::Error>([](const lexmint::Error& e) { return e.debug(); }), "TokenizerError"});
  cases.push_back({"document", EngineError(document::ReadError::plain("missing field `kind`")), EngineError::Kind::Document,
                   "missing field `kind`", {},
                   read_back<document::ReadError>([](const document::ReadError& e) { return e.message; }),
                   "missing field `kind`"});
  cases.push_back({"decode", EngineError(decode::DecodeError{decode::DecodeError::Kind::Entropy, "from_os_rng failed: x"}),
                   EngineError::Kind::Decode, "from_os_rng failed: x", {},
                   read_back<decode::DecodeError>([](const decode::DecodeError& e) {
                     return std::string(e.kind == decode::DecodeError::Kind::Entropy ? "entropy" : "other");
                   }),
                   "entropy"});
  cases.push_back({"kv", EngineError(kv::KvError(kv::KvError::OutOfMemory{4, 1})), EngineError::Kind::Kv,
                   "Out of memory: need 4 pages, have 1", {},
                   read_back<kv::KvError>([](const kv::KvError& e) { return e.debug(); }),
                   kv::KvError(kv::KvError::OutOfMemory{4, 1}).debug()});
  // PoolNotLeased wraps unavailable, so causes() walks two levels: first unavailable's display,
  // then inner's.
  cases.push_back({"kv pool not leased", EngineError(kv::KvError(kv::KvError::PoolNotLeased{unavailable})), EngineError::Kind::Kv,
                   kv::KvError(kv::KvError::PoolNotLeased{unavailable}).display(), {unavailable.display(), inner.display()},
                   read_back<kv::KvError>([](const kv::KvError& e) {
                     return std::string(std::holds_alternative<kv::KvError::PoolNotLeased>(e.value) ? "pool" : "other");
                   }),
                   "pool"});
  // Carried directly, the capacity error has one cause beneath it: the exhausted tier.
  cases.push_back({"budget chain", EngineError(memory::BudgetError(unavailable)), EngineError::Kind::Budget,
                   unavailable.display(), {inner.display()},
                   read_back<memory::BudgetError>([](const memory::BudgetError& e) { return e.display(); }),
                   unavailable.display()});
  cases.push_back({"governor", EngineError(scheduler::GovernorError{scheduler::GovernorError::UnmeasuredCapacity{"host"}}),
                   EngineError::Kind::Governor,
                   scheduler::GovernorError{scheduler::GovernorError::UnmeasuredCapacity{"host"}}.display(), {},
                   read_back<scheduler::GovernorError>([](const scheduler::GovernorError& e) {
                     // std::get would throw if the variant held another alternative, so this
                     // reader fits only this case's error.
                     return std::get<scheduler::GovernorError::UnmeasuredCapacity>(e.value).tier;
                   }),
                   "host"});
  // A type with no Kind of its own falls under Typed, with its trait's display and causes.
  cases.push_back({"other typed error", EngineError(ProbeError{7, "stuck"}), EngineError::Kind::Typed, "probe 7: stuck",
                   {"underneath"}, read_back<ProbeError>([](const ProbeError& e) { return e.text; }), "stuck"});
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_EQ(c.error.plain(), c.display) << c.name;
    EXPECT_EQ(c.error.to_string(), c.display) << c.name;
    // causes() is expected to be the display followed by the underlying causes, in order.
    std::vector<std::string> chain{c.display};
    chain.insert(chain.end(), c.causes.begin(), c.causes.end());
    EXPECT_EQ(c.error.causes(), chain) << c.name;
    EXPECT_EQ(c.field(c.error), c.expected_field) << c.name;
    // Only the carried type answers.
    EXPECT_EQ(c.error.holds<ProbeError>(), c.kind == EngineError::Kind::Typed) << c.name;
    // The I/O cases hold their error_code inside the OrtError, so cause<std::error_code>() still
    // returns nullptr.
    EXPECT_EQ(c.error.cause<std::error_code>(), nullptr) << c.name;
    // Every converted component error has a typed cause, and that cause reports the same Kind as
    // the EngineError.
    ASSERT_NE(c.error.typed_cause(), nullptr) << c.name;
    EXPECT_EQ(c.error.typed_cause()->kind(), c.kind) << c.name;
  }
}

// Errors made from the engine's own messages have no typed cause, so every typed accessor misses.
TEST(ErrorCause, OwnMessagesCarryNoCause) {
  std::vector<EngineError> errors;
  errors.push_back(EngineError::message("m"));
  errors.push_back(EngineError::static_message("s"));
  errors.push_back(EngineError::out_of_memory());
  errors.push_back(numeric_range_error(EngineError::NumericRange::Overflow::Negative, "n"));
  // The {true, 0, 0} argument renders as "capacity overflow" (see the renderings test).
  errors.push_back(write_set_reservation_error({true, 0, 0}, "w"));
  for (const auto& e : errors) {
    EXPECT_EQ(e.typed_cause(), nullptr) << e.to_string();
    EXPECT_FALSE(e.holds<kv::KvError>()) << e.to_string();
    EXPECT_EQ(e.cause<ort::OrtError>(), nullptr) << e.to_string();
  }
}

TEST(ErrorCause, CopiesAndMovesKeepTheCause) {
  ErrorCause original(kv::KvError(kv::KvError::OutOfMemory{4, 1}));
  const kv::KvError* carried = original.get<kv::KvError>();
  ASSERT_NE(carried, nullptr);
  // Copying an ErrorCause shares the carried object, so the pointer from get<T>() stays the same.
  ErrorCause copy = original;
  EXPECT_EQ(copy.get<kv::KvError>(), carried);  // shared, not re-made
  EXPECT_EQ(copy.kind(), EngineError::Kind::Kv);
  EXPECT_EQ(copy.display(), original.display());
  EXPECT_EQ(copy.debug(), carried->debug());
  // Moving keeps the same object, so the pointer obtained from the original is still valid.
  ErrorCause moved = std::move(copy);
  EXPECT_EQ(moved.get<kv::KvError>(), carried);

  // The same holds for EngineError: the address of the OrtError survives move construction and
  // move assignment over a Message error.
  EngineError error(ort::OrtError::runtime(3, "lost"));
  const ort::OrtError* runtime = error.cause<ort::OrtError>();
  ASSERT_NE(runtime, nullptr);
  EngineError taken = std::move(error);
  EXPECT_EQ(taken.cause<ort::OrtError>(), runtime);
  EngineError assigned = EngineError::message("replaced");
  assigned = std::move(taken);
  EXPECT_EQ(assigned.cause<ort::OrtError>(), runtime);
  // Contexts wrap the cause without touching it.
  EngineError wrapped = add_static_context(std::move(assigned), "loading").with_context("outer");
  EXPECT_EQ(wrapped.cause<ort::OrtError>(), runtime);
  EXPECT_EQ(wrapped.kind(), EngineError::Kind::Runtime);
  // to_string() lists contexts outermost first, then the runtime error's display.
  EXPECT_EQ(wrapped.to_string(), "outer: loading: " + ort::OrtError::runtime(3, "lost").display());
  // plain() keeps only the outermost context.
  EXPECT_EQ(wrapped.plain(), "outer");
}

// A component error passed up by VANTRO_TRY arrives as its typed cause.
std::expected<int, kv::KvError> failing_kv() { return std::unexpected(kv::KvError(kv::KvError::OutOfMemory{2, 0})); }
// On failure, VANTRO_TRY_ASSIGN returns early with the KvError converted into EngineError, so the
// return of value runs only on success.
std::expected<int, EngineError> through_try() {
  VANTRO_TRY_ASSIGN(int value, failing_kv());
  return value;
}

TEST(ErrorCause, TryPassesComponentErrorsUp) {
  auto r = through_try();
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().holds<kv::KvError>());
  // The converted error renders as the KvError's own display, with no added context.
  EXPECT_EQ(r.error().to_string(), "Out of memory: need 2 pages, have 0");
}

}  // namespace
}  // namespace vantro::engine
