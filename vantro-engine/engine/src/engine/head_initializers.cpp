/*
 * Loads a target decoder graph and exposes two of its initializers, the token embedding and the LM
 * head, as weight tables for a draft head. Both tables are built from one loaded model held by a
 * shared pointer. Each table answers element reads by calling read_target_weight_element on its
 * TargetSharedWeight. Any failure, whether returned or raised as a base::Failure, comes back as an
 * EngineError.
 */
#include "head_initializers.hpp"

#include <fmt/format.h>

#include "engine/errors/conversions.hpp"
#include "speculative/head_weights.hpp"
#include "speculative/target_weights.hpp"
#include "vantro/base/try.hpp"

namespace vantro::engine::speculative_setup {
namespace {

// Adapts a TargetSharedWeight to the TargetWeightTable interface. rows and columns report the
// weight's recorded extents, and at() reads one element per call, passing that read's error
// through unchanged.
class SharedWeightTable final : public TargetWeightTable {
 public:
  explicit SharedWeightTable(speculative::TargetSharedWeight weight) : weight_(std::move(weight)) {}
  std::uint64_t rows() const override { return weight_.rows; }
  std::uint64_t columns() const override { return weight_.columns; }
  HeadExpected<float> at(std::uint64_t row, std::uint64_t column) const override {
    return speculative::read_target_weight_element(weight_, row, column);
  }

 private:
  speculative::TargetSharedWeight weight_;
};

}  // namespace

// Both initializers are located and their shapes checked against hidden before either is wrapped.
// A wrong name or shape therefore fails before any table exists.
HeadExpected<TargetHeadInitializers> load_target_head_initializers(const std::filesystem::path& target_graph,
                                                                   const std::string& embedding_name,
                                                                   const std::string& lm_head_name,
                                                                   std::uint64_t hidden) {
  // Turns a base::Failure raised inside the guarded body into the same unexpected EngineError that
  // the body itself returns.
  const auto on_failure = [](const base::Failure& f) { return std::unexpected(EngineError::from_failure(f)); };
  return base::guard(on_failure, [&]() -> HeadExpected<TargetHeadInitializers> {
    auto loaded = orvik::loader::read_and_load_model(target_graph);
    if (!loaded) {
      return std::unexpected(EngineError(std::move(loaded.error()))
                                 .with_context(fmt::format("Failed to load target initializers from '{}'",
                                                           target_graph.string())));
    }
    // The model is moved into a shared pointer and handed to target_shared_weight for each of the
    // two weights, so both tables refer to the same loaded model.
    const auto model = std::make_shared<const orvik::loader::LoadedModel>(std::move(*loaded));
    VANTRO_TRY_ASSIGN(auto embedding, speculative::find_target_initializer(*model, embedding_name));
    VANTRO_TRY_ASSIGN(auto lm_head, speculative::find_target_initializer(*model, lm_head_name));
    // check_target_head_shapes yields the layout whose vocab is the embedding's first extent. The
    // LM head's element type is passed through as its IR data type.
    VANTRO_TRY_ASSIGN(const auto layout,
                      speculative::check_target_head_shapes(embedding_name, embedding.dims, lm_head_name, lm_head.dims,
                                                            static_cast<orvik::ir::DataType>(lm_head.element_type),
                                                            hidden));
    // The LM head may be either [hidden, vocab] or [vocab, hidden], so its rows and columns come
    // straight from its own dims. For example, dims [4096, 32000] give 4096 rows and 32000
    // columns.
    const auto lm_rows = static_cast<std::uint64_t>(lm_head.dims[0]);
    const auto lm_columns = static_cast<std::uint64_t>(lm_head.dims[1]);
    // The embedding is viewed as vocab rows by hidden columns.
    VANTRO_TRY_ASSIGN(auto embedding_weight,
                      speculative::target_shared_weight(model, std::move(embedding), layout.vocab, hidden));
    VANTRO_TRY_ASSIGN(auto lm_head_weight,
                      speculative::target_shared_weight(model, std::move(lm_head), lm_rows, lm_columns));
    TargetHeadInitializers out;
    out.embedding = std::make_shared<const SharedWeightTable>(std::move(embedding_weight));
    out.lm_head = std::make_shared<const SharedWeightTable>(std::move(lm_head_weight));
    out.vocab = layout.vocab;
    return out;
  });
}

}  // namespace vantro::engine::speculative_setup
