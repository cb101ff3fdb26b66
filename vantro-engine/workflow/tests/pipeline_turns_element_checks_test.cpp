/*
 * Table-driven tests for the turn element checks. Candidate-tree values are split into rows of
 * width two and checked for probability sums, negative probabilities and non-finite logits.
 * Decoder state pairs are inverted into a map, KV capacity is rendered as text, and proposed
 * tokens are decoded one id at a time through a TokenTextDecoder. Developer debug forms are
 * compared as exact strings, and each check case states its expected error text or an empty string
 * for a pass.
 */
#include <gtest/gtest.h>

#include <limits>

#include "pipeline/turns/element_checks.hpp"

namespace {

using namespace vantro::engine::turns;
using namespace vantro::metadata;
using vantro::TokenId;

TEST(ElementChecks, CandidateTreeRows) {
  // Infinity drives the non-finite case; in logits mode a negative value passes but a non-finite
  // one does not.
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::vector<float> values;
    bool probabilities;
    std::string error;  // empty: passes
  } cases[] = {
      {"sum within tolerance", {0.5f, 0.49995f, 1.0f, 0.0f}, true, ""},
      {"sum outside tolerance", {1.0f, 0.0f, 0.5f, 0.4998f}, true, "candidate-tree target row 1 sums to 0.99979997, expected 1"},
      {"negative probability", {1.5f, -0.5f}, true, "candidate-tree target row 0 contains a negative probability"},
      {"negative logit", {-3.0f, 2.0f}, false, ""},
      {"infinite logit", {0.0f, 1.0f, inf, 0.0f}, false, "candidate-tree target row 1 contains a non-finite value"},
  };
  for (const auto& c : cases) {
    // A width of 2 splits each four-value vector into two rows; in the "outside" case row 1 sums
    // 0.5 + 0.4998, printed as 0.99979997, which falls outside the tolerance that the first case's
    // 0.99995 stays inside.
    auto rows = check_candidate_tree_rows("target", c.values, 2, c.probabilities);
    if (c.error.empty()) {
      ASSERT_TRUE(rows) << c.name << ": " << rows.error().to_string();
      ASSERT_EQ(rows->size(), c.values.size() / 2) << c.name;
      // Comparing the raw second value shows that a passing row keeps its input values instead of
      // being rescaled to sum exactly to 1.
      EXPECT_EQ((*rows)[0][1], c.values[1]) << c.name << ": rows are not renormalised";
    } else {
      ASSERT_FALSE(rows) << c.name;
      EXPECT_EQ(rows.error().to_string(), c.error) << c.name;
    }
  }
}

TEST(ElementChecks, SmallMapsAndTexts) {
  // "present.0" appears twice and the expected map keeps "past.x", so the later pair wins and the
  // map is keyed by the present name.
  const std::pair<std::string, std::string> pairs[] = {{"past.0", "present.0"}, {"past.x", "present.0"}, {"a", "b"}};
  EXPECT_EQ(decoder_state_pair_map(pairs),
            (std::map<std::string, std::string>{{"present.0", "past.x"}, {"b", "a"}}));
  EXPECT_EQ(kv_capacity_text(4096), "4096");
  EXPECT_EQ(kv_capacity_text(std::nullopt), "unknown");
}

// Renders ids 0 to 9 as "<id>" and fails on any larger id, so a test can see both a decoded piece
// list and the message of the first failure.
class PieceDecoder final : public vantro::engine::values::TokenTextDecoder {
 public:
  std::expected<std::string, vantro::ort::OrtError> decode_token_ids(std::span<const TokenId> ids) const override {
    std::string s;
    for (TokenId id : ids) {
      if (id > 9) return std::unexpected(vantro::ort::OrtError::tokenizer("no piece for " + std::to_string(id)));
      s += "<" + std::to_string(id) + ">";
    }
    return s;
  }
};

TEST(ElementChecks, ProposedTokensDecodeOneByOne) {
  PieceDecoder decoder;
  const TokenId ok[] = {1, 2};
  EXPECT_EQ(*decode_proposed_tokens(decoder, ok), (std::vector<std::string>{"<1>", "<2>"}));
  const TokenId bad[] = {1, 12, 13};
  // Decoding stops at 12, the first id with no piece, so 13 never reaches the message.
  EXPECT_EQ(decode_proposed_tokens(decoder, bad).error().to_string(), "Tokenizer error: no piece for 12");
}

TEST(ElementChecks, DeveloperForms) {
  EXPECT_EQ(debug_form(OwnershipLevel{"off", "own", std::nullopt}),
            "OwnershipLevel { offsets: \"off\", owner: \"own\", extent: None }");
  EXPECT_EQ(debug_form(OwnershipLevel{"off", "own", OwnershipExtent::Produced}),
            "OwnershipLevel { offsets: \"off\", owner: \"own\", extent: Some(Produced) }");
  TensorContract c;
  c.dtype = "float32";
  // The shape mixes a fixed extent, a named symbol and an AnyDim, which the debug form prints as
  // 1, "T" in quotes, and Any.
  c.shape = {std::uint64_t{1}, std::string("T"), AnyDim{}};
  c.batch_layout = RequestExpanded{0, 2};
  EXPECT_EQ(debug_form(c),
            "TensorContract { dtype: \"float32\", shape: [1, \"T\", Any], optional: false, batch_layout: "
            "RequestExpanded { axis: 0, factor: 2 }, padding: [] }");
  EXPECT_EQ(debug_form(DFlashProjectionLayout::VocabularyHidden), "VocabularyHidden");
}

}  // namespace
