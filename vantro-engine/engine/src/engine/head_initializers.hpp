// The target's own embedding and LM-head initializers as a draft head's weights: read from the
// target decoder graph, checked against the head's hidden size and read in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "head_setup.hpp"

namespace vantro::engine::speculative_setup {

// The embedding must be [vocab, hidden]; the LM head [hidden, vocab] or [vocab, hidden]. The
// vocabulary is the embedding's first extent.
HeadExpected<TargetHeadInitializers> load_target_head_initializers(const std::filesystem::path& target_graph,
                                                                   const std::string& embedding_name,
                                                                   const std::string& lm_head_name,
                                                                   std::uint64_t hidden);

}  // namespace vantro::engine::speculative_setup
