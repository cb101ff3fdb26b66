// Tensor contracts for workflow tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "vantro/metadata/types.hpp"

namespace vantro::engine::test_contracts {

// Builds a contract by moving the dtype, the shape and the batch layout into it; when no layout is
// given, the batch layout is a default-constructed SharedLayout.
inline metadata::TensorContract contract(std::string dtype, std::vector<metadata::TensorDimension> shape,
                                         metadata::BatchLayout layout = metadata::SharedLayout{}) {
  metadata::TensorContract c;
  c.dtype = std::move(dtype);
  c.shape = std::move(shape);
  c.batch_layout = std::move(layout);
  return c;
}

}  // namespace vantro::engine::test_contracts
