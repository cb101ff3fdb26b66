/*
 * Tests how the loader finds, checks and maps external initializer data, and how it converts
 * inline tensor data. Each test builds a folder with TempDir and fills it with files whose bytes
 * count up from 0. Tensors come from external, whose key-value entries set location, offset and
 * length. model_with chains an Add through each initializer so the graph uses every one. load
 * serializes the model and loads it with the folder as the model directory. Errors are checked by
 * their message text, in the location table by prefix only, since the rest holds a temporary path.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "model_builder.hpp"
#include "orvik/loader/model.hpp"
#include "orvik/loader/weights.hpp"

using namespace orvik::loader;
namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/orvik-weights-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const fs::path& rel, std::size_t size) const {
    fs::create_directories((path_ / rel).parent_path());
    std::ofstream out(path_ / rel, std::ios::binary);
    std::string bytes(size, '\0');
    // Byte i holds i mod 256, so a window's first byte shows its offset: a window at offset 24
    // starts with the value 24.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i);
    out << bytes;
  }

 private:
  fs::path path_;
};

onnx::TensorProto external(const std::string& name, std::initializer_list<std::int64_t> dims,
                           std::vector<std::pair<std::string, std::string>> entries) {
  onnx::TensorProto t;
  t.set_name(name);
  // Data type 1 is ONNX FLOAT, so shape [2, 3] needs 6 × 4 = 24 bytes, the size of the files the
  // tests write.
  t.set_data_type(1);
  for (auto d : dims) t.add_dims(d);
  t.set_data_location(onnx::TensorProto::EXTERNAL);
  // Entries are added in the given order, and repeated keys are kept as separate entries, which
  // the total-bytes test relies on.
  for (auto& [k, v] : entries) {
    auto* e = t.add_external_data();
    e->set_key(k);
    e->set_value(v);
  }
  return t;
}

// A model whose graph adds two initializers w (and v) to x.
onnx::ModelProto model_with(std::vector<onnx::TensorProto> inits) {
  auto m = testmodel::model();
  auto* g = m.mutable_graph();
  *g->add_input() = testmodel::tensor_info("x", 1, {2, 3});
  *g->add_output() = testmodel::tensor_info("y", 1, {2, 3});
  // Each initializer is added to the running sum (t0, t1, ...), so every one feeds a node;
  // Identity then names the last sum y.
  std::string prev = "x";
  int i = 0;
  for (auto& t : inits) {
    std::string out = "t" + std::to_string(i++);
    *g->add_node() = testmodel::node("Add", {prev, t.name()}, {out});
    prev = out;
    *g->add_initializer() = std::move(t);
  }
  *g->add_node() = testmodel::node("Identity", {prev}, {"y"});
  return m;
}

std::expected<LoadedModel, LoaderError> load(const onnx::ModelProto& m, const fs::path& dir) {
  // Loads from the serialized bytes, with dir as the folder that external locations resolve
  // against.
  auto bytes = m.SerializeAsString();
  return load_model(testmodel::as_span(bytes), dir);
}

TEST(ExternalData, LocationTable) {
  TempDir dir;
  // w.bin and d/w.bin hold exactly the 24 bytes a [2, 3] Float32 needs; short.bin holds 20, four
  // too few.
  dir.write("w.bin", 24);
  dir.write("d/w.bin", 24);
  dir.write("short.bin", 20);
  TempDir outside;
  outside.write("w.bin", 24);
  // link.bin lies inside the model folder but points at a file outside it.
  fs::create_symlink(outside.path() / "w.bin", dir.path() / "link.bin");
  // A FIFO gives a path that exists but is not a regular file.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.bin").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> entries;
    const char* error;  // empty: loads
  };
  const std::string abs = (outside.path() / "w.bin").string();
  // In the window case, offset 100 plus length 24 gives [100, 124), beyond the 24-byte file. Cases
  // whose message ends in a temporary path give only the text before it.
  const std::vector<Case> cases = {
      {"plain", {{"location", "w.bin"}}, ""},
      {"subdirectory", {{"location", "./d/w.bin"}, {"length", "24"}}, ""},
      {"parent", {{"location", "../w.bin"}},
       "external data path rejected (parent-directory (`..`) traversal is not allowed): ../w.bin"},
      {"absolute", {{"location", abs}}, "external data path rejected (absolute paths are not allowed): "},
      {"symlink out", {{"location", "link.bin"}},
       "external data path rejected (the location resolves outside the model directory): link.bin"},
      {"fifo", {{"location", "fifo.bin"}}, "external data path rejected (the location is not a regular file): "},
      {"missing", {{"location", "nope.bin"}}, "external data file not found: "},
      {"short file", {{"location", "short.bin"}}, "weight mmap failed: external initializer w: window [0, 24) exceeds file "},
      {"window", {{"location", "w.bin"}, {"offset", "100"}, {"length", "24"}},
       "weight mmap failed: external initializer w: window [100, 124) exceeds file "},
      {"bad offset", {{"location", "w.bin"}, {"offset", "-4"}},
       "graph construction failed: external initializer w has offset '-4'; expected a non-negative decimal byte offset"},
      {"length mismatch", {{"location", "w.bin"}, {"length", "8"}},
       "graph construction failed: external initializer w declares length 8 but its shape [2, 3] of Float32 needs 24"},
      {"no location", {{"offset", "0"}}, "graph construction failed: external initializer w missing 'location'"},
  };
  for (const auto& c : cases) {
    auto loaded = load(model_with({external("w", {2, 3}, c.entries)}), dir.path());
    // An empty expected error means the case must load.
    if (*c.error == 0) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
      continue;
    }
    ASSERT_FALSE(loaded) << c.name;
    // rfind from 0 checks that the message starts with the expected text.
    EXPECT_EQ(loaded.error().message().rfind(c.error, 0), 0u) << c.name << ": " << loaded.error().message();
  }
}

// One mapping per file, each initializer a borrowed window of it; a file replaced by renaming a new
// one over it leaves the loaded windows as they were.
TEST(ExternalData, SharedFileIsMappedOnceWithTwoWindows) {
  TempDir dir;
  dir.write("w.bin", 48);
  // Both locations name the same file, one through ./, and the offset +24 carries a leading plus.
  // The store must still hold a single 48-byte mapping.
  auto loaded = load(model_with({external("w", {2, 3}, {{"location", "w.bin"}}),
                                 external("v", {2, 3}, {{"location", "./w.bin"}, {"offset", "+24"}})}),
                     dir.path());
  ASSERT_TRUE(loaded) << loaded.error().message();
  const auto& store = *loaded->weights;
  ASSERT_EQ(store.files.size(), 1u);
  const auto mapped = store.files.begin()->second.bytes();
  EXPECT_EQ(mapped.size(), 48u);
  EXPECT_NE(store.files.begin()->second.identity(), 0u);
  ASSERT_EQ(store.initializers.size(), 2u);
  std::ofstream(dir.path() / "new.bin", std::ios::binary) << std::string(48, 'x');
  // Renaming a new file over w.bin gives the path different contents. The windows read below must
  // still show the counted bytes of the old mapping, not 'x'.
  fs::rename(dir.path() / "new.bin", dir.path() / "w.bin");
  std::vector<std::uint8_t> firsts;
  for (const auto& [id, data] : store.initializers) {
    auto bytes = lookup_external_weight_file(store, data);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 24u);
    // Each window must lie inside the one mapping rather than in a copy of it.
    EXPECT_TRUE(bytes->data() >= mapped.data() && bytes->data() + bytes->size() <= mapped.data() + mapped.size());
    firsts.push_back((*bytes)[0]);
    // The graph carries the same window.
    EXPECT_EQ(*loaded->graph.initializer(id), data);
  }
  // Sorted so the check does not depend on the order in which initializers are visited; 0 and 24
  // show both offsets were applied.
  std::sort(firsts.begin(), firsts.end());
  EXPECT_EQ(firsts, (std::vector<std::uint8_t>{0, 24}));
  // A window the store does not hold gives nothing.
  const orvik::ir::ExternalTensorRef outside{store.files.begin()->first, {2, 3}, 40, 24, orvik::ir::DataType::Float32};
  // Bytes 40 to 64 of the mapped file are not a window of either initializer, so the lookup finds
  // nothing.
  EXPECT_FALSE(lookup_external_weight_file(store, InitializerData(outside)));
  const orvik::ir::ExternalTensorRef elsewhere{(dir.path() / "other.bin").string(), {2, 3}, 0, 24,
                                               orvik::ir::DataType::Float32};
  // A path the store never mapped finds nothing as well.
  EXPECT_FALSE(lookup_external_weight_file(store, InitializerData(elsewhere)));
}

// The pre-load check of a graph's external data: the package road keeps the loader's own rule, the
// exporter's road refuses only what ONNX Runtime refuses (its session resolves `..` steps and links,
// and refuses an absolute location or one that leads outside the directory).
TEST(ExternalData, PreLoadCheckFollowsTheRoadsRule) {
  TempDir dir;
  dir.write("w.bin", 24);
  dir.write("d/w.bin", 24);
  TempDir outside;
  outside.write("w.bin", 24);
  fs::create_symlink(outside.path() / "w.bin", dir.path() / "link.bin");
  fs::create_symlink(dir.path() / "w.bin", dir.path() / "inlink.bin");
  const auto d = dir.path().string();
  // back_in leaves the folder through .. and comes back, ending at w.bin inside it; out ends in
  // the other temporary folder.
  const std::string back_in = "../" + dir.path().filename().string() + "/w.bin";
  const std::string out = "../" + outside.path().filename().string() + "/w.bin";
  const std::string dotdot = "external data path rejected (parent-directory (`..`) traversal is not allowed): ";
  const std::string escapes = "external data path rejected (the location resolves outside the model directory): ";
  const std::string absolute = "external data path rejected (absolute paths are not allowed): ";
  const struct {
    std::string location;
    std::string joined, runtime;  // the refusal on each road; empty: passes
  } cases[] = {
      {"w.bin", "", ""},
      {"./d/w.bin", "", ""},
      {"inlink.bin", "", ""},
      {"d/../w.bin", dotdot + "d/../w.bin", ""},
      {back_in, dotdot + back_in, ""},
      {"missing/../w.bin", dotdot + "missing/../w.bin", "external data file not found: " + d + "/missing/../w.bin"},
      {out, dotdot + out, escapes + out},
      {"link.bin", "", escapes + "link.bin"},
      {d + "/w.bin", absolute + d + "/w.bin", absolute + d + "/w.bin"},
      {"d", "external data path rejected (the location is not a regular file): " + d + "/d",
       "external data path rejected (the location is not a regular file): " + d + "/d"},
      {"nope.bin", "external data file not found: " + d + "/nope.bin", "external data file not found: " + d + "/nope.bin"},
  };
  // Under Joined, any .. step is refused, even back_in, which ends inside. Under Runtime, .. steps
  // and links are resolved, so only a location outside the folder, an absolute path, a missing
  // file or a non-file is refused. link.bin passes the Joined check here, though loading refuses
  // it in the location table.
  for (const auto& c : cases) {
    const auto model = model_with({external("w", {2, 3}, {{"location", c.location}})});
    for (const auto& [rule, expected] : {std::pair{LocationRule::Joined, c.joined}, std::pair{LocationRule::Runtime, c.runtime}}) {
      auto checked = check_external_data(model, dir.path(), rule);
      // A passing check compares as the empty string, so success and the error text are checked in
      // one expectation.
      EXPECT_EQ(checked ? std::string() : checked.error().message(), expected)
          << c.location << (rule == LocationRule::Joined ? " (package)" : " (exporter)");
    }
  }
}

// An export may keep each tensor in a file of its own: neither the load nor the pre-load check
// holds its data files open, so more of them than the process may open at once pass.
TEST(ExternalData, MoreDataFilesThanTheProcessMayOpen) {
  TempDir dir;
  // 64 data files, far more than the 16 spare descriptors the lowered limit leaves.
  constexpr int kFiles = 64;
  std::vector<onnx::TensorProto> inits;
  for (int i = 0; i < kFiles; ++i) {
    const auto name = fmt::format("w{:02}", i);
    dir.write(name + ".bin", 24);
    inits.push_back(external(name, {2, 3}, {{"location", name + ".bin"}}));
  }
  const auto model = model_with(std::move(inits));
  // Counts this process's open descriptors by listing /proc/self/fd, a Linux interface.
  const auto open_now = std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator());
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  // Only the soft limit is lowered, to 16 above what is open now, so holding all 64 files open at
  // once would fail.
  lowered.rlim_cur = static_cast<rlim_t>(open_now) + 16;
  // Makes sure the lowered limit is below what keeping every file open would need, or the test
  // would prove nothing.
  ASSERT_LT(lowered.rlim_cur, static_cast<rlim_t>(open_now) + kFiles);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto joined = check_external_data(model, dir.path(), LocationRule::Joined);
  const auto runtime = check_external_data(model, dir.path(), LocationRule::Runtime);
  auto loaded = load(model, dir.path());
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(joined) << joined.error().message();
  EXPECT_TRUE(runtime) << runtime.error().message();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // Every file still has its own mapped entry after the load.
  EXPECT_EQ(loaded->weights->files.size(), std::size_t{kFiles});
}

TEST(TensorFromProto, TypedListsAndRawData) {
  using orvik::ir::DataType;
  auto f = testmodel::float_tensor("f", {2}, {1.0f, 2.0f});
  // float_data values are copied in host byte order, so two floats give 8 bytes.
  auto data = tensor_from_proto(f, DataType::Float32, std::vector<std::uint64_t>{2});
  ASSERT_TRUE(data);
  std::vector<std::uint8_t> expect(8);
  const float vals[2] = {1.0f, 2.0f};
  std::memcpy(expect.data(), vals, 8);
  EXPECT_EQ(data->bytes, expect);
  // When raw_data is set on a tensor that also has float_data, the raw bytes win.
  f.set_raw_data(std::string(8, '\x7f'));
  EXPECT_EQ(tensor_from_proto(f, DataType::Float32, std::vector<std::uint64_t>{2})->bytes,
            std::vector<std::uint8_t>(8, 0x7f));
  onnx::TensorProto u;
  u.set_data_type(12);
  // A UINT32 tensor (code 12) keeps its values in uint64_data. 0x1'0000'0002 is cut to its low 32
  // bits, 2, which the expectation lays out as 2, 0, 0, 0.
  u.add_uint64_data(0x1'0000'0002ull);
  auto u32 = tensor_from_proto(u, DataType::Uint32, std::vector<std::uint64_t>{1});
  ASSERT_TRUE(u32);
  EXPECT_EQ(u32->bytes, (std::vector<std::uint8_t>{2, 0, 0, 0}));
  // Data that does not match dims x dtype is refused.
  auto short_raw = testmodel::float_tensor("s", {3}, {});
  // 8 raw bytes for 3 floats that need 12 are refused, and the message carries both counts.
  short_raw.set_raw_data(std::string(8, '\0'));
  auto r = tensor_from_proto(short_raw, DataType::Float32, std::vector<std::uint64_t>{3});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "graph construction failed: tensor 's' holds 8 raw_data bytes but its shape [3] of Float32 needs 12; "
            "re-export the tensor so its data matches its dims");
  // A single float_data value for three elements is refused as well.
  auto few = testmodel::float_tensor("few", {3}, {1.0f});
  EXPECT_FALSE(tensor_from_proto(few, DataType::Float32, std::vector<std::uint64_t>{3}));
  onnx::TensorProto s;
  // An invalid byte in string_data is replaced by U+FFFD, whose UTF-8 form is EF BF BD, rather
  // than refused.
  s.add_string_data("a\xff");
  auto str = tensor_from_proto(s, DataType::String, std::vector<std::uint64_t>{1});
  ASSERT_TRUE(str);
  EXPECT_EQ(str->strings[0], "a\xEF\xBF\xBD");
}

TEST(TotalInitializerBytes, CountsWithoutLoading) {
  // w repeats the length key, and the count takes the first, 10. v has no length, so its [2, 3]
  // Float32 shape gives 24. c is inline: two floats, 8 bytes. No file is written, so only the
  // proto is read.
  auto m = model_with({external("w", {2, 3}, {{"location", "w.bin"}, {"length", "10"}, {"length", "12"}}),
                       external("v", {2, 3}, {{"location", "w.bin"}}), testmodel::float_tensor("c", {2}, {1, 2})});
  auto [inline_bytes, external_bytes] = total_initializer_bytes(m);
  EXPECT_EQ(inline_bytes, 8u);
  EXPECT_EQ(external_bytes, 10u + 24u);
}

}  // namespace
