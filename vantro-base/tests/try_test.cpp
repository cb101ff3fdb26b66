#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <stdexcept>
#include <string>

#include "vantro/base/try.hpp"

namespace {

struct Inner {
  int code;
};
// A wrapping error converts from the callee's on return.
struct Outer {
  std::string text;
  Outer(std::string t) : text(std::move(t)) {}
  Outer(Inner i) : text("inner " + std::to_string(i.code)) {}
};

std::expected<std::unique_ptr<int>, Inner> make(int v) {
  if (v < 0) return std::unexpected(Inner{v});
  return std::make_unique<int>(v);
}

std::expected<int, Outer> twice(int v) {
  VANTRO_TRY_ASSIGN(auto p, make(v));  // move-only value
  VANTRO_TRY(make(v - 5));
  return *p * 2;
}

std::expected<int, Outer> from_guard(int which) {
  return vantro::base::guard(
      [](const vantro::base::Failure& f) {
        switch (f.kind) {
          case vantro::base::Failure::Kind::OutOfMemory: return std::unexpected(Outer("oom"));
          case vantro::base::Failure::Kind::Exception: return std::unexpected(Outer("ex " + std::string(f.what)));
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
