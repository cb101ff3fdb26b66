/*
 * Tests grouped media preprocessing, where output bindings declare shared, request-expanded or
 * token-packed layouts. The tests run PNG fixtures through plans built from those bindings and
 * check row counts, the pack_offsets and pack_owner companions, empty batches, how ownership
 * chains are checked, and the exact error texts.
 */
#include <gtest/gtest.h>

#include "fixture_files.hpp"
#include "vantro/preprocess/grouped.hpp"

using namespace vantro::preprocess;
namespace md = vantro::metadata;
using V = std::vector<std::int64_t>;

namespace {

// The dtype is set on both the binding and its contract. The contract also carries the shape and
// batch layout that the grouping checks read.
md::VisionOutputBinding binding(std::string name, std::string content, md::BatchLayout layout,
                                std::vector<md::TensorDimension> shape, std::string dtype = "fp32") {
  md::VisionOutputBinding b;
  b.name = std::move(name);
  b.content = std::move(content);
  b.dtype = dtype;
  md::TensorContract c;
  c.dtype = std::move(dtype);
  c.shape = std::move(shape);
  c.batch_layout = std::move(layout);
  b.contract = std::move(c);
  return b;
}

// A symbolic leading dimension "n" followed by a static 3 × 8 × 8.
std::vector<md::TensorDimension> pixel_shape() { return {std::string("n"), std::uint64_t{3}, std::uint64_t{8}, std::uint64_t{8}}; }

// Order matters: ownership_outputs runs on the bindings first, then the image program is compiled
// with no transforms. Request rows are computed last from the component, the bindings and
// plan.structural_names.
GroupedMediaPlan plan_for(std::vector<md::VisionOutputBinding> bindings) {
  GroupedMediaPlan plan;
  plan.component = "vision";
  plan.bindings = std::move(bindings);
  EXPECT_TRUE(ownership_outputs(plan));
  md::VisionPreprocessingProgram none;
  plan.program = compile_image_program(std::vector<std::int64_t>{-1, 3, 8, 8}, none, nullptr).value();
  plan.request_rows = request_output_rows(plan.component, plan.bindings, plan.structural_names).value();
  return plan;
}

}  // namespace

// one_image is one request with one item, two_images is one request with two items, and two_parts
// is one request whose single item has two physical parts.
TEST(GroupedMedia, LayoutsAgainstRequestContributions) {
  const auto png = read_fixture("png_rgb8.png");
  const MediaRequest one_image{single_media_item(png)};
  const MediaRequest two_images{single_media_item(png), single_media_item(png)};
  const MediaRequest two_parts{MediaItem{png, png}};

  auto shared = plan_for({binding("pixels", "pixels", md::SharedLayout{}, pixel_shape())});
  auto ok = preprocess_grouped_media(shared, std::vector<MediaRequest>{one_image});
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->outputs[0].shape, (V{1, 3, 8, 8}));

  // A request-expanded layout on axis 0 that requires exactly 2 rows per request.
  auto expanded = plan_for({binding("pixels", "pixels", md::RequestExpanded{0, 2}, pixel_shape())});
  // Token packing on axis 0 with one ownership level that names "offsets" and "owner" as its
  // companion outputs.
  auto packed = [] {
    md::TokenPacked t;
    t.axis = 0;
    t.levels = {md::OwnershipLevel{"offsets", "owner", std::nullopt}};
    return t;
  }();
  auto token = plan_for({binding("pixels", "pixels", packed, pixel_shape()),
                         binding("offsets", "pack_offsets", md::SharedLayout{}, {std::string("r")}, "int64"),
                         binding("owner", "pack_owner", md::SharedLayout{}, {std::string("m")}, "int64")});
  struct Case {
    const GroupedMediaPlan* plan;
    std::vector<MediaRequest> requests;
    const char* message;
  };
  // Shared layout fails across two requests and also on two items in one request. One ownership
  // level cannot hold a two-part item. The expanded layout fails when the second request gives 1
  // item instead of 2.
  const Case cases[] = {
      {&shared, {one_image, one_image},
       "grouped preprocessing for component 'vision' is unsupported: output 'pixels' declares shared layout, but "
       "preprocessing received 2 physical media parts across 2 requests; media-derived rows cannot be broadcast as shared"},
      {&shared, {two_images},
       "grouped preprocessing for component 'vision' is unsupported: request 0 contributes 2 media items, but the authored "
       "outputs declare no token_packed ownership level and require exactly 1 request row(s)"},
      {&token, {two_parts},
       "grouped preprocessing for component 'vision' is unsupported: request 0 item 0 contains 2 physical parts, but the "
       "authored output contract declares 1 ownership level(s); a multi-part item requires two levels"},
      {&expanded, {two_images, one_image},
       "grouped preprocessing for component 'vision' is unsupported: request 1 contributes 1 media items, but the authored "
       "outputs declare no token_packed ownership level and require exactly 2 request row(s)"},
  };
  for (const auto& c : cases) {
    auto r = preprocess_grouped_media(*c.plan, c.requests);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }

  // Three images in total stack into 3 × 3 × 8 × 8. Offsets {0, 2, 3} are cumulative starts plus
  // the end, and owner {0, 0, 1} gives each image's request.
  auto tokens = preprocess_grouped_media(token, std::vector<MediaRequest>{two_images, one_image});
  ASSERT_TRUE(tokens) << tokens.error().display();
  ASSERT_EQ(tokens->outputs.size(), 3u);
  EXPECT_EQ(tokens->outputs[0].shape, (V{3, 3, 8, 8}));
  EXPECT_EQ(std::get<V>(tokens->outputs[1].data), (V{0, 2, 3}));
  EXPECT_EQ(std::get<V>(tokens->outputs[2].data), (V{0, 0, 1}));
}

