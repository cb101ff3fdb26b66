// The linked-model cache: keys, publication, verification, races between processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <set>

#include "core_fakes.hpp"
#include "pipeline/islands/linked_model_cache.hpp"

namespace vantro::engine::islands {
namespace {

namespace fs = std::filesystem;
using core::test::ok;

// A fresh directory per test with one source weight file.
class LinkedCache : public ::testing::Test {
 protected:
  // Each test gets a directory named by process id and test name, and remove_all clears whatever
  // an earlier run with that name left behind. The 10-byte source matches the size recorded in the
  // single link.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / fmt::format("vantro-linked-{}-{}", ::getpid(), info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "component");
    source_ = dir_ / "component" / "weights.bin";
    write(source_, "0123456789");
    cache_.root_setting = (dir_ / "cache").string();
    links_ = {LinkedExternalInitializer{"island0_c0_external_0", source_, 10}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Truncates first, so writing shorter content leaves no old tail behind.
  static void write(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path root() const { return dir_ / "cache"; }
  // Names in the cache root, staging directories included.
  std::set<std::string> root_names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(root())) names.insert(e.path().filename().string());
    return names;
  }
  // Tells a half-built staging directory apart from a published entry.
  static bool staging(const std::string& name) { return name.starts_with(".staging-"); }

