// The token-embedding table and output projection a DFlash proposer shares, read from the
// dflash-weights fixture model: values, scaling, refusals and the per-pipeline caches.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "speculative/dflash_shared_weights.hpp"

namespace {

using namespace vantro::engine;
using namespace vantro::engine::speculative;

// Loads the token-embedding table and the output projection from a fixture ONNX model, and checks
// their values, scaling and refusals. Lookups go through a component map naming "target", which
// has an ONNX file, and "binding", which has none. The load_table and load_projection helpers
// throw away their read counter or use a fresh cache per call, so each case reads the file. The
// cache test instead shares one DFlashWeightCache across calls and deletes the model between them.
// Fixture element i holds i / 8, multiplied by any declared scale.
const std::filesystem::path kModel = std::filesystem::path(VANTRO_FIXTURES_DIR) / "speculative" / "dflash-weights" /
                                     "model.onnx";

// Only the file name is stored for "target"; the directory is supplied separately in
// DFlashComponentFiles. "binding" gets a non-ONNX implementation so the refusal for a component
// without an ONNX artifact can be exercised.
std::map<std::string, vantro::metadata::WorkflowComponent> component_table(const std::filesystem::path& model) {
  std::map<std::string, vantro::metadata::WorkflowComponent> table;
  table["target"].implementation = vantro::metadata::OnnxImplementation{model.filename().string()};
  table["binding"].implementation = vantro::metadata::BindingImplementation{};
  return table;
}

// DFlashComponentFiles holds a pointer to this map, so it must outlive every value components()
// returns; a namespace-scope object does.
const auto kComponents = component_table(kModel);

// The model file name stored in kComponents resolves against this directory.
DFlashComponentFiles components() { return {&kComponents, kModel.parent_path()}; }

// The read counter is local and discarded; these tests look only at the returned table or error.
std::expected<TokenEmbeddingTable, EngineError> load_table(const DFlashComponentFiles& files,
                                                           const vantro::metadata::TokenEmbeddingSource& source) {
  std::uint64_t reads = 0;
  return load_token_embedding_table(files, source, reads);
}

// The cache is created per call, so no projection load here is served from an earlier one.
std::expected<std::shared_ptr<const vantro::ort::OrtTensor>, EngineError> load_projection(
    const DFlashComponentFiles& files, const vantro::metadata::DFlashOutputProjection& projection) {
  DFlashWeightCache cache;
  return load_dflash_output_projection(cache, files, projection);
}

// Without a scale the table is returned as stored in the model.
vantro::metadata::TokenEmbeddingSource source(const char* table, std::optional<float> scale = std::nullopt) {
  return {"target", table, scale};
}

// A failed conversion yields an empty vector, which the callers' size assertions then catch as a
// test failure.
std::vector<float> values(const vantro::ort::OrtTensor& tensor) {
  auto v = tensor.to_vec_f32_lossy();
  return v ? *v : std::vector<float>();
}

// The f16 case checks that the scale is applied after conversion. For example, element 17 of
// embed_f16 with scale 2 is 17 / 8 * 2 = 4.25. Every expected value is exactly representable, so
// exact equality is used.
TEST(DFlashSharedWeights, EmbeddingTablesAreReadAndScaled) {
  const struct {
    const char* table;
    std::optional<float> scale;
    float factor;
  } cases[] = {{"embed", std::nullopt, 1.0f}, {"embed", 0.5f, 0.5f}, {"embed_f16", 2.0f, 2.0f}};
  for (const auto& c : cases) {
    auto table = load_table(components(), source(c.table, c.scale));
    ASSERT_TRUE(table) << c.table << ": " << table.error().to_string();
    // Each fixture table is 16 rows by 8 columns, 128 elements in all.
    EXPECT_EQ(table->vocab, 16u);
    EXPECT_EQ(table->hidden, 8u);
    EXPECT_EQ(table->tensor.shape(), (std::vector<std::int64_t>{16, 8}));
    const auto got = values(table->tensor);
    ASSERT_EQ(got.size(), 128u) << c.table;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], static_cast<float>(i) / 8 * c.factor) << c.table << " element " << i;
    }
  }
}

