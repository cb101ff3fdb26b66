// Memory mappings: the owner of a mapped range, anonymous pages for large buffers; giving the heap's
// freed pages back. A file is mapped through base::ReadOnlyFile::map (file.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <system_error>

namespace vantro::base {

// An address range from mmap, unmapped with its owner.
class MappedRegion {
 public:
  MappedRegion() = default;
  MappedRegion(void* data, std::size_t size) : data_(data), size_(size) {}
  MappedRegion(MappedRegion&& other) noexcept;
  MappedRegion& operator=(MappedRegion&& other) noexcept;
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;
  ~MappedRegion();

  void* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Private anonymous pages: zero until written, resident only where written, and given back to the
// system with the mapping (a freed heap block stays with the allocator).
class AnonymousMapping {
 public:
  // At least `bytes`, in whole pages; no memory for 0. ENOMEM when the system refuses.
  static std::expected<AnonymousMapping, std::error_code> map(std::size_t bytes);

  std::byte* data() const { return static_cast<std::byte*>(region_.data()); }
  // The mapped length: the bytes asked for, rounded up to whole pages.
  std::size_t size() const { return region_.size(); }
  // Gives every page back; they read as zero on the next touch. False where the system keeps them
  // (locked memory), which leaves the contents as they were.
  bool discard();

 private:
  MappedRegion region_;
};

// Gives the freed pages of every heap arena back to the system. A thread's arena keeps what its
// thread freed, and other threads do not reuse it: call after a thread's large transient work
// (loading a model). Costs a walk over the free blocks; the heap stays usable as before.
void release_free_heap();

}  // namespace vantro::base
