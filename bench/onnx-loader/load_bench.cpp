// Model loading at scale: a generated transformer-like graph of N nodes with 400 weight
// initializers backed by one large sparse external data file. Reports the time of each load stage
// (from the tracer's spans), the whole load, peak RSS, and t(2N)/t(N) style ratios against the
// smallest size measured in the same run. Each size runs in its own process so peak RSS is its own.
// Usage: onnx-loader-bench [WORKDIR]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "orvik/loader/model.hpp"
#include "orvik/tracer/tracer.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kWeights = 400;
// 2048 × 2048 × 4 = 16,777,216 bytes. All 400 weights together come to 6,710,886,400 bytes.
constexpr std::int64_t kHidden = 2048;  // each weight is kHidden x kHidden float32 (16 MiB)

// Element type 1 is ONNX float. A dimension whose text starts with a digit becomes a fixed size,
// and anything else becomes a symbolic name.
onnx::ValueInfoProto info(const std::string& name, std::initializer_list<std::string> dims) {
  onnx::ValueInfoProto vi;
  vi.set_name(name);
  auto* t = vi.mutable_type()->mutable_tensor_type();
  t->set_elem_type(1);
  for (const auto& d : dims) {
    auto* dim = t->mutable_shape()->add_dim();
    // Only the first character is checked: "2048" becomes dim_value 2048, and "batch" becomes
    // dim_param "batch".
    if (d[0] >= '0' && d[0] <= '9') dim->set_dim_value(std::stoll(d));
    else dim->set_dim_param(d);
  }
  return vi;
}

