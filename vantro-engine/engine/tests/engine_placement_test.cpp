/*
 * Checks the placement helpers that turn ONNX model hints and provider chains into session
 * settings. These cover choosing the preferred provider name, parsing orvik.device values as
 * forced or preferred, turning arena hints into memory limits clamped to the default fractions,
 * rewriting the provider chain, extracting a GPU device from providers, refusing weight placements
 * that do not fit, scanning hints from binary or text models, warning about graph capture on
 * control flow, and reading the weight-streaming switch. Small builders make provider specs and
 * models carrying hints, and TempDir holds the files written for scanning. Diagnostics are checked
 * by installing a capturing subscriber for the scope of each check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "engine/placement.hpp"
#include "onnx.proto3.pb.h"
#include "vantro/base/diagnostics.hpp"

namespace vantro::engine::placement {
namespace {

namespace fs = std::filesystem;
using scheduler::ResourceLimit;

// Builds a spec whose requested name and descriptor name are both `requested`. Its kind is set to
// Cpu whatever hardware class is passed.
ort::ProviderSpec provider(std::string requested, ort::HardwareClass hw = ort::HardwareClass::Cpu,
                           std::optional<std::string> vendor = std::nullopt,
                           std::map<std::string, std::string> options = {}) {
  ort::ProviderSpec p;
  p.requested = requested;
  p.descriptor.name = requested;
  p.descriptor.hardware_class = hw;
  p.descriptor.vendor = std::move(vendor);
  p.options = std::move(options);
  p.kind = ort::provider_kind::Cpu{};
  return p;
}

// A CUDA provider on an NVIDIA GPU with the given device_id option, kept as text so malformed ids
// can be tested.
ort::ProviderSpec nvidia(std::string device_id) {
  return provider("CUDAExecutionProvider", ort::HardwareClass::Gpu, "NVIDIA", {{"device_id", std::move(device_id)}});
}

// Wraps a list of device hints as MetadataHints with no arena hints.
MetadataHints devices(std::vector<DeviceHint> list) {
  MetadataHints h;
  h.devices = std::move(list);
  return h;
}

// A uniquely named directory under the system temp directory, made from a random number. The
// destructor removes it recursively, using an error_code so that cleanup failures do not throw.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("vantro-placement-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Appends one key/value entry to a repeated metadata property field.
void add_prop(google::protobuf::RepeatedPtrField<onnx::StringStringEntryProto>* props, std::string key, std::string value) {
  auto* p = props->Add();
  p->set_key(std::move(key));
  p->set_value(std::move(value));
}

// A model whose top graph has a Loop node; the Loop body holds one node annotated with `device`.
onnx::ModelProto hinted_model(std::string device, std::string strength) {
  // The model-level props hold one valid arena hint (1024), one malformed value ("12x") and one
  // unrecognized key. The scan test expects exactly one diagnostic of each kind from them. The
  // device hint sits only inside the Loop body, so finding it requires descending into subgraphs.
  onnx::ModelProto model;
  model.set_ir_version(9);
  add_prop(model.mutable_metadata_props(), "orvik.memory.arena_gpu_mb", "1024");
  add_prop(model.mutable_metadata_props(), "orvik.memory.arena_cpu_mb", "12x");
  add_prop(model.mutable_metadata_props(), "orvik.nonsense", "1");
  auto* loop = model.mutable_graph()->add_node();
  loop->set_op_type("Loop");
  loop->set_name("loop");
  auto* attr = loop->add_attribute();
  attr->set_name("body");
  auto* inner = attr->mutable_g()->add_node();
  inner->set_op_type("MatMul");
  inner->set_name("mm");
  add_prop(inner->mutable_metadata_props(), "orvik.device", std::move(device));
  add_prop(inner->mutable_metadata_props(), "orvik.device.strength", std::move(strength));
  return model;
}

// Lowercase aliases map to canonical provider names, case-insensitively ("CUDA"). Unknown names
// gain the ExecutionProvider suffix unless they already end with it, and "qnn" keeps its lowercase
// spelling in the result.
TEST(Placement, PreferredProviderNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cpu", "CPUExecutionProvider"},
      {"cuda", "CUDAExecutionProvider"},
      {"metal", "MlxExecutionProvider"},
      {"coreml", "CoreMLExecutionProvider"},
      {"core-ml", "CoreMLExecutionProvider"},
      {"core_ml", "CoreMLExecutionProvider"},
      {"webgpu", "WebGpuExecutionProvider"},
      {"web_gpu", "WebGpuExecutionProvider"},
      {"qnn", "qnnExecutionProvider"},
      {"CUDA", "CUDAExecutionProvider"},
      {"MyOwnExecutionProvider", "MyOwnExecutionProvider"},
      // longer than 16 characters with the suffix: the name itself
      {"ExecutionProvider", "ExecutionProvider"},
      {"NpuExecProvider", "NpuExecProviderExecutionProvider"},
  };
  for (const auto& [name, expected] : cases) {
    // The chain's first entry decides the name; the trailing cpu entry never does.
    EXPECT_EQ(preferred_execution_provider_name({provider(name), provider("cpu")}), expected) << name;
  }
  // An empty chain has no preferred name.
  EXPECT_EQ(preferred_execution_provider_name({}), std::nullopt);
}

TEST(Placement, DeviceHintValues) {
  // Malformed syntax gets this list of accepted forms as its error tail, while well-formed but
  // unsupported devices get the cpu/cuda tail. The cases show that values are trimmed and
  // case-insensitive, "+" is accepted, "gpu" means cuda index 0, cpu accepts only index 0, and an
  // index must fit in 32 bits (4294967295 parses, 4294967296 does not).
  const std::string expected_list = "; expected cpu, gpu, gpu:<index>, cuda, or cuda:<index>";
  const std::string only_cpu_cuda = "; this engine currently supports cpu and cuda placement";
  struct Case {
    std::string value;
    std::optional<PlacementDevice> device;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"cpu", PlacementDevice::cpu(), ""},
      {" CPU:0 ", PlacementDevice::cpu(), ""},
      {"gpu", PlacementDevice::cuda(0), ""},
      {"Cuda", PlacementDevice::cuda(0), ""},
      {"CUDA:+2", PlacementDevice::cuda(2), ""},
      {"gpu:4294967295", PlacementDevice::cuda(4294967295u), ""},
      {"cuda:-1", std::nullopt, "unsupported orvik.device value cuda:-1" + expected_list},
      {"gpu:", std::nullopt, "unsupported orvik.device value gpu:" + expected_list},
      {"gpu:+", std::nullopt, "unsupported orvik.device value gpu:+" + expected_list},
      {"cuda:x", std::nullopt, "unsupported orvik.device value cuda:x" + expected_list},
      {"cuda:4294967296", std::nullopt, "unsupported orvik.device value cuda:4294967296" + expected_list},
      {"cuda:1 2", std::nullopt, "unsupported orvik.device value cuda:1 2" + expected_list},
      {"cpu:1", std::nullopt, "unsupported orvik.device value cpu:1" + only_cpu_cuda},
      {"metal", std::nullopt, "unsupported orvik.device value metal" + only_cpu_cuda},
  };
  for (const auto& c : cases) {
    // Collecting forced hints with a forced hint: an invalid value fails the whole call with the
    // case's error text.
    auto forced = collect_device_hints(devices({{"orvik.device", c.value, true}}), true);
    if (c.device) {
      ASSERT_TRUE(forced) << c.value << ": " << forced.error().to_string();
      EXPECT_EQ(*forced, std::set<PlacementDevice>{*c.device}) << c.value;
    } else {
      ASSERT_FALSE(forced) << c.value;
      EXPECT_EQ(forced.error().to_string(), c.error);
    }
    // A preferred hint never fails; an invalid one is warned about and skipped.
    auto capture = std::make_shared<diag::CapturingSubscriber>();
    diag::ScopedSubscriber scope(capture);
    // The same value as a preferred hint: the call still succeeds, yielding one device when the
    // value is valid, or none plus one warning when it is not.
    auto preferred = collect_device_hints(devices({{"orvik.device", c.value, false}}), false);
    ASSERT_TRUE(preferred) << c.value;
    EXPECT_EQ(preferred->size(), c.device ? 1u : 0u) << c.value;
    EXPECT_EQ(capture->matching("Ignoring unsupported preferred ONNX runtime device").size(), c.device ? 0u : 1u);
  }
  // Hints of the other strength are not looked at.
  EXPECT_TRUE(collect_device_hints(devices({{"orvik.device", "metal", false}}), true)->empty());
}

// Arena hints are in MiB and replace a limit only while it is at its default fraction (device 0.9,
// host 0.25). Configured byte limits and other fractions are left as they are. A hint of 2^44 MiB
// would be 2^64 bytes and is rejected, while 2^44 - 1 MiB is the largest accepted. The device hint
// is checked before the host hint.
TEST(Placement, ArenaHints) {
  constexpr std::uint64_t kMib = 1ull << 20;
  struct Case {
    const char* name;
    ResourceLimit device;
    ResourceLimit host;
    std::optional<std::int64_t> gpu_mb, cpu_mb;
    MemoryCapacities capacities;
    std::optional<std::uint64_t> device_bytes, host_bytes;  // none: limit unchanged
    std::string error;
  };
  const auto dflt_dev = ResourceLimit::fraction(0.9f);
  const auto dflt_host = ResourceLimit::fraction(0.25f);
  const std::vector<Case> cases = {
      {"gpu hint on default", dflt_dev, dflt_host, 1024, std::nullopt, {}, 1024 * kMib, std::nullopt, ""},
      {"both hints", dflt_dev, dflt_host, 1, 2, {}, kMib, 2 * kMib, ""},
      {"zero is allowed", dflt_dev, dflt_host, 0, std::nullopt, {}, 0, std::nullopt, ""},
      {"configured bytes win", ResourceLimit::bytes(5), ResourceLimit::bytes(7), 1024, 1024, {}, std::nullopt,
       std::nullopt, ""},
      {"other fraction is configured", ResourceLimit::fraction(0.5f), ResourceLimit::automatic(), 1, 1, {},
       std::nullopt, std::nullopt, ""},
      {"negative", dflt_dev, dflt_host, -1, std::nullopt, {}, std::nullopt, std::nullopt,
       "orvik.memory.arena_gpu_mb must be a non-negative integer, got -1"},
      {"too large", dflt_dev, dflt_host, std::int64_t{1} << 44, std::nullopt, {}, std::nullopt, std::nullopt,
       "orvik.memory.arena_gpu_mb is too large to represent in bytes: 17592186044416"},
      {"largest representable", dflt_dev, dflt_host, (std::int64_t{1} << 44) - 1, std::nullopt, {},
       ((1ull << 44) - 1) * kMib, std::nullopt, ""},
      {"host negative", dflt_dev, dflt_host, std::nullopt, -5, {}, std::nullopt, std::nullopt,
       "orvik.memory.arena_cpu_mb must be a non-negative integer, got -5"},
      {"device failure first", dflt_dev, dflt_host, -1, -2, {}, std::nullopt, std::nullopt,
       "orvik.memory.arena_gpu_mb must be a non-negative integer, got -1"},
      // A hint never raises a limit above what the default fraction gives on this machine.
      {"clamped to device default", dflt_dev, dflt_host, 4096, std::nullopt, {1000 * kMib, std::nullopt},
       // what the default 0.9 (a 32-bit float) resolves to on 1000 MiB
       static_cast<std::uint64_t>(std::floor(1000.0 * kMib * static_cast<double>(0.9f))), std::nullopt, ""},
      {"clamped to host default", dflt_dev, dflt_host, std::nullopt, 4096, {std::nullopt, 1000 * kMib},
       std::nullopt, 250 * kMib, ""},
      {"below the default stays", dflt_dev, dflt_host, 100, 100, {1000 * kMib, 1000 * kMib}, 100 * kMib,
       100 * kMib, ""},
  };
  for (const auto& c : cases) {
    // Only the device and host limits matter here; the third limit is left unset.
    scheduler::ConfiguredLimits limits{c.device, c.host, std::nullopt};
    MetadataHints hints;
    hints.arena_gpu_mb = c.gpu_mb;
    hints.arena_cpu_mb = c.cpu_mb;
    // The call rewrites `limits` in place. Capacities, when known, bound the result: for example,
    // a 4096 MiB host hint on 1000 MiB of host memory is clamped to 0.25 of it, 250 MiB.
    auto r = apply_arena_hints(limits, hints, c.capacities);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    // Returns the byte count only when the limit holds the Bytes alternative.
    auto bytes_of = [](const ResourceLimit& l) -> std::optional<std::uint64_t> {
      if (const auto* b = std::get_if<ResourceLimit::Bytes>(&l.value)) return b->bytes;
      return std::nullopt;
    };
    // A limit the hint did not set stays exactly as configured.
    auto expect_limit = [&](const ResourceLimit& got, const ResourceLimit& before, std::optional<std::uint64_t> bytes) {
      if (bytes) {
        EXPECT_EQ(bytes_of(got), bytes) << c.name;
        return;
      }
      // The variant alternative is compared as well as the bytes, so a fraction that stayed a
      // fraction passes but one turned into bytes does not.
      EXPECT_EQ(got.value.index(), before.value.index()) << c.name;
      EXPECT_EQ(bytes_of(got), bytes_of(before)) << c.name;
    };
    expect_limit(limits.vram_limit, c.device, c.device_bytes);
    expect_limit(limits.host_ram_limit, c.host, c.host_bytes);
  }
}

// Uses this machine's capacities and skips when physical memory cannot be read. Hints of 2^44 - 1
// MiB must still resolve to byte limits no larger than the default fractions would give.
TEST(Placement, ArenaHintOnThisMachineNeverRaisesTheDefault) {
  const auto capacities = host_only_capacities();
  if (!capacities.host) GTEST_SKIP() << "physical memory not readable";
  scheduler::ConfiguredLimits limits{ResourceLimit::fraction(0.9f), ResourceLimit::fraction(0.25f), std::nullopt};
  MetadataHints hints;
  hints.arena_gpu_mb = (std::int64_t{1} << 44) - 1;  // far beyond any machine
  hints.arena_cpu_mb = (std::int64_t{1} << 44) - 1;
  ASSERT_TRUE(apply_arena_hints(limits, hints, capacities));
  EXPECT_LE(std::get<ResourceLimit::Bytes>(limits.vram_limit.value).bytes, *capacities.device);
  // The host default fraction is 0.25, so the host limit may be at most a quarter of physical
  // memory.
  EXPECT_LE(std::get<ResourceLimit::Bytes>(limits.host_ram_limit.value).bytes, *capacities.host / 4);
}

// Without explicit options, a single resolved device replaces the whole chain, forced outranks
// preferred, two different preferred devices leave the chain alone, and two different forced
// devices are an error. With explicit options, the chain is kept: a forced device must be met by
// one of its entries, and a preferred one is ignored.
TEST(Placement, PlacementHints) {
  const runtime_config::RuntimeConfig runtime{};
  const std::string forced_text = "ONNX model metadata forces placement on cuda:1, but programmatic session options "
                                  "select CUDAExecutionProvider; force hints cannot be overridden";
  struct Case {
    const char* name;
    std::vector<ort::ProviderSpec> chain;
    std::vector<DeviceHint> hints;
    bool explicit_options;
    std::vector<std::string> expected_chain;  // requested names after the call
    std::string error;
  };
  const std::vector<Case> cases = {
      {"preferred cpu replaces the default chain", {nvidia("0"), provider("cpu")}, {{"orvik.device", "cpu", false}},
       false, {"cpu"}, ""},
      {"forced cuda replaces the default chain", {provider("cpu")}, {{"orvik.device", "cuda:3", true}}, false,
       {"cuda"}, ""},
      {"two preferred devices change nothing", {provider("cpu")},
       {{"orvik.device", "cpu", false}, {"orvik.device", "cuda", false}}, false, {"cpu"}, ""},
      {"forced wins over preferred", {provider("cpu")},
       {{"orvik.device", "cpu", false}, {"orvik.device", "gpu:0", true}}, false, {"cuda"}, ""},
      {"multiple forced devices", {provider("cpu")},
       {{"orvik.device", "cuda", true}, {"orvik.device", "cpu", true}}, false, {},
       "ONNX model metadata forces nodes onto multiple devices ({Cpu, Cuda(0)}), but the decoder session currently "
       "supports one execution provider; use a homogeneous placement or remove force"},
      {"same forced device twice is one device", {provider("cpu")},
       {{"orvik.device", "cuda:0", true}, {"orvik.device", "GPU", true}}, false, {"cuda"}, ""},
      {"explicit options: forced cuda:1 unmet", {nvidia("0")}, {{"orvik.device", "cuda:1", true}}, true, {},
       forced_text},
      {"explicit options: preferred cuda:1 ignored", {nvidia("0")}, {{"orvik.device", "cuda:1", false}}, true,
       {"CUDAExecutionProvider"}, ""},
      {"explicit options: forced cuda:0 met", {nvidia("0")}, {{"orvik.device", "cuda:0", true}}, true,
       {"CUDAExecutionProvider"}, ""},
      {"explicit options: forced cpu met by a cpu entry", {nvidia("0"), provider("cpu")},
       {{"orvik.device", "cpu", true}}, true, {"CUDAExecutionProvider", "cpu"}, ""},
      {"explicit options: forced cpu on a gpu-only chain", {nvidia("0")}, {{"orvik.device", "cpu", true}}, true, {},
       "ONNX model metadata forces placement on cpu, but programmatic session options select "
       "CUDAExecutionProvider; force hints cannot be overridden"},
      {"explicit options: empty chain", {}, {{"orvik.device", "cpu", true}}, true, {},
       "ONNX model metadata forces placement on cpu, but programmatic session options select no execution "
       "provider; force hints cannot be overridden"},
      {"invalid forced value", {provider("cpu")}, {{"orvik.device", "metal", true}}, false, {},
       "unsupported orvik.device value metal; this engine currently supports cpu and cuda placement"},
  };
  for (const auto& c : cases) {
    ort::SessionConfig config;
    config.providers = c.chain;
    // Every case starts marked as automatically selected, so the final check can show that a
    // forced replacement clears the mark.
    config.auto_selected = true;
    auto r = apply_placement_hints(config, devices(c.hints), c.explicit_options, runtime);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    std::vector<std::string> names;
    for (const auto& p : config.providers) names.push_back(p.requested);
    EXPECT_EQ(names, c.expected_chain) << c.name;
  }
  // The replacement cuda provider carries the index; the automatic mark is cleared.
  ort::SessionConfig config;
  config.providers = {provider("cpu")};
  config.auto_selected = true;
  ASSERT_TRUE(apply_placement_hints(config, devices({{"orvik.device", "cuda:3", true}}), false, runtime));
  ASSERT_EQ(config.providers.size(), 1u);
  EXPECT_EQ(config.providers[0].options.at("device_id"), "3");
  EXPECT_FALSE(config.auto_selected);
}

// The first GPU entry in the chain decides. A non-NVIDIA vendor gives OtherGpuDevice with the
// lowercased requested name and its id (ROCm gives "rocm", 2). A chain with no GPU gives
// monostate. A vendor "nvidia corp" is still treated as NVIDIA, and a missing device_id means 0.
TEST(Placement, CudaDeviceFromProviders) {
  auto amd = provider("ROCm", ort::HardwareClass::Gpu, "AMD", {{"device_id", "2"}});
  EXPECT_EQ(*cuda_device_from_providers({provider("cpu"), nvidia("1")}), GpuDevice(NvidiaDevice{1}));
  EXPECT_EQ(*cuda_device_from_providers({amd, nvidia("1")}), GpuDevice(OtherGpuDevice{"rocm", 2}));
  EXPECT_EQ(*cuda_device_from_providers({provider("cpu")}), GpuDevice(std::monostate{}));
  auto no_id = provider("CUDAExecutionProvider", ort::HardwareClass::Gpu, "nvidia corp");
  EXPECT_EQ(*cuda_device_from_providers({no_id}), GpuDevice(NvidiaDevice{0}));
  // A negative device_id is an error rather than being treated as unset.
  auto bad = cuda_device_from_providers({nvidia("-1")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "execution provider CUDAExecutionProvider has negative device id -1");
}

// Every plan needs 100 bytes against a 40-byte limit, so only the strategy and offload flag
// decide. In the cases, FullResident with offload passes, Compatibility and Unknown are refused
// only with offload, and DynamicWeightResidency and MoeRoutingAware are refused even without
// offload.
TEST(Placement, WeightPlacement) {
  const std::string refusal =
      "model weights require 100 bytes of device memory, but --vram-limit / serving.memory.limits.vram_limit allows "
      "40 bytes and this backend cannot automatically offload weights; select the native CUDA backend for automatic "
      "weight offload or raise the VRAM limit";
  struct Case {
    MemoryStrategy strategy;
    bool offload;
    bool refused;
  };
  const std::vector<Case> cases = {
      {MemoryStrategy::FullResident, true, false},           {MemoryStrategy::Compatibility, false, false},
      {MemoryStrategy::Compatibility, true, true},           {MemoryStrategy::Unknown, true, true},
      {MemoryStrategy::Unknown, false, false},               {MemoryStrategy::DynamicWeightResidency, false, true},
      {MemoryStrategy::MoeRoutingAware, false, true},
  };
  for (const auto& c : cases) {
    WeightPlacementPlan plan{c.strategy, c.offload, 100, 40};
    auto r = check_weight_placement(plan, true);
    EXPECT_EQ(!r, c.refused) << static_cast<int>(c.strategy);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), refusal);
    }
    // With the second argument false, every plan passes, as the trailing comment states.
    EXPECT_TRUE(check_weight_placement(plan, false));  // no GPU provider: nothing to check
  }
  // A plan with no limit is refused and reported as allowing 0 bytes.
  auto r = check_weight_placement({MemoryStrategy::MoeRoutingAware, false, 7, std::nullopt}, true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("require 7 bytes of device memory, but --vram-limit / "
                                       "serving.memory.limits.vram_limit allows 0 bytes"),
            std::string::npos);
}

// Writes a binary and a text-format model, scans each, and checks which hints were read and which
// diagnostics were reported.
TEST(Placement, ScanReadsModelAndNodeHints) {
  TempDir dir;
  const auto path = dir.path() / "model.onnx";
  {
    std::ofstream out(path, std::ios::binary);
    // Written in its own block so that the stream is flushed and closed before the scan reads the
    // file.
    hinted_model("cuda:1", "force").SerializeToOstream(&out);
  }
  auto hints = scan_metadata_hints(path);
  ASSERT_TRUE(hints) << hints.error().to_string();
  EXPECT_EQ(hints->arena_gpu_mb, 1024);
  EXPECT_EQ(hints->arena_cpu_mb, std::nullopt);  // "12x" is malformed
  ASSERT_EQ(hints->devices.size(), 1u);
  // The hint nested in the Loop body is found with its value and its force strength.
  EXPECT_EQ(hints->devices[0], (DeviceHint{"orvik.device", "cuda:1", true}));

  auto capture = std::make_shared<diag::CapturingSubscriber>();
  diag::ScopedSubscriber scope(capture);
  // Reporting succeeds while warning once for the unrecognized key and once for the "12x" value.
  EXPECT_TRUE(report_metadata_hint_diagnostics(*hints));
  EXPECT_EQ(capture->matching("Ignoring unrecognized ONNX runtime metadata hint").size(), 1u);
  EXPECT_EQ(capture->matching("Ignoring malformed ONNX runtime metadata hint").size(), 1u);

  // The text form is read by its extension, in any letter case.
  const auto text_path = dir.path() / "model.TextProto";
  {
    std::ofstream out(text_path);
    // The arena_cpu value " 64 " is accepted after trimming. The 20-digit arena_gpu value exceeds
    // 64 bits and must be dropped, not wrapped.
    out << "ir_version: 9\nmetadata_props { key: \"orvik.memory.arena_cpu_mb\" value: \" 64 \" }\n"
           "metadata_props { key: \"orvik.memory.arena_gpu_mb\" value: \"99999999999999999999\" }\n";
  }
  auto text_hints = scan_metadata_hints(text_path);
  ASSERT_TRUE(text_hints) << text_hints.error().to_string();
  EXPECT_EQ(text_hints->arena_cpu_mb, 64);
  EXPECT_EQ(text_hints->arena_gpu_mb, std::nullopt);  // beyond 64 bits: malformed, not wrapped
  // The out-of-range value is the one diagnostic of the text model.
  EXPECT_EQ(text_hints->diagnostics.size(), 1u);
}

// Walks the scan's error paths in turn: a missing file, undecodable binary, a short read, invalid
// text format, and a conflict diagnostic.
TEST(Placement, ScanFailures) {
  TempDir dir;
  const auto missing = dir.path() / "missing.onnx";
  auto r = scan_metadata_hints(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Failed to open ONNX model '" + missing.string() + "' for metadata-hint scanning");

  const auto garbage = dir.path() / "garbage.onnx";
  // Bytes that do not decode as a model must yield the decode error, not the open error.
  std::ofstream(garbage, std::ios::binary) << "\xff\xff\xff\xff";
  r = scan_metadata_hints(garbage);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to decode ONNX metadata hints: ")) << r.error().to_string();

  // A file whose bytes end before the size it reported (a sysfs attribute reports a page): the read
  // of its bytes fails.
  const std::filesystem::path short_read = "/sys/devices/system/cpu/online";
  std::error_code ec;
  // Runs only where the sysfs file exists and reports more than 64 bytes. The error_code form
  // keeps a missing file from throwing.
  if (std::filesystem::file_size(short_read, ec) > 64 && !ec) {
    r = scan_metadata_hints(short_read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "Failed to memory-map ONNX model '" + short_read.string() + "' for metadata-hint scanning");
  }

  const auto bad_text = dir.path() / "bad.textproto";
  // ir_version given as a quoted string is invalid text format, so the error comes from the text
  // reader.
  std::ofstream(bad_text) << "ir_version: \"nine\"\n";
  r = scan_metadata_hints(bad_text);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("Failed to read ONNX metadata hints: ")) << r.error().to_string();

  MetadataHints conflicting;
  // A hand-built Conflict diagnostic on node "mm". Reporting it must fail the call and log one
  // Error-level event.
  conflicting.diagnostics.push_back({strake::AnnotationDiagnostic::Kind::Conflict, {}, {}, {}, {}, "mm", 0, 1});
  auto capture = std::make_shared<diag::CapturingSubscriber>();
  diag::ScopedSubscriber scope(capture);
  auto c = report_metadata_hint_diagnostics(conflicting);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(),
            "ONNX model metadata contains conflicting forced placement hints; remove one of the contradictory "
            "orvik.device declarations");
  auto conflicts = capture->matching("Conflicting forced ONNX runtime placement hints");
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].level, diag::Level::Error);
}

// The warning is expected only when graph capture is on and the chain holds the NVIDIA CUDA
// provider; a CPU chain or an AMD ROCm GPU stays quiet. The missing file is silent, so each case
// expects twice its warning count from three calls.
TEST(Placement, GraphCaptureWarning) {
  TempDir dir;
  const auto path = dir.path() / "loop.onnx";
  {
    std::ofstream out(path, std::ios::binary);
    hinted_model("cpu", "prefer").SerializeToOstream(&out);
  }
  struct Case {
    bool capture;
    std::vector<ort::ProviderSpec> chain;
    std::size_t warnings;
  };
  const std::vector<Case> cases = {
      {true, {nvidia("0")}, 1},
      {false, {nvidia("0")}, 0},
      {true, {provider("cpu")}, 0},
      {true, {provider("ROCm", ort::HardwareClass::Gpu, "AMD")}, 0},
  };
  for (const auto& c : cases) {
    auto capture = std::make_shared<diag::CapturingSubscriber>();
    diag::ScopedSubscriber scope(capture);
    ort::SessionConfig config;
    config.graph_capture = c.capture;
    config.providers = c.chain;
    warn_graph_capture_control_flow(config, path);
    warn_graph_capture_control_flow(config, dir.path() / "missing.onnx");  // silent
    warn_graph_capture_control_flow(config, path, hinted_model("cpu", "prefer"));  // the decoded form
    EXPECT_EQ(capture->matching("contains control-flow nodes (If/Loop/Scan); capture may fail or run substantially "
                                "slower")
                  .size(),
              2 * c.warnings);
  }
  // A Loop in a custom domain does not count as control flow; the same node in "ai.onnx" does.
  onnx::ModelProto custom;
  auto* node = custom.mutable_graph()->add_node();
  node->set_op_type("Loop");
  node->set_domain("com.example");
  EXPECT_FALSE(has_top_level_control_flow(custom));
  node->set_domain("ai.onnx");
  EXPECT_TRUE(has_top_level_control_flow(custom));
}

// "1", "on", "yes" and "true" enable the switch, trimmed and in any case. "enable", empty and
// unset values leave it off.
TEST(Placement, ManagedWeightStreamingSwitch) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"1", true},     {" ON ", true}, {"Yes", true}, {"true", true}, {"0", false},
      {"enable", false}, {"", false},  {std::nullopt, false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(managed_weight_streaming_value(value ? std::optional<std::string_view>(*value) : std::nullopt), expected)
        << value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace vantro::engine::placement