TEST(DFlashSharedWeights, RefusalsNameTheItem) {
  const auto path = kModel.string();
  const struct {
    vantro::metadata::TokenEmbeddingSource source;
    std::string error;
  } cases[] = {
      {{"draft", "embed", std::nullopt}, "token_embedding names component 'draft', which has no ONNX artifact"},
      {{"binding", "embed", std::nullopt}, "token_embedding names component 'binding', which has no ONNX artifact"},
      {source("nothing"), "token_embedding.table 'nothing' is not a value in component 'target' (" + path + ")"},
      {source("hidden"), "token_embedding.table 'hidden' in 'target' is not an initializer"},
      {source("cube"), "token_embedding.table 'cube' must be a [vocab, hidden] matrix, found rank 3"},
      {source("embed_i8", 0.5f),
       "failed to apply the declared token_embedding.scale 0.5 to 'embed_i8' of component 'target': "
       "token_embedding.scale is declared for a Int8 table; a normalizer is only meaningful on a float table, so "
       "either drop the scale or export the table scaled"},
  };
  for (const auto& c : cases) {
    auto table = load_table(components(), c.source);
    ASSERT_FALSE(table) << c.source.table;
    // chained() is compared in full, so the int8 case checks both the outer context and its cause
    // after the colon; changing either text breaks this case.
    EXPECT_EQ(table.error().chained(), c.error);
  }
  // An unscaled int8 table is carried as it is.
  auto int8 = load_table(components(), source("embed_i8"));
  ASSERT_TRUE(int8) << int8.error().to_string();
  EXPECT_EQ(int8->tensor.element_type(), vantro::ort::TensorElementType::Int8);
}

// The projection fixture is stored as [8, 16] and holds each element's index as its value, so
// element 17 reads 17.
TEST(DFlashSharedWeights, OutputProjections) {
  auto proj = load_projection(components(), {"target", "proj", "projection", {}});
  ASSERT_TRUE(proj) << proj.error().to_string();
  EXPECT_EQ((*proj)->shape(), (std::vector<std::int64_t>{8, 16}));
  const auto got = values(**proj);
  ASSERT_EQ(got.size(), 128u);
  EXPECT_EQ(got[17], 17.0f);
  const auto path = kModel.string();
  const struct {
    const char* component;
    const char* initializer;
    std::string error;
  } cases[] = {
      {"draft", "proj", "DFlash output projection names component 'draft', which has no ONNX artifact"},
      {"target", "nothing",
       "DFlash output projection initializer 'nothing' is not a value in component 'target' (" + path + ")"},
      {"target", "hidden", "DFlash output projection 'hidden' in component 'target' is not an immutable initializer"},
      {"target", "cube", "DFlash output projection 'cube' must be a rank-2 matrix, found shape [2, 2, 2]"},
      {"target", "proj_i64", "DFlash output projection 'proj_i64' must be floating, got Int64"},
  };
  // Unlike the embedding refusals, these are compared through to_string().
  for (const auto& c : cases) {
    auto refused = load_projection(components(), {c.component, c.initializer, "projection", {}});
    ASSERT_FALSE(refused) << c.initializer;
    EXPECT_EQ(refused.error().to_string(), c.error);
  }
}

// Each entry is read from the model once: after the file is gone the cache still serves it, while
// a new key (the same table with a scale) has to read and fails.
TEST(DFlashSharedWeights, CachesReadEachEntryOnce) {
  // The test works on a private copy, so deleting it leaves the shared fixture intact; remove_all
  // first clears leftovers from an earlier run.
  const auto dir = std::filesystem::temp_directory_path() / "vantro-dflash-weights-cache";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto model = dir / "model.onnx";
  std::filesystem::copy_file(kModel, model);
  // The map is built from the copy's path so lookups resolve inside the temporary directory.
  const auto table = component_table(model);
  const DFlashComponentFiles artifacts{&table, dir};
  DFlashWeightCache cache;
  auto first = resident_token_embedding_table(cache, artifacts, source("embed"));
  ASSERT_TRUE(first) << first.error().to_string();
  auto projection = load_dflash_output_projection(cache, artifacts, {"target", "proj", "projection", {}});
  ASSERT_TRUE(projection) << projection.error().to_string();
  // Once the file is gone any real read fails, so the successful calls below can only have come
  // from the cache.
  std::filesystem::remove(model);
  auto again = resident_token_embedding_table(cache, artifacts, source("embed"));
  ASSERT_TRUE(again) << again.error().to_string();
  // Pointer equality shows the same resident tensor is handed out again, not a fresh equal one.
  EXPECT_EQ(again->get(), first->get());
  auto projection_again = load_dflash_output_projection(cache, artifacts, {"target", "proj", "projection", {}});
  ASSERT_TRUE(projection_again) << projection_again.error().to_string();
  EXPECT_EQ(projection_again->get(), projection->get());
  // The scale is part of the cache key, so this lookup misses the cache and must read the deleted
  // file.
  EXPECT_FALSE(resident_token_embedding_table(cache, artifacts, source("embed", 0.5f)));
  std::filesystem::remove_all(dir);
}

}  // namespace