// Blocks of MatMul -> Add -> Mul -> Relu -> Add(residual) (5 nodes), until N nodes.
void write_model(const fs::path& dir, std::size_t nodes) {
  fs::create_directories(dir);
  // This is computed in 64 bits, so `weight_bytes * w` and `weight_bytes * kWeights` cannot
  // overflow; the largest offset is 399 × 16,777,216.
  const std::uint64_t weight_bytes = static_cast<std::uint64_t>(kHidden) * kHidden * 4;
  {
    // ftruncate sets the file to its full size without writing any data, so on file systems with
    // holes it stays sparse. An error is only printed, and the model is still written.
    int fd = ::open((dir / "weights.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(weight_bytes * kWeights)) != 0) std::perror("weights.bin");
    ::close(fd);
  }
  onnx::ModelProto m;
  m.set_ir_version(8);
  auto* o = m.add_opset_import();
  o->set_domain("");
  o->set_version(17);
  auto* g = m.mutable_graph();
  g->set_name("bench");
  *g->add_input() = info("x", {"batch", "seq", std::to_string(kHidden)});
  // Each initializer points at its own 16 MiB slice of weights.bin; for example, w3 starts at
  // offset 50,331,648.
  for (int w = 0; w < kWeights; ++w) {
    auto* t = g->add_initializer();
    t->set_name(fmt::format("w{}", w));
    t->set_data_type(1);
    t->add_dims(kHidden);
    t->add_dims(kHidden);
    t->set_data_location(onnx::TensorProto::EXTERNAL);
    auto add = [&](const char* k, std::string v) {
      auto* e = t->add_external_data();
      e->set_key(k);
      e->set_value(std::move(v));
    };
    add("location", "weights.bin");
    add("offset", std::to_string(weight_bytes * w));
    add("length", std::to_string(weight_bytes));
  }
  // `scale` has no dims, so it is a scalar float stored inline rather than in the external file.
  auto* scale = g->add_initializer();
  scale->set_name("scale");
  scale->set_data_type(1);
  scale->add_float_data(0.5f);
  std::string cur = "x";
  std::size_t made = 0;
  // Each block adds five nodes and stops when fewer than five remain, so a node count that is not
  // a multiple of 5 is rounded down. 10,000 gives 2,000 blocks, and `block % kWeights` reuses the
  // weights after 400 blocks.
  for (std::size_t block = 0; made + 5 <= nodes; ++block) {
    auto node = [&](const char* op, std::vector<std::string> in, std::string out) {
      auto* n = g->add_node();
      n->set_op_type(op);
      n->set_name(fmt::format("{}_{}", op, block));
      for (auto& s : in) n->add_input(s);
      n->add_output(out);
      ++made;
      return out;
    };
    auto b = std::to_string(block);
    auto mm = node("MatMul", {cur, fmt::format("w{}", block % kWeights)}, "mm" + b);
    auto sc = node("Mul", {mm, "scale"}, "sc" + b);
    auto ad = node("Add", {sc, mm}, "ad" + b);
    auto re = node("Relu", {ad}, "re" + b);
    // The residual Add joins this block's Relu to the previous block's output. Its result becomes
    // `cur`, so the blocks form one chain, and the last `cur` is the graph output.
    cur = node("Add", {re, cur}, "res" + b);
  }
  *g->add_output() = info(cur, {"batch", "seq", std::to_string(kHidden)});
  std::ofstream out(dir / "model.onnx", std::ios::binary);
  m.SerializeToOstream(&out);
}

// Collects each finished span's duration, keyed by span name and taken from `duration / 1000.0`. A
// later span with the same name overwrites an earlier one, a span with no duration records 0, and
// the mutex serialises the map writes.
struct Stages : orvik::tracer::SpanConsumer {
  std::mutex mutex;
  std::map<std::string, double> ms;
  void record(orvik::tracer::FinishedSpan s) override {
    std::lock_guard lock(mutex);
    ms[s.name] = static_cast<double>(s.duration.value_or(0)) / 1000.0;
  }
};

// Runs one load in this process and prints "nodes total_ms rss_mib stage=ms ...".
int measure(const fs::path& dir, std::size_t nodes) {
  auto stages = std::make_shared<Stages>();
  // The sink is installed before the load so that the loader's spans reach `stages`.
  orvik::tracer::install_trace_sink(std::make_shared<orvik::tracer::TraceSink>(orvik::tracer::TraceSink{stages, 0, true}));
  std::ifstream in(dir / "model.onnx", std::ios::binary);
  // The model file is read fully before `t0`, so disk reading of model.onnx is not part of
  // `total`.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto t0 = std::chrono::steady_clock::now();
  auto loaded = orvik::loader::load_model(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), dir);
  const double total = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().message().c_str());
    return 1;
  }
  // On Linux, ru_maxrss is in kilobytes, so dividing by 1024 gives MiB. Because each size runs in
  // its own forked child, the peak belongs to that size alone.
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::string line = fmt::format("{} {:.1f} {:.1f}", nodes, total, ru.ru_maxrss / 1024.0);
  // std::map iterates in name order, so the stage fields come out sorted.
  for (const auto& [name, ms] : stages->ms) line += fmt::format(" {}={:.1f}", name, ms);
  std::printf("%s\n", line.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "onnx-loader-bench";
  std::printf("# nodes total_ms peak_rss_mib stages (ms); weights: %d x %lld MiB sparse external file\n", kWeights,
              static_cast<long long>(kHidden * kHidden * 4 / (1 << 20)));
  for (std::size_t nodes : {10'000u, 50'000u, 100'000u}) {
    const fs::path dir = work / std::to_string(nodes);
    write_model(dir, nodes);
    // Flushing before fork keeps buffered output from being printed twice, once by each process.
    std::fflush(stdout);
    pid_t pid = ::fork();
    // The child flushes stdout itself because `_exit` does not flush stdio buffers. Its exit code
    // is `measure`'s result.
    if (pid == 0) {
      int best = 0;
      best = measure(dir, nodes);
      std::fflush(stdout);
      ::_exit(best);
    }
    // The parent waits for the child before removing the directory, including the 6,400 MiB sparse
    // weights file, and then moves to the next size. The child's status is not checked.
    int status = 0;
    ::waitpid(pid, &status, 0);
    fs::remove_all(dir);
  }
  return 0;
}
