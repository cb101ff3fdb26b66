// The interning table: every distinct value gets a small stable id, 1 for the first; 0 is never
// issued, so records use it for "none".
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "quadrel/param.hpp"
#include "vantro/base/hash.hpp"

namespace quadrel {

struct ParamExprHash {
  std::size_t operator()(const ParamExpr& e) const {
    const std::uint64_t kind_ref = std::uint64_t(e.kind) << 16 | std::uint64_t(e.ref.start) << 8 | e.ref.end;
    return vantro::base::Hasher().add(e.value).add(kind_ref).finish();
  }
};
struct ParamCondHash {
  std::size_t operator()(const ParamCond& c) const { return c.hash(); }
};
struct IdListHash {
  std::size_t operator()(const std::vector<std::uint32_t>& v) const { return vantro::base::hash_words(v); }
};

template <class T, class Hash = std::hash<T>>
class HashCons {
 public:
  std::uint32_t insert(T value) {
    if (auto it = ids_.find(value); it != ids_.end()) return it->second;
    const auto id = static_cast<std::uint32_t>(items_.size() + 1);
    ids_.emplace(value, id);
    items_.push_back(std::move(value));
    return id;
  }
  // `id` must have been issued by this table.
  const T& get(std::uint32_t id) const { return items_[id - 1]; }
  std::size_t size() const { return items_.size(); }

 private:
  std::vector<T> items_;
  std::unordered_map<T, std::uint32_t, Hash> ids_;
};

}  // namespace quadrel
