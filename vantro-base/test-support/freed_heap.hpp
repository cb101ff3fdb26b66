// Heap blocks freed on the calling thread, and how many of their pages stay resident: the heap keeps
// what a thread frees in that thread's arena until base::release_free_heap hands it back.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vantro::test {

class FreedHeapBlocks {
 public:
  static constexpr std::size_t kBlock = 64 << 10;  // below the size the heap maps on its own

  // Allocates and writes `count` blocks, then a guard block after them (so that freeing them does
  // not shrink the heap's top), and frees the blocks; the guard lives as long as this object.
  explicit FreedHeapBlocks(std::size_t count) {
    blocks_.reserve(count);  // nothing but the blocks and the guard is allocated between them
    for (std::size_t i = 0; i < count; ++i) blocks_.push_back(touched());
    guard_ = touched();
    for (void* block : blocks_) std::free(block);
  }
  FreedHeapBlocks(const FreedHeapBlocks&) = delete;
  FreedHeapBlocks& operator=(const FreedHeapBlocks&) = delete;
  ~FreedHeapBlocks() { std::free(guard_); }

  // Resident pages inside the freed blocks of the middle half (by address; the allocator may keep
  // the pages at either end of a freed run), clear of the heap's own headers at their starts.
  std::size_t resident_pages() const {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    auto sorted = blocks_;
    std::sort(sorted.begin(), sorted.end());
    std::size_t resident = 0;
    for (std::size_t i = sorted.size() / 4; i < 3 * sorted.size() / 4; ++i) {
      void* block = sorted[i];
      const auto begin = (reinterpret_cast<std::uintptr_t>(block) + page) / page * page;
      const auto end = (reinterpret_cast<std::uintptr_t>(block) + kBlock) / page * page;
      std::vector<unsigned char> flags((end - begin) / page);
      if (::mincore(reinterpret_cast<void*>(begin), end - begin, flags.data()) != 0) continue;  // unmapped
      resident += static_cast<std::size_t>(std::count_if(flags.begin(), flags.end(), [](unsigned char f) { return f & 1; }));
    }
    return resident;
  }

 private:
  static void* touched() {
    void* block = std::malloc(kBlock);
    std::memset(block, 0x5a, kBlock);
    asm volatile("" : : "r"(block) : "memory");
    return block;
  }

  std::vector<void*> blocks_;
  void* guard_ = nullptr;
};

}  // namespace vantro::test
