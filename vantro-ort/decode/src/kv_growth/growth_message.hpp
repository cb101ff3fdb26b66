// The failure text of a shared-buffer capacity growth.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantro::ort::decode {

// `bytes_per_token` is absent when the current buffers do not give it; products and sums saturate.
std::string growth_failure_text(std::uint64_t old_capacity, std::uint64_t new_capacity, const std::string& cause,
                                std::optional<std::uint64_t> bytes_per_token);

}  // namespace vantro::ort::decode
