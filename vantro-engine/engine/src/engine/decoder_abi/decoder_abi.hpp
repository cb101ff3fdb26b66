// The one conversion from the metadata document's decoder record to the runtime binding's
// `ort::DecoderAbi`, the input decode sessions take (the binding does not depend on the metadata
// library, so it keeps its own small struct).
#pragma once

#include "vantro/metadata/legacy.hpp"
#include "vantro/ort/decoder_abi.hpp"

namespace vantro::engine {

ort::DecoderAbi to_ort_decoder_abi(const metadata::DecoderAbi& abi);

}  // namespace vantro::engine