  fs::path dir_;
  fs::path source_;
  LinkedModelCache cache_;
  std::vector<LinkedExternalInitializer> links_;
};

// Hashing the whole text and hashing it one byte at a time must agree, so the result may not
// depend on how the input is split. The lengths 3, 8 and 17 cover less than one 8-byte word,
// exactly one, and two words plus one byte. Key text is 16 lowercase hex digits, zero padded.
TEST(LinkedModelKey, SipHashAndKeyText) {
  // Reference values: the interpreter's own SipHash-1-3 with a zero key (PYTHONHASHSEED=0).
  const std::vector<std::pair<std::string, std::uint64_t>> vectors = {
      {"abc", 0xc03bc3a0042630f2ULL}, {"abcdefgh", 0x3f7b849c0b8e35eaULL}, {"abcdefghijklmnopq", 0x61c47e6da27eacccULL}};
  for (const auto& [text, expected] : vectors) {
    SipHash13 whole;
    whole.write(text);
    EXPECT_EQ(whole.finish(), expected) << text;
    SipHash13 pieces;  // fed in pieces, the same hash
    for (char c : text) pieces.write(std::string_view(&c, 1));
    EXPECT_EQ(pieces.finish(), expected) << text;
  }
  EXPECT_EQ(linked_model_key_text(0x1f), "000000000000001f");
  EXPECT_EQ(linked_model_key_text(0xfedcba9876543210ULL), "fedcba9876543210");
}

// The key covers the model bytes and, for each link, its file name, recorded size and the source
// file's identity. A differently spelled path to the same file keeps the key, while any other
// change gives a new one.
TEST_F(LinkedCache, KeyFollowsBytesPathsAndSourceIdentity) {
  const auto base = ok(linked_model_cache_key("model", links_));
  // Copies the links, applies one change and keys the copy, so each expectation differs from base
  // in a single field.
  auto with = [&](auto change) {
    auto links = links_;
    change(links);
    return ok(linked_model_cache_key("model", links));
  };
  // Repeated separators and "." components name the same file.
  EXPECT_EQ(with([&](auto& l) { l[0].source_path = fs::path(dir_.string() + "//component/./weights.bin"); }), base);
  EXPECT_NE(with([&](auto& l) { l[0].file_name = "other"; }), base);
  EXPECT_NE(with([&](auto& l) { l[0].size = 11; }), base);
  EXPECT_NE(ok(linked_model_cache_key("model2", links_)), base);
  // An in-place rewrite (new modification time) changes the key.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source_.c_str(), times, 0), 0);
  EXPECT_NE(ok(linked_model_cache_key("model", links_)), base);
  // A missing source fails.
  fs::remove(source_);
  auto missing = linked_model_cache_key("model", links_);
  ASSERT_FALSE(missing);
  // The error must name the missing source path, so the failing link can be found.
  EXPECT_NE(missing.error().to_string().find(source_.string()), std::string::npos);
}

// The entry is a 16-character directory under the root holding model.onnx and a hard link to the
// source: the file is equivalent to the source yet is not a symbolic link.
TEST_F(LinkedCache, PublishesThenReusesTheEntry) {
  const auto path = ok(prepare_linked_model("fused-bytes", links_, cache_));
  const auto entry = path.parent_path();
  EXPECT_EQ(path.filename(), "model.onnx");
  EXPECT_EQ(entry.parent_path(), root());
  EXPECT_EQ(entry.filename().string().size(), 16u);
  EXPECT_EQ(read(path), "fused-bytes");
  const auto link = entry / "island0_c0_external_0";
  EXPECT_TRUE(fs::equivalent(link, source_));
  EXPECT_FALSE(fs::is_symlink(link));
  // Owner-only directories.
  for (const auto& d : {root(), entry}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // The second preparation verifies and returns the same path without staging.
  EXPECT_EQ(ok(prepare_linked_model("fused-bytes", links_, cache_)), path);
  // Reuse must leave no staging directory behind, so the root holds just the one entry.
  EXPECT_EQ(root_names(), (std::set<std::string>{entry.filename().string()}));
  // A rewritten source gives a new entry; the old one stays.
  struct timespec times[2] = {{0, UTIME_OMIT}, {2'000'000, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, source_.c_str(), times, 0), 0);
  const auto second = ok(prepare_linked_model("fused-bytes", links_, cache_));
  EXPECT_NE(second, path);
  EXPECT_EQ(root_names().size(), 2u);
  EXPECT_EQ(read(path), "fused-bytes");
}

// Each case publishes a fresh entry, spoils one file in it, and expects the next preparation to
// refuse the entry with the exact message instead of reusing it.
TEST_F(LinkedCache, RefusesBadEntries) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& entry)> spoil;
    std::function<std::string(const fs::path& entry)> message;
  };
  const std::vector<Case> cases = {
      {"other model bytes", [](const fs::path& e) { write(e / "model.onnx", "something else"); },
       [](const fs::path& e) { return fmt::format("linked model cache collision at {}", (e / "model.onnx").string()); }},
      {"shorter model bytes", [](const fs::path& e) { write(e / "model.onnx", "fused"); },
       [](const fs::path& e) { return fmt::format("linked model cache collision at {}", (e / "model.onnx").string()); }},
      {"linked file of another size",
       [](const fs::path& e) {
         // The link is removed before writing: it is a hard link, so writing through it would
         // truncate the source file itself.
         fs::remove(e / "island0_c0_external_0");
         write(e / "island0_c0_external_0", "0123");
       },
       [this](const fs::path&) { return fmt::format("linked external initializer '{}' changed size", source_.string()); }},
      {"a copy instead of a link",
       [](const fs::path& e) {
         // The copy has the same bytes and size as the source, so the refusal must come from
         // comparing file identity, not contents.
         fs::remove(e / "island0_c0_external_0");
         write(e / "island0_c0_external_0", "0123456789");
       },
       [this](const fs::path&) {
         return fmt::format("linked external initializer '{}' is not linked to its source file", source_.string());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears earlier cases, so each spoil acts on an entry published in this iteration.
    fs::remove_all(root());
    const auto entry = ok(prepare_linked_model("fused-bytes", links_, cache_)).parent_path();
    c.spoil(entry);
    auto refused = prepare_linked_model("fused-bytes", links_, cache_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.message(entry));
  }
}

// A size recorded at fusion that the file no longer has is refused when the entry is used again.
TEST_F(LinkedCache, RecordedSizeMustMatch) {
  // The recorded size 4 disagrees with the 10-byte source. The first call still publishes, and the
  // mismatch only surfaces when the existing entry is verified.
  links_[0].size = 4;
  ok(prepare_linked_model("fused-bytes", links_, cache_));
  auto refused = prepare_linked_model("fused-bytes", links_, cache_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), fmt::format("linked external initializer '{}' changed size", source_.string()));
}

TEST_F(LinkedCache, CrossFilesystemFallsBackToSymlink) {
  // The injected hard-link hook fails with EXDEV, the error for links across file systems. The
  // entry must then link the source symbolically, with the source path as target, and still pass
  // verification on reuse.
  cache_.links.hard_link = [](const fs::path&, const fs::path&) { return std::error_code(EXDEV, std::generic_category()); };
  const auto path = ok(prepare_linked_model("fused-bytes", links_, cache_));
  const auto link = path.parent_path() / "island0_c0_external_0";
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), source_);
  EXPECT_EQ(ok(prepare_linked_model("fused-bytes", links_, cache_)), path);

  // When the symbolic link fails too, nothing is left behind.
  fs::remove_all(root());
  // With both link kinds failing, the error must carry the system message for EACCES and nothing
  // may remain. The root itself must still exist, or root_names would throw.
  cache_.links.symbolic_link = [](const fs::path&, const fs::path&) { return std::error_code(EACCES, std::generic_category()); };
  auto refused = prepare_linked_model("fused-bytes", links_, cache_);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find(std::error_code(EACCES, std::generic_category()).message()), std::string::npos);
  EXPECT_TRUE(root_names().empty());
}

