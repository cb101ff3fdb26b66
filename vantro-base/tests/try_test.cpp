/*
 * Tests for the try macros and guard: errors returned early and converted to the caller's error
 * type, context functions that wrap an error only when a step fails, and guard mapping thrown
 * exceptions onto an error result.
 */
#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "vantro/base/try_context.hpp"

namespace {

struct Inner {
  int code;
};
// A wrapping error converts from the callee's on return.
struct Outer {
  std::string text;
  Outer(std::string t) : text(std::move(t)) {}
  // This converting constructor is what lets the macros return an Inner error from a function
  // whose error type is Outer.
  Outer(Inner i) : text("inner " + std::to_string(i.code)) {}
};

std::expected<std::unique_ptr<int>, Inner> make(int v) {
  if (v < 0) return std::unexpected(Inner{v});
  return std::make_unique<int>(v);
}

std::expected<int, Outer> twice(int v) {
  VANTRO_TRY_ASSIGN(auto p, make(v));  // move-only value
  // The value is discarded; with v = 3 the first call succeeds and make(-2) fails, giving "inner
  // -2".
  VANTRO_TRY(make(v - 5));
  return *p * 2;
}

// Context wraps the callee's error: a named function, or a lambda that captures what the caller knows.
Outer in_step(std::string step, Inner i) { return Outer(step + ": code " + std::to_string(i.code)); }

int context_calls = 0;

std::expected<int, Outer> with_context(int v) {
  // The lambda runs only on failure, counted by context_calls.
  VANTRO_TRY_ASSIGN_CONTEXT(auto p, make(v), [&](Inner i) {
    ++context_calls;
    return in_step("first", i);
  });
  // bind_front fixes the step text, leaving in_step to take the Inner error.
  VANTRO_TRY_CONTEXT(make(v - 5), std::bind_front(&in_step, "second"));
  return *p + 1;
}

// guard runs the body and hands anything it throws to the handler: bad_alloc as OutOfMemory, a
// standard exception as Exception carrying its what() text, anything else as Unknown.
std::expected<int, Outer> from_guard(int which) {
  return vantro::base::guard(
      [](const vantro::base::Failure& f) {
        switch (f.kind) {
          case vantro::base::Failure::Kind::OutOfMemory: return std::unexpected(Outer("oom"));
          case vantro::base::Failure::Kind::Exception: return std::unexpected(Outer("ex " + std::string(f.what)));
          // Unknown leaves the switch and takes the fallback return below.
          case vantro::base::Failure::Kind::Unknown: break;
        }
        return std::unexpected(Outer("unknown"));
      },
      [&]() -> std::expected<int, Outer> {
        if (which == 1) throw std::bad_alloc();
        if (which == 2) throw std::runtime_error("boom");
        if (which == 3) throw 7;
        return 5;
      });
}

}  // namespace

TEST(Try, PropagatesAndConvertsErrors) {
  EXPECT_EQ(twice(10).value(), 20);
  EXPECT_EQ(twice(-3).error().text, "inner -3");
  EXPECT_EQ(twice(3).error().text, "inner -2") << "second call's error";
}

TEST(Try, ContextWrapsOnlyTheFailure) {
  struct Case {
    int v;
    std::expected<int, std::string> result;
    int context_calls;
  } cases[] = {
      {10, 11, 0},
      {-3, std::unexpected("first: code -3"), 1},
      {3, std::unexpected("second: code -2"), 0},
  };
  for (const auto& c : cases) {
    context_calls = 0;
    auto r = with_context(c.v);
    ASSERT_EQ(r.has_value(), c.result.has_value()) << c.v;
    if (r) {
      EXPECT_EQ(*r, *c.result);
    } else {
      EXPECT_EQ(r.error().text, c.result.error()) << c.v;
    }
    // Resetting the counter per case proves the context runs only on the failing path.
    EXPECT_EQ(context_calls, c.context_calls) << "context runs only on failure, v=" << c.v;
  }
}

TEST(Guard, MapsEveryEscapeOntoTheBoundaryResult) {
  struct Case {
    int which;
    const char* text;
  };
  for (const Case& c : {Case{1, "oom"}, Case{2, "ex boom"}, Case{3, "unknown"}}) {
    auto r = from_guard(c.which);
    ASSERT_FALSE(r.has_value()) << c.which;
    EXPECT_EQ(r.error().text, c.text);
  }
  EXPECT_EQ(from_guard(0).value(), 5);
}
