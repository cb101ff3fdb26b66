/*
 * Owns memory mappings and hands freed memory back to the system. MappedRegion unmaps its range on
 * destruction, or when another region is moved into it. AnonymousMapping builds one from private
 * zero-filled pages rounded up to whole pages, and discard drops the contents of those pages while
 * keeping the address range. release_free_heap asks the allocator to return its free memory.
 */
#include "vantro/base/mapping.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

namespace vantro::base {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::size_t page_bytes() {
  static const auto bytes = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return bytes;
}

}  // namespace

MappedRegion::MappedRegion(MappedRegion&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedRegion& MappedRegion::operator=(MappedRegion&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedRegion::~MappedRegion() {
  if (data_) ::munmap(data_, size_);
}

std::expected<AnonymousMapping, std::error_code> AnonymousMapping::map(std::size_t bytes) {
  AnonymousMapping mapping;
  if (bytes == 0) return mapping;
  const auto page = page_bytes();
  // Guards the round-up below against wrapping past the largest size_t.
  if (bytes > std::numeric_limits<std::size_t>::max() - page) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  // Example: with 4096-byte pages, 5000 bytes round up to 8192.
  const auto length = (bytes + page - 1) / page * page;
  void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) return std::unexpected(last_error());
  mapping.region_ = MappedRegion(at, length);
  return mapping;
}

bool AnonymousMapping::discard() {
  // With MADV_DONTNEED on a private anonymous mapping, later reads see zero-filled pages; an empty
  // mapping counts as success.
  return !region_.data() || ::madvise(region_.data(), region_.size(), MADV_DONTNEED) == 0;
}

void release_free_heap() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();  // the sanitizer's allocator serves the heap in these builds
#endif
  ::malloc_trim(0);
}

}  // namespace vantro::base
