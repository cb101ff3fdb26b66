// The value of a result that a test cannot go on without. An error is thrown as its own text, so
// the test fails with it (GoogleTest reports the exception) instead of reading an absent value;
// usable in helpers that return values, where ASSERT_* cannot stand.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vantro::test {

template <class E>
std::string error_text(const E& e) {
  if constexpr (requires { e.to_string(); }) {
    return std::string(e.to_string());
  } else if constexpr (requires { e.display(); }) {
    return std::string(e.display());
  } else if constexpr (requires { e.text(); }) {
    return std::string(e.text());
  } else if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else if constexpr (std::is_convertible_v<const E&, std::string_view>) {
    return std::string(std::string_view(e));
  } else {
    return "an error without text";
  }
}

template <class T, class E>
T must(std::expected<T, E> r, std::string_view what = {}) {
  if (!r) {
    std::string text = what.empty() ? std::string() : std::string(what) + ": ";
    throw std::runtime_error(text + test::error_text(r.error()));
  }
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace vantro::test
