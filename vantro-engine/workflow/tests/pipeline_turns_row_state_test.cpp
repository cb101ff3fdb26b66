/*
 * Tests apply_row_plan, which rebuilds a tensor by picking whole rows along the batch axis that a
 * BatchLayout names, and the errors it returns instead of moving only part of the data. Each input
 * is an iota tensor whose values equal their row-major flat index, so an output lists exactly
 * which source elements landed where. The success table checks shapes and values for expanded,
 * aligned and shared layouts. The refusal table checks exact error texts for bad extents, indices,
 * axes and storage kinds.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "pipeline/turns/row_state.hpp"
#include "must.hpp"

using vantro::test::must;

namespace {

using namespace vantro::engine::turns;
using namespace vantro::metadata;
using vantro::ort::OrtTensor;

// Runs during static initialisation, before any test, so the ONNX Runtime library directory is
// known when the first tensor is built; the 0 overwrite flag keeps a value already set in the
// environment.
const bool kRuntimeDir = [] {
  ::setenv("VANTRO_ORT_LIB_DIR", VANTRO_TEST_ORT_DIR, 0);
  return true;
}();

// The element count is the product of the extents, so an empty shape gives one element and any
// zero extent gives none; values count up from 0 in row-major order.
OrtTensor iota(std::vector<std::int64_t> shape) {
  std::int64_t n = 1;
  for (auto e : shape) n *= e;
  std::vector<std::int64_t> data(static_cast<std::size_t>(n));
  std::iota(data.begin(), data.end(), 0);
  return must(OrtTensor::from_vec_i64(std::move(data), std::move(shape)));
}

// RowPlan is given as {selected source rows, expected source row count}; the selection may repeat
// a row or be empty, and the destination extent equals the selection size.
TEST(RowPlan, MovesRowsAlongTheLayout) {
  const struct {
    const char* name;
    std::vector<std::int64_t> shape;
    BatchLayout layout;
    RowPlan plan;
    std::vector<std::int64_t> out_shape;
    std::vector<std::int64_t> out;
  } cases[] = {
      // Shape [2, 6]: two outer slices of three requests with two rows each.
      {"expanded by 2, [2, 0]", {2, 6}, RequestExpanded{1, 2}, {{2, 0}, 3}, {2, 4}, {4, 5, 0, 1, 10, 11, 6, 7}},
      {"aligned, repeated", {3, 2}, RequestAligned{0}, {{1, 1}, 3}, {2, 2}, {2, 3, 2, 3}},
      {"aligned, empty selection", {3, 2}, RequestAligned{0}, {{}, 3}, {0, 2}, {}},
      {"shared ignores the plan", {2, 2}, SharedLayout{}, {{5, 5, 5}, 9}, {2, 2}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    const auto value = iota(c.shape);
    // Expanded case traced: axis 1 holds 3 requests of 2 rows, so picking requests 2 then 0 takes
    // values 4,5 then 0,1 from the first slice and 10,11 then 6,7 from the second, giving shape
    // [2, 4].
    auto moved = apply_row_plan(value, c.layout, c.plan);
    ASSERT_TRUE(moved) << c.name << ": " << moved.error().to_string();
    EXPECT_EQ(moved->shape(), c.out_shape) << c.name;
    EXPECT_EQ(*moved->to_vec_i64(), c.out) << c.name;
  }
}

// Every case must fail with an exact message; none may return a partly moved tensor.
TEST(RowPlan, RefusesWhatItCannotMoveWhole) {
  TokenPacked packed;
  const struct {
    const char* name;
    std::vector<std::int64_t> shape;
    BatchLayout layout;
    RowPlan plan;
    std::string message;
  } cases[] = {
      {"partial batch", {4, 2}, RequestAligned{0}, {{0, 1}, 3},
       "row plan expects 3 source rows, but tensor shape [4, 2] carries 4; refuse to move only part of a batch"},
      {"index beyond", {3, 2}, RequestAligned{0}, {{0, 3}, 3},
       "row selection maps destination 1 to source row 3, but only 3 rows exist"},
      {"not divisible", {5}, RequestExpanded{0, 2}, {{0}, 2},
       "row axis 0 extent 5 is not divisible by request expansion factor 2"},
      {"factor zero", {5}, RequestExpanded{0, 0}, {{0}, 2},
       "row axis 0 extent 5 is not divisible by request expansion factor 0"},
      {"axis outside", {5}, RequestAligned{1}, {{0}, 5}, "row axis 1 is outside tensor shape [5]"},
      {"token packed", {5}, packed, {{0}, 5},
       "cannot apply a positional row plan to token-packed storage without rebuilding its ownership companions; "
       "decline shared batching before mutation"},
      {"sequence state", {5}, RuntimeSequenceState{}, {{0}, 5},
       "cannot apply a positional row plan to runtime sequence state without a typed row state carrier; decline "
       "shared batching before mutation"},
  };
  // The extent must match the plan's source count exactly (4 against 3 fails), every index must be
  // below it, and an expansion factor of 0 is reported as not divisible.
  for (const auto& c : cases) {
    auto moved = apply_row_plan(iota(c.shape), c.layout, c.plan);
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error().to_string(), c.message) << c.name;
  }
  // context_row_plan_session_state prefixes an existing error with the quoted name of the session
  // state being moved.
  EXPECT_EQ(context_row_plan_session_state(vantro::engine::EngineError::message("x"), "kv").to_string(),
            "apply row plan to session state 'kv': x");
}

}  // namespace
