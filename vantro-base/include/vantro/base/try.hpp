// Error propagation for std::expected results and the one exception guard of the house.
//
//   VANTRO_TRY(expr);              // returns expr's error, value ignored
//   VANTRO_TRY_ASSIGN(lhs, expr);  // returns expr's error, else moves its value into lhs
//                                  // (lhs may be a declaration: `auto x`, `const T& y`)
//
// Errors convert on return when the enclosing function's error type is constructible from the
// callee's (a wrapping error with a converting constructor). `guard` keeps exceptions inside a
// boundary: the caller passes how a failure maps onto the boundary's result.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <expected>
#include <new>
#include <string_view>
#include <utility>

#define VANTRO_TRY_CAT2(a, b) a##b
#define VANTRO_TRY_CAT(a, b) VANTRO_TRY_CAT2(a, b)

#define VANTRO_TRY(expr)                                                             \
  do {                                                                               \
    auto&& vantro_try_status = (expr);                                               \
    if (!vantro_try_status) return std::unexpected(std::move(vantro_try_status).error()); \
  } while (0)

#define VANTRO_TRY_ASSIGN(lhs, expr) VANTRO_TRY_ASSIGN_IMPL(VANTRO_TRY_CAT(vantro_try_, __LINE__), lhs, expr)
#define VANTRO_TRY_ASSIGN_IMPL(tmp, lhs, expr)                        \
  auto tmp = (expr);                                                  \
  if (!tmp) return std::unexpected(std::move(tmp).error());           \
  lhs = std::move(*tmp)

namespace vantro::base {

// What escaped a guarded body.
struct Failure {
  enum class Kind { OutOfMemory, Exception, Unknown };
  Kind kind;
  std::string_view what;  // the exception's text; empty for Unknown
};

// Runs `body`; an escaping exception becomes `on_failure(Failure)`, which returns something the
// body's result type converts from (e.g. `std::unexpected(MyError::out_of_memory())`). Thread
// cancellation unwinding is never swallowed.
template <class OnFailure, class Body>
auto guard(OnFailure&& on_failure, Body&& body) noexcept(false) -> decltype(body()) {
  using R = decltype(body());
  try {
    return std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc& e) {
    return R(on_failure(Failure{Failure::Kind::OutOfMemory, e.what()}));
  } catch (const std::exception& e) {
    return R(on_failure(Failure{Failure::Kind::Exception, e.what()}));
  } catch (...) {
    return R(on_failure(Failure{Failure::Kind::Unknown, {}}));
  }
}

}  // namespace vantro::base
