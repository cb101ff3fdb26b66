/*
 * Exercises the built-in media preprocessing adapters against a scripted context that holds values
 * in a map, declares ports from sets and accepts every contract check. The input port 'encoded' is
 * bound to a stored value and each output port to an SSA value name, and the tests read results
 * back from the context's map. One test checks registry lookup by identity and version, and one
 * runs the image adapter end to end on a PNG fixture. A table of cases pins the exact refusal
 * messages for missing metadata, bad shapes, unbound or absent outputs, and unsupported video,
 * audio and text paths.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <set>

#include "vantro/pipeline/media_adapters.hpp"

using namespace vantro::pipeline;
namespace md = vantro::metadata;

namespace {

// Reads a whole fixture file as raw bytes from the media fixtures directory.
std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(std::string(VANTRO_FIXTURES_DIR) + "/media/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The workflow runtime's side, scripted: values by name, declared ports, contract checks that pass.
class FakeContext : public AdapterContext {
 public:
  std::optional<md::PreprocessingSpec> spec;
  std::map<std::string, HostTensor> env;
  // Only 'encoded' is declared as an input port by default; output ports start empty and each test
  // adds the ones it binds.
  std::set<std::string> input_ports{"encoded"};
  std::set<std::string> output_ports;
  const md::PreprocessingSpec* preprocessing() const override { return spec ? &*spec : nullptr; }
  const HostTensor* value(const std::string& name) const override {
    auto it = env.find(name);
    return it == env.end() ? nullptr : &it->second;
  }
  bool declares_input_port(const std::string& p) const override { return input_ports.contains(p); }
  bool declares_output_port(const std::string& p) const override { return output_ports.contains(p); }
  std::expected<void, AdapterError> check_input(const std::string&, const std::string&, const HostTensor&) override { return {}; }
  std::expected<void, AdapterError> check_output(const std::string&, const std::string&, const HostTensor&) override { return {}; }
  // insert overwrites, so running an adapter again replaces its previous output.
  void insert(const std::string& name, HostTensor v) override { env.insert_or_assign(name, std::move(v)); }
};

// Wraps bytes as a rank-1 uint8 tensor whose only dimension is the byte count, the shape the image
// adapter requires for its encoded input.
HostTensor encoded(std::vector<std::uint8_t> bytes) {
  HostTensor t;
  t.dtype = HostTensor::Dtype::Uint8;
  t.shape = {static_cast<std::int64_t>(bytes.size())};
  t.bytes = std::move(bytes);
  return t;
}

// Builds a decode-then-resize program with a single fp32 output named pixels whose contract is [1,
// 3, 8, 8], so an 8x8 three-channel result is expected.
md::VisionPreprocessingProgram image_program() {
  md::VisionOutputBinding pixels;
  pixels.name = "pixels";
  pixels.content = "pixels";
  pixels.dtype = "fp32";
  md::TensorContract c;
  c.dtype = "fp32";
  c.shape = {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{8}, std::uint64_t{8}};
  c.batch_layout = md::SharedLayout{};
  pixels.contract = c;
  md::VisionPreprocessingProgram p;
  md::VisionTransform decode, resize;
  decode.op = "decode";
  resize.op = "resize";
  resize.size = 8u;
  p.transforms = {decode, resize};
  p.outputs = {pixels};
  return p;
}

}  // namespace

TEST(MediaAdapters, RegistryMatchesIdentityAndVersion) {
  EXPECT_EQ(find_builtin_adapter("vantro.image-preprocess", "1"), &run_image_preprocess_adapter);
  // The version must match exactly; the same identity at version 2 has no handler.
  EXPECT_EQ(find_builtin_adapter("vantro.image-preprocess", "2"), nullptr);
  EXPECT_EQ(unsupported_adapter_abi("vision", "vantro.image-preprocess", "2").message,
            "workflow adapter 'vision' requires unsupported ABI vantro.image-preprocess@2");
}

TEST(MediaAdapters, ImageAdapterBindsByValueName) {
  FakeContext ctx;
  ctx.spec.emplace();
  ctx.spec->image = image_program();
  ctx.env["bytes"] = encoded(fixture("png_rgb8.png"));
  ctx.output_ports = {"pixel_values"};
  // Port 'encoded' reads the value 'bytes', and output port pixel_values is bound to the SSA name
  // pixels, which is where the result is stored.
  auto r = run_image_preprocess_adapter(ctx, "vision", {{"encoded", "bytes"}}, {{"pixel_values", "pixels"}});
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(ctx.env.contains("pixels"));
  EXPECT_EQ(ctx.env["pixels"].shape, (std::vector<std::int64_t>{1, 3, 8, 8}));
  // 3 channels x 64 pixels x 4 bytes per float32 gives 768 bytes.
  EXPECT_EQ(ctx.env["pixels"].bytes.size(), 3u * 64u * 4u);
}

TEST(MediaAdapters, Refusals) {
  struct Case {
    const char* name;
    std::function<void(FakeContext&)> setup;
    AdapterHandler handler;
    PortBindings outputs;
    const char* message;
  };
  auto with_image = [](FakeContext& c) {
    c.spec.emplace();
    c.spec->image = image_program();
    c.env["bytes"] = encoded(fixture("png_rgb8.png"));
  };
  // Each case gets a fresh context, runs its setup, then calls its handler with the same input
  // binding and its own outputs, and expects a failure with exactly this message.
  const Case cases[] = {
      {"no metadata", [](FakeContext&) {}, &run_image_preprocess_adapter, {},
       "workflow image preprocessing adapter 'vision' requires preprocessing.image metadata"},
      {"rank 2", [&](FakeContext& c) {
         with_image(c);
         // Reshapes the same bytes to [1, n], which the adapter refuses because the input is not
         // rank 1.
         c.env["bytes"].shape = {1, static_cast<std::int64_t>(c.env["bytes"].bytes.size())};
       },
       &run_image_preprocess_adapter, {}, "workflow image preprocessing adapter 'vision' input 'encoded' must be uint8 rank 1"},
      {"no pixels", [&](FakeContext& c) {
         with_image(c);
         // Renaming the only output leaves the program with no output called pixels.
         c.spec->image->outputs[0].name = "other";
       },
       &run_image_preprocess_adapter, {}, "preprocessing.image must declare a pixels output"},
      {"sample frames", [&](FakeContext& c) {
         with_image(c);
         md::VisionTransform t;
         t.op = "sample_frames";
         c.spec->image->transforms = {t};
       },
       &run_image_preprocess_adapter, {},
       "grouped preprocessing for component 'vision' is unsupported: temporal transform 'sample_frames' requires "
       "encoded-container decode/sample support; the executable grouped path accepts already ordered encoded frames and "
       "never skips a declared temporal transform"},
      {"unbound output", with_image, &run_image_preprocess_adapter, {},
       "image preprocessing adapter 'vision' produced outputs without workflow bindings: pixels"},
      {"missing output", with_image, &run_image_preprocess_adapter, {{"out", "nothing"}},
       "image preprocessing adapter 'vision' did not produce declared SSA output 'nothing'"},
      {"video", [](FakeContext& c) {
         c.spec.emplace();
         c.spec->video = md::VisionPreprocessingProgram{};
         c.env["bytes"] = encoded({1});
       },
       &run_video_preprocess_adapter, {},
       "grouped preprocessing for component 'vision' is unsupported: encoded video-container decode and temporal sampling "
       "are not implemented; use the grouped frame-sequence preprocessing API with ordered encoded frames, or provide a "
       "supported video decoder adapter"},
      {"audio bytes", [](FakeContext& c) {
         c.spec.emplace();
         md::AudioPreprocessingProgram a;
         a.transforms.resize(2);
         a.transforms[0].op = "decode";
         a.transforms[1].op = "log_mel";
         a.transforms[1].num_mel_bins = 80;
         c.spec->audio = a;
         // Three bytes cannot form a RIFF/WAVE header, so WAV decoding fails.
         c.env["bytes"] = encoded({1, 2, 3});
       },
       &run_audio_preprocess_adapter, {}, "failed to decode WAV: not a RIFF/WAVE file"},
      {"text assembly", [](FakeContext&) {}, &text_assembly_adapter_refusal, {},
       "text-assembly adapter 'vision' is an API-boundary contract and cannot be invoked inside a tensor workflow"},
  };
  for (const auto& c : cases) {
    FakeContext ctx;
    c.setup(ctx);
    auto r = c.handler(ctx, "vision", {{"encoded", "bytes"}}, c.outputs);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
}
