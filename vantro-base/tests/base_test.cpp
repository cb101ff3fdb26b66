/*
 * Tests for the base library's helpers: the display and debug forms of floats and strings,
 * diagnostics routed to a scoped subscriber, saturating arithmetic, hashing, anonymous page
 * mappings, returning freed heap to the system, and read-only files with their mappings. Each test
 * feeds a table or a few chosen inputs to one helper and compares against expected text or
 * numbers. The file tests build a fresh directory under the test temp dir and remove it at the
 * start and again at the end. The heap test has FreedHeapBlocks leave freed, written pages in
 * another thread's arena, then counts how many stay resident before and after the release.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <thread>

#include "freed_heap.hpp"
#include "vantro/base/diagnostics.hpp"
#include "vantro/base/display.hpp"
#include "vantro/base/file.hpp"
#include "vantro/base/hash.hpp"
#include "vantro/base/mapping.hpp"
#include "vantro/base/saturating.hpp"

using namespace vantro;

// Display gives plain decimals with no exponent; debug keeps a ".0" on whole numbers and, per the
// table, switches to exponent form from 1e16 up and below 0.0001 (1e15 stays positional, 1e-5
// becomes "1e-5").
TEST(Display, FloatForms) {
  struct Case {
    double value;
    const char* display;
    const char* debug;
  };
  const Case cases[] = {
      {1.0, "1", "1.0"},
      {0.1, "0.1", "0.1"},
      {-0.0, "-0", "-0.0"},
      {0.0, "0", "0.0"},
      {1e20, "100000000000000000000", "1e20"},
      {1e16, "10000000000000000", "1e16"},
      {1e15, "1000000000000000", "1000000000000000.0"},
      {1e-5, "0.00001", "1e-5"},
      {0.0001, "0.0001", "0.0001"},
      {1.5e-7, "0.00000015", "1.5e-7"},
      {123.456, "123.456", "123.456"},
      {std::numeric_limits<double>::infinity(), "inf", "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
  };
  for (const auto& c : cases) {
    // Each check streams the other form, so a failure shows which row it came from.
    EXPECT_EQ(display::float_display(c.value), c.display) << c.debug;
    EXPECT_EQ(display::float_debug(c.value), c.debug) << c.display;
  }
  // f32 uses its own shortest digits, not those of the widened double.
  EXPECT_EQ(display::float_display(0.1f), "0.1");
  EXPECT_EQ(display::float_debug(0.7f), "0.7");
  // 3e38f lies near f32's largest finite value; like a large double, it takes the exponent form in
  // debug output.
  EXPECT_EQ(display::float_debug(3e38f), "3e38");
}

TEST(Display, QuotedStrings) {
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl\r", "\"tab\\there\\nnl\\r\""},
      {std::string("nul\0x", 5), "\"nul\\0x\""},
      {"\x01", "\"\\u{1}\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xC2\xA0", "\"\\u{a0}\""},
      {"e\xCC\x81", "\"e\\u{301}\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
      {"it's", "\"it's\""},
  };
  for (const auto& c : cases) EXPECT_EQ(display::quoted(c.in), c.out);
  // The raw form escapes the quote and the backslash only; control and invalid bytes stay as they are.
  const std::pair<std::string, std::string> raw_cases[] = {
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\tnl\n\""},
      {std::string("\x01\0\xFF", 3), std::string("\"\x01\0\xFF\"", 5)},
  };
  for (const auto& [in, out] : raw_cases) EXPECT_EQ(display::quoted_raw(in), out);
  // For a char it is the single quote that is escaped, while the double quote is left alone.
  EXPECT_EQ(display::quoted_char('\''), "'\\''");
  EXPECT_EQ(display::quoted_char('"'), "'\"'");
  EXPECT_EQ(display::debug_id("TurnTransactionId", 7), "TurnTransactionId(7)");
}

// With no subscriber installed, enabled() is false and events are dropped; the guard installs the
// capture only for its scope.
TEST(Diagnostics, DiscardedWithoutSubscriberAndCapturedWithOne) {
  EXPECT_FALSE(diag::enabled(diag::Level::Error, "t"));
  diag::warn("t", "dropped");
  auto capture = std::make_shared<diag::CapturingSubscriber>();
  {
    diag::ScopedSubscriber guard(capture);
    diag::warn("vantro_engine::x", "kept", {{"k", "v"}});
    // An event from another thread reaches the same subscriber, so the capture is not limited to
    // the installing thread.
    std::thread([] { diag::info("other", "from thread"); }).join();
  }
  // The guard's scope has ended, so this warning is not captured; with the one before the guard
  // also dropped, exactly two events remain.
  diag::warn("t", "after guard");
  auto events = capture->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "kept");
  EXPECT_EQ(events[0].target, "vantro_engine::x");
  // field returns a pointer, null when the key is absent, so check it before dereferencing.
  ASSERT_NE(events[0].field("k"), nullptr);
  EXPECT_EQ(*events[0].field("k"), "v");
  EXPECT_EQ(events[1].level, diag::Level::Info);
  // Only the second event's message contains "thread".
  EXPECT_EQ(capture->matching("thread").size(), 1u);
}

TEST(Saturating, StopsAtTheLargestValueOrZero) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t a, b, sum, product, difference;
  };
  // k32 squared is 2^64, one past the largest value, so the product saturates while the sum 2^33
  // still fits.
  constexpr std::uint64_t k32 = std::uint64_t{1} << 32;
  // kMax / 2 + 1 is 2^63, the smallest value whose doubling overflows; (3, 2) and (2, 3) show that
  // subtraction is clamped at zero only when a < b.
  for (const auto& c : {Case{2, 3, 5, 6, 0}, Case{3, 2, 5, 6, 1}, Case{0, kMax, kMax, 0, 0},
                        Case{kMax, 1, kMax, kMax, kMax - 1}, Case{kMax, kMax, kMax, kMax, 0},
                        Case{kMax / 2 + 1, kMax / 2 + 1, kMax, kMax, 0}, Case{k32, k32, k32 << 1, kMax, 0}}) {
    EXPECT_EQ(base::saturating_add(c.a, c.b), c.sum) << c.a << " + " << c.b;
    EXPECT_EQ(base::saturating_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
    EXPECT_EQ(base::saturating_sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
  }
}

TEST(Hash, InputsThatDifferHashApart) {
  using namespace std::string_literals;
  // Length, the zero bytes of a partial last word, and every byte position count.
  const std::pair<std::string, std::string> texts[] = {
      {"", "\0"s}, {"abcdefgh", "abcdefgh\0"s}, {"abcdefghi", "abcdefghj"}, {"abcdefgh", "abcdefgi"}, {"ab", "ba"}};
  for (const auto& [a, b] : texts) EXPECT_NE(base::hash_bytes(a), base::hash_bytes(b)) << a << " / " << b;
  // Only the viewed bytes are read.
  const std::string buffer = "abcdefghijk";
  EXPECT_EQ(base::hash_bytes(std::string_view(buffer).substr(0, 3)), base::hash_bytes("abc"));

  // Order, an empty list against a single zero, and one zero against two zeros must all hash
  // apart, so the word count enters the hash.
  const std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>> words[] = {
      {{1, 2}, {2, 1}}, {{}, {0}}, {{0}, {0, 0}}};
  for (const auto& [a, b] : words) EXPECT_NE(base::hash_words(a), base::hash_words(b));

  // Field boundaries count: "ab" + "c" is not "a" + "bc".
  EXPECT_NE(base::Hasher().add_bytes("ab").add_bytes("c").finish(),
            base::Hasher().add_bytes("a").add_bytes("bc").finish());
  // Adding the same values in another order gives another hash.
  EXPECT_NE(base::Hasher().add(1).add(2).finish(), base::Hasher().add(2).add(1).finish());
}

TEST(Hash, KeysThatDifferOnlyInHighBitsSpreadOverLowBuckets) {
  // Open-addressed tables index by the low bits.
  std::set<std::uint64_t> mixed, combined;
  // Every key i << 32 has its low 32 bits zero; without mixing, all 256 would land in bucket 0.
  // More than 128 distinct low bytes is required.
  for (std::uint64_t i = 0; i < 256; ++i) {
    mixed.insert(base::hash_mix(i << 32) & 255);
    combined.insert(base::Hasher().add(i << 40).finish() & 255);
  }
  EXPECT_GT(mixed.size(), 128u);
  EXPECT_GT(combined.size(), 128u);
}

TEST(AnonymousMapping, WholePagesThatReadZeroUntilWrittenAndAfterADiscard) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Sizes are rounded up to whole pages: with 4096-byte pages, 1 maps 4096 bytes and page + 1 maps
  // 8192.
  for (const std::size_t bytes : {std::size_t{1}, page, page + 1, 3 * page}) {
    auto mapping = base::AnonymousMapping::map(bytes);
    ASSERT_TRUE(mapping) << bytes;
    EXPECT_EQ(mapping->size(), (bytes + page - 1) / page * page) << bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(mapping->data()) % page, 0u) << bytes;
    const auto all_zero = [&] {
      return std::all_of(mapping->data(), mapping->data() + mapping->size(), [](std::byte b) { return b == std::byte{0}; });
    };
    EXPECT_TRUE(all_zero()) << bytes;
    std::fill(mapping->data(), mapping->data() + mapping->size(), std::byte{0x5a});
    // Moving out of the mapping leaves the source empty, with null data.
    auto moved = std::move(*mapping);
    EXPECT_EQ(mapping->data(), nullptr);
    EXPECT_EQ(moved.data()[moved.size() - 1], std::byte{0x5a});
    // discard must make the written pages read zero again while they stay mapped.
    ASSERT_TRUE(moved.discard());
    *mapping = std::move(moved);
    // all_zero reads through `mapping`, which now holds the pages moved back.
    EXPECT_TRUE(all_zero()) << bytes;
  }
  // A zero-byte request succeeds with no memory: null data, size zero, and a discard that still
  // succeeds.
  auto none = base::AnonymousMapping::map(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->data(), nullptr);
  EXPECT_EQ(none->size(), 0u);
  EXPECT_TRUE(none->discard());
  // A size near the largest size_t is refused with not_enough_memory rather than wrapping when
  // rounded up to pages.
  auto refused = base::AnonymousMapping::map(std::numeric_limits<std::size_t>::max() - 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), std::errc::not_enough_memory);
}

// What a finished thread freed stays resident in its heap arena until the heap is released.
TEST(ReleaseFreeHeap, FreedBlocksOfAnotherThreadLeaveTheProcess) {
#if defined(__SANITIZE_THREAD__)
  // Under the thread sanitizer another allocator serves malloc, so there is no heap arena to
  // inspect.
  GTEST_SKIP() << "the sanitizer's allocator replaces the heap this releases";
#else
  std::unique_ptr<vantro::test::FreedHeapBlocks> freed;
  // The blocks are allocated and freed on a thread that has ended at join, so their pages sit in
  // that thread's arena; the object, holding its guard block, outlives the thread.
  std::thread([&] { freed = std::make_unique<vantro::test::FreedHeapBlocks>(256); }).join();
  // Resident pages must exist before the release, or the zero check below would prove nothing.
  ASSERT_GT(freed->resident_pages(), 0u);
  base::release_free_heap();
  EXPECT_EQ(freed->resident_pages(), 0u);
  // Frees the guard block, from this thread.
  freed.reset();
  // After the release the heap must still hand out a block of the same size and let it be written.
  void* again = std::malloc(vantro::test::FreedHeapBlocks::kBlock);
  ASSERT_NE(again, nullptr);
  std::memset(again, 1, vantro::test::FreedHeapBlocks::kBlock);
  std::free(again);
#endif
}

// A file truncated after it was opened reads short, where a mapping of it would fault; paths that
// are not regular files are refused without blocking (a FIFO with no writer).
TEST(ReadOnlyFile, ReadsAtOffsetsAndRefusesWhatIsNotARegularFile) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "base-read-only-file";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "directory");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Three 4096-byte pages plus 7 bytes, so the last page is partly filled.
  const std::string bytes(3 * 4096 + 7, 'x');
  std::ofstream(dir / "bytes", std::ios::binary) << bytes;
  auto file = base::ReadOnlyFile::open(dir / "bytes");
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->size(), bytes.size());
  std::vector<std::uint8_t> out(10);
  // Asking for 10 bytes at offset 12288 returns only the 7 that remain.
  EXPECT_EQ(file->read_at(4096 * 3, out), std::size_t{7});
  // Truncates the file to 100 bytes while it is open.
  std::filesystem::resize_file(dir / "bytes", 100);
  // The size is the one read at open, 12295, not the new 100.
  EXPECT_EQ(file->size(), bytes.size());
  // Offset 4096 is now past the end, so nothing is read; at 95 only 100 - 95 = 5 bytes remain.
  EXPECT_EQ(file->read_at(4096, out), std::size_t{0});
  EXPECT_EQ(file->read_at(95, out), std::size_t{5});
  // An offset so close to the largest value that adding the buffer length would overflow must read
  // nothing.
  EXPECT_EQ(file->read_at(UINT64_MAX - 2, out), std::size_t{0});

  const struct {
    const char* name;
    std::string text;
    std::optional<std::string_view> kind;
  } refused[] = {
      {"missing", "No such file or directory", std::nullopt},
      {"directory", "it is a directory, not a regular file", "a directory"},
      {"fifo", "it is a FIFO (named pipe), not a regular file", "a FIFO (named pipe)"},
  };
  // A missing path gives the OS error text and no kind; a directory and a FIFO are refused with
  // text naming their kind, which non_regular_file_kind also reports.
  for (const auto& c : refused) {
    auto opened = base::ReadOnlyFile::open(dir / c.name);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().text(), c.text) << c.name;
    EXPECT_EQ(base::non_regular_file_kind(dir / c.name), c.kind) << c.name;
  }
  EXPECT_EQ(base::non_regular_file_kind(dir / "bytes"), std::nullopt);
  std::filesystem::remove_all(dir);
}

// A mapping outlives the file's descriptor, and a file replaced by renaming a new one over it
// leaves the mapped bytes as they were.
TEST(ReadOnlyFile, MapsTheWholeFileBeyondItsDescriptor) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "base-mapped-file";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string bytes("abc\0def", 7);
  std::ofstream(dir / "bytes", std::ios::binary) << bytes;
  std::ofstream(dir / "empty", std::ios::binary).flush();
  const auto text = [](const base::MappedRegion& region) {
    return std::string(static_cast<const char*>(region.data()), region.size());
  };
  // The opened file is destroyed when the lambda returns, so the region is used only after its
  // descriptor is closed.
  auto mapped = [&](const char* name) {
    auto file = base::ReadOnlyFile::open(dir / name);
    EXPECT_TRUE(file) << name;
    auto region = file->map();
    EXPECT_TRUE(region) << name;
    return std::move(*region);
  };
  const auto region = mapped("bytes");
  EXPECT_EQ(text(region), bytes);
  std::ofstream(dir / "new", std::ios::binary) << "other bytes";
  // The rename swaps in a new file under the same name; the region still shows the old file's
  // bytes.
  std::filesystem::rename(dir / "new", dir / "bytes");
  EXPECT_EQ(text(region), bytes);
  const auto empty = mapped("empty");
  // An empty file maps to null data and size zero.
  EXPECT_EQ(empty.data(), nullptr);
  EXPECT_EQ(empty.size(), 0u);
  std::filesystem::remove_all(dir);
}
