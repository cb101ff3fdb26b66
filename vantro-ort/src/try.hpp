// Early-return helpers for std::expected results inside the binding.
#pragma once

#include <expected>
#include <utility>

#define VANTRO_ORT_CAT2(a, b) a##b
#define VANTRO_ORT_CAT(a, b) VANTRO_ORT_CAT2(a, b)

// Evaluates `expr` (an expected); returns its error, else assigns its value to `lhs`.
#define ORT_TRY_ASSIGN(lhs, expr) ORT_TRY_ASSIGN_IMPL(VANTRO_ORT_CAT(ort_try_, __LINE__), lhs, expr)
#define ORT_TRY_ASSIGN_IMPL(tmp, lhs, expr)                        \
  auto tmp = (expr);                                               \
  if (!tmp) return std::unexpected(std::move(tmp.error()));        \
  lhs = std::move(*tmp)

// Evaluates `expr` (an expected, value ignored); returns its error.
#define ORT_TRY(expr)                                                   \
  do {                                                                  \
    auto ort_try_status = (expr);                                       \
    if (!ort_try_status) return std::unexpected(std::move(ort_try_status.error())); \
  } while (0)
