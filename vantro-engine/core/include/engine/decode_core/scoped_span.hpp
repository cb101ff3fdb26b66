// A profile span that finishes when its scope ends, on every path.
#pragma once

#include <string>
#include <utility>

#include "vantro/base/profile.hpp"

namespace vantro::engine::core {

class ScopedSpan {
 public:
  explicit ScopedSpan(const char* name) : span_(base::ProfileSpan::start(name)) {}
  ~ScopedSpan() { std::move(span_).finish(); }
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;
  void add_attribute(std::string key, std::string value) { span_.add_attribute(std::move(key), std::move(value)); }
  bool traced() const { return span_.traced(); }

 private:
  base::ProfileSpan span_;
};

}  // namespace vantro::engine::core
