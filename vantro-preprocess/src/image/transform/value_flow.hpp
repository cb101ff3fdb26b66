// The passes over explicitly named image programs: value flow, output bindings and branches.
#pragma once
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "vantro/preprocess/image.hpp"

namespace vantro::preprocess {

// The normalize step of a transform, its mean and std required with three values each.
std::expected<PixelValueStep, PreprocessError> normalize_step(const metadata::VisionTransform& t);

// Checks names, counts and kinds of the values between transforms and the sources of the output
// bindings; gives the value steps on the path of every named value.
std::expected<std::map<std::string, std::vector<PixelValueStep>>, PreprocessError> check_named_value_flow(
    const std::vector<metadata::VisionTransform>& transforms, const std::vector<metadata::VisionOutputBinding>& outputs);

}  // namespace vantro::preprocess
