// The named tensors of one workflow pass.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vantro/ort/tensor.hpp"

namespace vantro::engine::workflow {

using WorkflowValue = ort::OrtTensor;

struct ValueNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Value name -> value. Inserting under an existing name replaces (and releases) the old value.
// Every insert gives the name a new generation, unique in the process, so a consumer can tell a
// replaced value from the one it saw even when the new value reuses the old one's memory.
class ValueEnv {
 public:
  using Map = std::unordered_map<std::string, WorkflowValue, ValueNameHash, std::equal_to<>>;

  const WorkflowValue* get(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
  }
  WorkflowValue* get(std::string_view name) {
    auto it = values_.find(name);
    return it == values_.end() ? nullptr : &it->second;
  }
  bool contains(std::string_view name) const { return values_.find(name) != values_.end(); }
  void insert(std::string_view name, WorkflowValue value) {
    if (auto it = values_.find(name); it != values_.end()) {
      it->second = std::move(value);
    } else {
      values_.emplace(std::string(name), std::move(value));
    }
    const std::uint64_t next = next_generation().fetch_add(1, std::memory_order_relaxed);
    if (auto it = generations_.find(name); it != generations_.end()) {
      it->second = next;
    } else {
      generations_.emplace(std::string(name), next);
    }
  }
  // Gives the named value a new generation after its memory was written in place.
  void renew(std::string_view name) {
    const std::uint64_t next = next_generation().fetch_add(1, std::memory_order_relaxed);
    if (auto it = generations_.find(name); it != generations_.end()) {
      it->second = next;
    } else {
      generations_.emplace(std::string(name), next);
    }
  }
  // The generation of the named value; 0 when it has none (absent, or placed through `map()`).
  std::uint64_t generation(std::string_view name) const {
    auto it = generations_.find(name);
    return it == generations_.end() ? 0 : it->second;
  }
  // Takes the named value out; absent when there is none.
  std::optional<WorkflowValue> take(std::string_view name) {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    std::optional<WorkflowValue> out(std::move(it->second));
    values_.erase(it);
    forget_generation(name);
    return out;
  }
  bool erase(std::string_view name) {
    auto it = values_.find(name);
    if (it == values_.end()) return false;
    values_.erase(it);
    forget_generation(name);
    return true;
  }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  // Values changed through the mutable map lose their generation.
  Map& map() {
    generations_.clear();
    return values_;
  }
  const Map& map() const { return values_; }

 private:
  using Generations = std::unordered_map<std::string, std::uint64_t, ValueNameHash, std::equal_to<>>;
  static std::atomic<std::uint64_t>& next_generation() {
    static std::atomic<std::uint64_t> next{1};
    return next;
  }
  void forget_generation(std::string_view name) {
    if (auto it = generations_.find(name); it != generations_.end()) generations_.erase(it);
  }

  Map values_;
  Generations generations_;
};

}  // namespace vantro::engine::workflow