TEST_F(LinkedCache, FileNamesStayInsideTheEntry) {
  // Each name would leave the entry, name the entry or its parent, or be empty. All are refused
  // before any directory is made, so neither the cache root nor a file beside the test directory
  // exists afterwards.
  for (const char* name : {"../escape", "/abs", "a/b", "..", ".", ""}) {
    SCOPED_TRACE(name);
    links_[0].file_name = name;
    auto refused = prepare_linked_model("fused-bytes", links_, cache_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              fmt::format("linked external initializer file name '{}' is not a plain file name", name));
  }
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

TEST_F(LinkedCache, RemovesStagingOfDeadProcessesOnly) {
  fs::create_directories(root());
  // A forked child that exits at once and is reaped gives a process id known to be dead at this
  // point.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  // Staging names carry the owner's process id. The dead child's directory is removed on the next
  // preparation, with its contents, while those of this process and its live parent stay.
  const auto dead_staging = fmt::format(".staging-{}-1-0", dead);
  const auto own_staging = fmt::format(".staging-{}-1-0", ::getpid());
  const auto parent_staging = fmt::format(".staging-{}-1-0", ::getppid());
  for (const auto& name : {dead_staging, own_staging, parent_staging}) {
    fs::create_directories(root() / name / "sub");
  }
  const auto entry = ok(prepare_linked_model("fused-bytes", links_, cache_)).parent_path().filename().string();
  EXPECT_EQ(root_names(), (std::set<std::string>{entry, own_staging, parent_staging}));
}

TEST_F(LinkedCache, RacingProcessesPublishOneEntry) {
  constexpr int kWriters = 8;
  int gate[2];
  // Children block reading this pipe until the parent closes the write end, so all eight call
  // prepare_linked_model at nearly the same moment.
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kWriters; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must close its inherited write end, or its read would never see end of file and it
    // would hang.
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      (void)::read(gate[0], &byte, 1);  // released together when the parent closes the pipe
      // The child ends with _exit so it neither continues the fork loop nor runs the fixture's
      // TearDown. Its exit status carries the result back to the parent.
      auto path = prepare_linked_model("fused-bytes", links_, cache_);
      ::_exit(path && path->filename() == "model.onnx" ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (auto pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // Eight racers must end with one published entry and no staging directory, and a later
  // preparation must reuse exactly that entry.
  const auto names = root_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_FALSE(staging(*names.begin()));
  const auto path = ok(prepare_linked_model("fused-bytes", links_, cache_));
  EXPECT_EQ(path.parent_path().filename(), *names.begin());
  EXPECT_EQ(read(path), "fused-bytes");
}

// An unset or empty VANTRO_LINKED_MODEL_CACHE falls back to target/vantro-linked under the current
// directory. A relative value is resolved against the current directory, and an absolute one is
// used unchanged.
TEST_F(LinkedCache, CacheRootSetting) {
  const auto cwd = fs::current_path();
  struct Case {
    runtime_config::EnvMap env;
    fs::path root;
  };
  const std::vector<Case> cases = {
      {{}, cwd / "target" / "vantro-linked"},
      {{{"VANTRO_LINKED_MODEL_CACHE", ""}}, cwd / "target" / "vantro-linked"},
      {{{"VANTRO_LINKED_MODEL_CACHE", "rel/c"}}, cwd / "rel" / "c"},
      {{{"VANTRO_LINKED_MODEL_CACHE", "/abs/c"}}, "/abs/c"},
  };
  for (const auto& c : cases) {
    auto cache = LinkedModelCache::from_config(runtime_config::parse_runtime_config(c.env));
    EXPECT_EQ(ok(linked_model_cache_root(cache)), c.root);
  }
}

}  // namespace
}  // namespace vantro::engine::islands
