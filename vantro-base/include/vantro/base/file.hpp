// File reads: whole files, and regular files read at offsets or mapped whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "vantro/base/mapping.hpp"

namespace vantro::base {

// The file's bytes; the open failure's errno, or EIO on a read failure.
std::expected<std::string, std::error_code> read_file_bytes(const std::filesystem::path& path);

// What a path that exists but is not a regular file is, for messages ("a directory", "a FIFO (named
// pipe)", ...); none for a regular file, a missing path or one whose status cannot be read. Links
// are followed.
std::optional<std::string_view> non_regular_file_kind(const std::filesystem::path& path);

// The error of a read that found a file shorter than when it was opened: another process truncated
// or rewrote it meanwhile.
std::error_code file_shrank_while_read();

// A regular file read with pread at given offsets: a file that is truncated or rewritten while it
// is read gives short reads or other bytes, never a fault. Opening never blocks: a FIFO, device or
// directory is refused.
class ReadOnlyFile {
 public:
  struct OpenError {
    std::error_code code;              // the system's reason; none when the path is not a regular file
    std::string_view kind;             // what the path is when it is not a regular file
    std::string text() const;          // the reason, or "it is {kind}, not a regular file"
  };
  static std::expected<ReadOnlyFile, OpenError> open(const std::filesystem::path& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // The file's size when it was opened.
  std::uint64_t size() const { return size_; }
  // Reads into `out` from `offset` until it is full or the file ends; the count read, or the
  // system's error.
  std::expected<std::size_t, std::error_code> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // A read-only shared mapping of the whole file as long as it was when opened (an empty region
  // for an empty file); it stays valid after the file is closed. A page past the end of a file
  // truncated meanwhile faults when read: map only files that are replaced by renaming a new file
  // over them, never rewritten in place.
  std::expected<MappedRegion, std::error_code> map() const;

 private:
  ReadOnlyFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace vantro::base
