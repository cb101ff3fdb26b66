// The token id shared by the tokenizer, the runtime binding and the engine.
#pragma once

#include <cstdint>

namespace vantro {

using TokenId = std::uint32_t;

}  // namespace vantro