// With no requests, a static inner extent gives shape {0, 3}. A symbolic inner extent is refused
// unless padding and pad_target supply it, which gives {0, 64}.
TEST(GroupedMedia, EmptyGroupsAndAssembly) {
  auto expanded = binding("pixels", "pixels", md::RequestExpanded{0, 2}, {std::string("batch"), std::uint64_t{3}});
  GroupedMediaPlan plan;
  plan.component = "vision";
  plan.bindings = {expanded};
  auto r = preprocess_grouped_media(plan, {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->outputs[0].shape, (V{0, 3}));
  plan.bindings[0].contract->shape = {std::string("batch"), std::string("patches")};
  EXPECT_EQ(preprocess_grouped_media(plan, {}).error().display(),
            "grouped preprocessing for component 'vision' is unsupported: empty output 'pixels' symbolic inner dimension "
            "'patches' has no exact static or processor-derived extent; refusing to invent extent zero");
  plan.bindings[0].contract->padding = {md::PaddedDimension{"patches", "lengths"}};
  plan.pad_target = 64;
  EXPECT_EQ(preprocess_grouped_media(plan, {})->outputs[0].shape, (V{0, 64}));

  // The program makes "pixels"; a plan that declares only another output gets it back as undeclared.
  const auto png = read_fixture("png_rgb8.png");
  // Marked optional so planning accepts it; the run still fails because the program produces
  // "pixels", which this plan does not declare.
  auto other = plan_for({binding("other", "original_size", md::SharedLayout{}, {std::string("n"), std::uint64_t{2}}, "int64")});
  other.bindings[0].optional = true;
  EXPECT_EQ(preprocess_grouped_media(other, std::vector<MediaRequest>{MediaRequest{single_media_item(png)}}).error().display(),
            "grouped media preprocessing failed: preprocessing produced undeclared outputs: pixels");
}

// Three planning errors in turn: an owner companion with the wrong content role, offsets reused as
// padding valid lengths, and a second packed output whose ownership chain names a different owner.
TEST(GroupedMedia, CompanionPlanning) {
  md::TokenPacked packed;
  packed.levels = {md::OwnershipLevel{"offsets", "owner", std::nullopt}};
  GroupedMediaPlan plan;
  plan.component = "vision";
  plan.bindings = {binding("pixels", "pixels", packed, pixel_shape()),
                   binding("offsets", "pack_offsets", md::SharedLayout{}, {std::string("r")}, "int64"),
                   binding("owner", "pixels", md::SharedLayout{}, {std::string("m")}, "int64")};
  EXPECT_EQ(ownership_outputs(plan).error().display(),
            "grouped media preprocessing failed: structural companion 'owner' is referenced as ownership owner map but "
            "carries content role 'pixels'; referenced ownership owner map must carry content role 'pack_owner'");
  plan.bindings[2].content = "pack_owner";
  plan.bindings[0].contract->padding = {md::PaddedDimension{"n", "offsets"}};
  EXPECT_EQ(ownership_outputs(plan).error().display(),
            "grouped media preprocessing failed: preprocessing output 'offsets' is referenced as both ownership offsets and "
            "padding valid lengths; one value cannot carry two structural meanings");
  plan.bindings[0].contract->padding.clear();
  auto other = packed;
  other.levels[0].owner = "owner2";
  plan.bindings.push_back(binding("more", "pixels", other, pixel_shape()));
  EXPECT_EQ(ownership_outputs(plan).error().display(),
            "grouped preprocessing for component 'vision' is unsupported: packed outputs do not share one ownership chain: "
            "output 'more' declares [(\"offsets\", \"owner2\")], while another output declares [(\"offsets\", \"owner\")]");
}

// The encoder batching kinds carry their fields and build their texts from them.
TEST(GroupedMediaErrors, EncoderBatchingTexts) {
  // Each factory must set the matching kind and build the whole message from its arguments.
  const struct {
    GroupedMediaError error;
    GroupedMediaError::Kind kind;
    const char* text;
  } cases[] = {
      {GroupedMediaError::missing_dimension("vision", "pixels", 1, 2, "patches", "batch_capacity budget 0"),
       GroupedMediaError::Kind::MissingDimension,
       "encoder component 'vision' port 'pixels' request 1 item 2 does not provide concrete extent 'patches' required "
       "by batch_capacity budget 0"},
      {GroupedMediaError::budget_overflow("vision", "pixels", {"patches", "tiles"}), GroupedMediaError::Kind::BudgetOverflow,
       "encoder component 'vision' port 'pixels' budget [\"patches\", \"tiles\"] overflowed while computing its "
       "materialized footprint"},
      {GroupedMediaError::single_item_exceeds_budget("vision", "pixels", 0, 3, {"patches"}, 4096, 1024),
       GroupedMediaError::Kind::SingleItemExceedsBudget,
       "encoder component 'vision' port 'pixels' request 0 item 3 materializes 4096 across budget [\"patches\"], "
       "exceeding declared max_total 1024; the item cannot be split into a valid invocation"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.display(), c.text);
  }
  // Errors that differ only in a field are different errors.
  EXPECT_NE(GroupedMediaError::single_item_exceeds_budget("vision", "pixels", 0, 3, {"patches"}, 4096, 1024),
            GroupedMediaError::single_item_exceeds_budget("vision", "pixels", 0, 3, {"patches"}, 4096, 2048));
}
