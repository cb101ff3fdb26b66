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

#include <exception>
#include <new>

#include "vantro/ort/error.hpp"

namespace vantro::ort {

// Runs `body` and turns an escaping exception (allocation failure included) into an error value,
// so that none crosses the binding's interface.
template <typename F>
auto catch_failures(F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return std::unexpected(OrtError::invalid_argument("out of memory"));
  } catch (const std::exception& e) {
    return std::unexpected(OrtError::invalid_argument(e.what()));
  } catch (...) {
    return std::unexpected(OrtError::invalid_argument("unexpected failure"));
  }
}

}  // namespace vantro::ort
