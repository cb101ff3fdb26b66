// What every extern "C" function shares: the handle records, argument checks, caller buffers and
// the guard that keeps every exception (out-of-memory included) inside the interface.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "capi/c_tokenizer.hpp"
#include "capi/capi_error.hpp"
#include "capi/stop_controller.hpp"
#include "quadrel/quadrel.h"
#include "vantro/base/try.hpp"
#include "vantro/base/utf8.hpp"

struct QdlTokenizer {
  std::shared_ptr<const quadrel::capi::TokenizerContext> ctx;
};

struct QdlStopController {
  quadrel::capi::StopController ctrl;
  std::string last_text;
};

namespace quadrel::capi {

// A NUL-terminated UTF-8 argument; `name` fills "{} is null" and "Invalid UTF-8 in {}".
inline Result<std::string_view> c_text(const char* p, std::string_view name) {
  if (p == nullptr) return CapiError::fail(CapiError::Kind::Argument, std::string(name) + " is null");
  std::string_view s(p);
  if (!vantro::utf8::is_valid(s)) return CapiError::fail(CapiError::Kind::Argument, "Invalid UTF-8 in " + std::string(name));
  return s;
}

// (pointer, count) arrays: NULL or 0 is the empty array.
template <class T>
std::span<const T> c_array(const T* p, std::size_t n) {
  return p == nullptr || n == 0 ? std::span<const T>() : std::span<const T>(p, n);
}

// An error text into a caller's buffer: at most len - 1 bytes, cut back to a character boundary,
// then a NUL. Nothing is written to a NULL or empty buffer.
inline void write_error(char* buf, std::size_t len, std::string_view text) {
  if (buf == nullptr || len == 0) return;
  std::size_t n = std::min(text.size(), len - 1);
  while (n > 0 && n < text.size() && !vantro::utf8::is_boundary(text, n)) --n;
  if (n > 0) std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

// A text result: copies min(size, capacity - 1) bytes and a NUL; returns size + 1.
inline std::size_t write_text(char* out, std::size_t cap, std::string_view text) {
  if (out != nullptr && cap > 0) {
    const std::size_t n = std::min(text.size(), cap - 1);
    if (n > 0) std::memcpy(out, text.data(), n);
    out[n] = '\0';
  }
  return text.size() + 1;
}

// The text of what escaped a guarded body.
inline std::string failure_text(const vantro::base::Failure& f) {
  switch (f.kind) {
    case vantro::base::Failure::Kind::OutOfMemory: return "out of memory";
    case vantro::base::Failure::Kind::Exception: return "panic: " + std::string(f.what);
    case vantro::base::Failure::Kind::Unknown: break;
  }
  return "panic: non-string panic!()";
}

// `failure_text` into a caller's buffer without allocating, so it still works when memory ran out.
inline void write_failure(char* buf, std::size_t len, const vantro::base::Failure& f) {
  constexpr std::string_view kPanic = "panic: ";
  switch (f.kind) {
    case vantro::base::Failure::Kind::OutOfMemory: return write_error(buf, len, "out of memory");
    case vantro::base::Failure::Kind::Unknown: return write_error(buf, len, "panic: non-string panic!()");
    case vantro::base::Failure::Kind::Exception: break;
  }
  if (buf == nullptr || len <= kPanic.size() + 1) return write_error(buf, len, kPanic);
  std::memcpy(buf, kPanic.data(), kPanic.size());
  write_error(buf + kPanic.size(), len - kPanic.size(), f.what);
}

// The mapping of a constructor that reports into the caller's error buffer: the failure's text,
// and NULL.
template <class T>
auto failure_into(char* buf, std::size_t len) {
  return [buf, len](const vantro::base::Failure& f) -> T* {
    write_failure(buf, len, f);
    return nullptr;
  };
}

// Runs `body`; what escapes it becomes `on_failure(failure)`, and where that throws in turn (memory
// ran out while reporting), `fallback`. Thread cancellation unwinds through.
template <class R, class OnFailure, class Body>
R c_guard(R fallback, OnFailure&& on_failure, Body&& body) {
  return vantro::base::guard(
      [&](const vantro::base::Failure& f) -> R {
        return vantro::base::guard([&](const vantro::base::Failure&) -> R { return fallback; },
                                   [&]() -> R { return on_failure(f); });
      },
      [&]() -> R { return std::forward<Body>(body)(); });
}

// Runs `body`; anything escaping it yields `fallback`: for entries whose result has no room for an
// error (counts, flags), the caller reads the refusal from the fallback.
template <class R, class Body>
R c_guard(R fallback, Body&& body) {
  return vantro::base::guard([&](const vantro::base::Failure&) -> R { return fallback; },
                             [&]() -> R { return std::forward<Body>(body)(); });
}

template <class Body>
void c_guard_void(Body&& body) {
  vantro::base::guard([](const vantro::base::Failure&) {}, std::forward<Body>(body));
}

}  // namespace quadrel::capi
