// The structural form of the catalogue errors: "Name", "Name(value)" or "Name { field: value }",
// texts quoted, numbers in decimal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vantro/base/display.hpp"

namespace vantro::engine::errors {

class DebugForm {
 public:
  explicit DebugForm(std::string_view name) : out_(name) {}
  DebugForm& text(std::string_view field, std::string_view value) { return raw(field, display::quoted(value)); }
  DebugForm& number(std::string_view field, std::uint64_t value) { return raw(field, std::to_string(value)); }
  DebugForm& signed_number(std::string_view field, std::int64_t value) { return raw(field, std::to_string(value)); }
  DebugForm& raw(std::string_view field, std::string_view value) {
    // The first field opens the brace and later fields are separated by commas:
    // number("running",3) then number("max_batch_size",4) on "BatchFull" finishes as "BatchFull {
    // running: 3, max_batch_size: 4 }".
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_ += fmt::format("{}: {}", field, value);
    return *this;
  }
  // With no fields added, the bare name is returned without braces.
  std::string finish() const { return first_ ? out_ : out_ + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

// "Name(value)".
inline std::string debug_tuple(std::string_view name, std::string_view value) { return fmt::format("{}({})", name, value); }

}  // namespace vantro::engine::errors
