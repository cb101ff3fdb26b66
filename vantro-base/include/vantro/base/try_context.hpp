// Early returns that wrap the callee's error with the caller's context:
//
//   VANTRO_TRY_CONTEXT(expr, context);               // returns context(error)
//   VANTRO_TRY_ASSIGN_CONTEXT(lhs, expr, context);   // likewise, else moves the value into lhs
//
// `context` is any callable taking the callee's error by value or reference and returning the
// caller's (`LoaderError::shape_inference`, `std::bind_front(&E::wrap, name)`, a lambda); it is
// evaluated only when expr failed. The plain forms are in try.hpp.
#pragma once

#include "vantro/base/try.hpp"

#define VANTRO_TRY_CONTEXT(expr, ...)                                                               \
  do {                                                                                              \
    auto&& vantro_try_status = (expr);                                                              \
    if (!vantro_try_status) return std::unexpected((__VA_ARGS__)(std::move(vantro_try_status).error())); \
  } while (0)

#define VANTRO_TRY_ASSIGN_CONTEXT(lhs, expr, ...) \
  VANTRO_TRY_ASSIGN_CONTEXT_IMPL(VANTRO_TRY_CAT(vantro_try_, __LINE__), lhs, expr, __VA_ARGS__)
#define VANTRO_TRY_ASSIGN_CONTEXT_IMPL(tmp, lhs, expr, ...)                 \
  auto tmp = (expr);                                                        \
  if (!tmp) return std::unexpected((__VA_ARGS__)(std::move(tmp).error())); \
  lhs = std::move(*tmp)
