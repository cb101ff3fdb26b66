// Single-threaded borrow flags for the mutable tables of a pipeline: any number of shared borrows
// (reading) or one exclusive borrow (writing) at a time. A conflicting borrow is an internal error
// value; nothing aborts and nothing allocates unless a borrow is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>
#include <utility>

#include "vantro/engine/error.hpp"

namespace vantro::engine::workflow {

// The internal error of a refused borrow of `table`.
EngineError borrow_conflict(std::string_view table, bool exclusive);

class BorrowFlag {
 public:
  bool try_share() {
    if (state_ < 0 || state_ == std::numeric_limits<std::int32_t>::max()) return false;
    ++state_;
    return true;
  }
  bool try_exclusive() {
    if (state_ != 0) return false;
    state_ = -1;
    return true;
  }
  void release_shared() { --state_; }
  void release_exclusive() { state_ = 0; }
  bool borrowed() const { return state_ != 0; }

 private:
  std::int32_t state_ = 0;  // > 0: shared borrows; -1: exclusive
};

// A borrow of a table: `Exclusive` gives mutable access. Released when it goes out of scope.
template <class T, bool Exclusive>
class Borrow {
 public:
  using Value = std::conditional_t<Exclusive, T, const T>;
  Borrow(Value& value, BorrowFlag& flag) : value_(&value), flag_(&flag) {}
  Borrow(Borrow&& other) noexcept : value_(other.value_), flag_(std::exchange(other.flag_, nullptr)) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (!flag_) return;
    if constexpr (Exclusive) {
      flag_->release_exclusive();
    } else {
      flag_->release_shared();
    }
  }
  Value& operator*() const { return *value_; }
  Value* operator->() const { return value_; }

 private:
  Value* value_;
  BorrowFlag* flag_;
};

template <class T>
using SharedBorrow = Borrow<T, false>;
template <class T>
using ExclusiveBorrow = Borrow<T, true>;

// A table behind its own borrow flag. `name` (static text) names it in the conflict error.
template <class T>
class Borrowed {
 public:
  explicit Borrowed(std::string_view name) : name_(name) {}
  // Moving carries the value only; a borrowed table is never moved.
  Borrowed(Borrowed&& other) noexcept : value_(std::move(other.value_)), name_(other.name_) {}
  Borrowed& operator=(Borrowed&&) = delete;

  std::expected<SharedBorrow<T>, EngineError> read() const {
    if (!flag_.try_share()) return std::unexpected(borrow_conflict(name_, false));
    return SharedBorrow<T>(value_, flag_);
  }
  std::expected<ExclusiveBorrow<T>, EngineError> write() {
    if (!flag_.try_exclusive()) return std::unexpected(borrow_conflict(name_, true));
    return ExclusiveBorrow<T>(value_, flag_);
  }
  bool borrowed() const { return flag_.borrowed(); }

 private:
  T value_{};
  mutable BorrowFlag flag_;
  std::string_view name_;
};

}  // namespace vantro::engine::workflow
