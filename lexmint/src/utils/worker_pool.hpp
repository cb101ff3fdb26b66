// The tokenizer's parallel paths run on the process-wide worker pool.
#pragma once

#include "vantro/base/worker_pool.hpp"

namespace lexmint::detail {

using vantro::base::parallel_for;

}  // namespace lexmint::detail
