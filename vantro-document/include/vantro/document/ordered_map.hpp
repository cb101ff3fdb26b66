// An insertion-ordered string-keyed map for records: entries keep document order, and a key that
// repeats takes the later value at the earlier place. Read from a mapping (an empty YAML value is
// an empty one); `RecordDesc::keep_unknown` also fills one with the record's unknown keys.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vantro/base/try.hpp"
#include "vantro/document/record.hpp"

namespace vantro::document {

template <class T>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, T>;

  // Replaces the value of an existing key in place, else appends.
  void insert_or_assign(std::string key, T value) {
    if (T* old = find(key)) {
      *old = std::move(value);
      return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  T* find(std::string_view key) {
    for (auto& [k, v] : entries_)
      if (k == key) return &v;
    return nullptr;
  }
  const T* find(std::string_view key) const { return const_cast<OrderedMap*>(this)->find(key); }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const value_type& operator[](std::size_t i) const { return entries_[i]; }

  friend bool operator==(const OrderedMap&, const OrderedMap&) = default;

 private:
  std::vector<value_type> entries_;
};

template <class T>
struct Reader<OrderedMap<T>> {
  static std::expected<OrderedMap<T>, ReadError> read(Ctx& c, const FieldOptions& o) {
    OrderedMap<T> out;
    VANTRO_TRY(read_string_map(c, [&](std::string&& key) -> std::expected<void, ReadError> {
      VANTRO_TRY_ASSIGN(T v, Reader<T>::read(c, o));
      out.insert_or_assign(std::move(key), std::move(v));
      return {};
    }));
    return out;
  }
};

// Unknown keys of a record kept in an ordered map (values buffered, strings owned).
template <class R>
RecordDesc<R>& keep_unknown_in(RecordDesc<R>& desc, OrderedMap<Value> R::*member) {
  return desc.keep_unknown_with([member](Ctx& c, R& r, std::string&& key) -> std::expected<void, ReadError> {
    VANTRO_TRY_ASSIGN(Value v, c.src.buffer());
    v.own_strings();
    (r.*member).insert_or_assign(std::move(key), std::move(v));
    return {};
  });
}

}  // namespace vantro::document
