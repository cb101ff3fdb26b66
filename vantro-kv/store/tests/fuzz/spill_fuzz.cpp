// KV spill-file reader: the input is the whole file. A file that reads back must be well formed
// and must write out to the same bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "vantro/kv/spill.hpp"

namespace {

// Files live in memory where it can (the writer syncs every file) and go at exit.
const std::filesystem::path& work_dir() {
  static const auto* dir = [] {
    std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    tmpl += "/vantro-spill-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    return new std::filesystem::path(tmpl);
  }();
  static const bool cleanup = [] {
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*dir, ec);
    });
    return true;
  }();
  (void)cleanup;
  return *dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = work_dir() / "in.kv";
  const auto out = work_dir() / "out.kv";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto r = vantro::kv::read_spill_file(in);
  if (!r) return 0;
  if (!r->well_formed()) std::abort();
  if (!vantro::kv::write_spill_file(out, *r)) std::abort();
  std::ifstream back(out, std::ios::binary);
  const std::string written((std::istreambuf_iterator<char>(back)), {});
  if (written.size() != size || written.compare(0, size, reinterpret_cast<const char*>(data), size) != 0) std::abort();
  return 0;
}
