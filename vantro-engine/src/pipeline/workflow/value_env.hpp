// The named tensors of one workflow pass.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "vantro/ort/tensor.hpp"

namespace vantro::engine::workflow {

using WorkflowValue = ort::OrtTensor;

// Marked transparent so that, together with std::equal_to<> in Map, find accepts a
// std::string_view directly and builds no std::string per lookup.
struct ValueNameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Value name -> value. Inserting under an existing name replaces (and releases) the old value.
class ValueEnv {
 public:
  using Map = std::unordered_map<std::string, WorkflowValue, ValueNameHash, std::equal_to<>>;

  // The pointer stays valid until that name is erased, taken or the env is destroyed;
  // unordered_map rehashing does not move elements, though insert under the same name changes the
  // value it points at.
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
      // Move-assigns in place, so the stored key is kept and the old tensor is released by the
      // assignment itself.
      it->second = std::move(value);
    } else {
      values_.emplace(std::string(name), std::move(value));
    }
  }
  // Takes the named value out; absent when there is none.
  std::optional<WorkflowValue> take(std::string_view name) {
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    // Moved out before erase, because erase destroys the stored element.
    std::optional<WorkflowValue> out(std::move(it->second));
    values_.erase(it);
    return out;
  }
  bool erase(std::string_view name) {
    auto it = values_.find(name);
    if (it == values_.end()) return false;
    values_.erase(it);
    return true;
  }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  Map& map() { return values_; }
  const Map& map() const { return values_; }

 private:
  Map values_;
};

}  // namespace vantro::engine::workflow
