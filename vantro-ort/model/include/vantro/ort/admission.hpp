// Admission of a workflow package's ONNX components: the workflow's port, contract, invocation and
// speculative declarations checked against the component graphs before anything runs.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "vantro/metadata/types.hpp"
#include "vantro/ort/error.hpp"

namespace vantro::ort {

// `onnx_components` maps each ONNX component's name to its resolved model path. The first failed
// check is returned as InvalidArgument.
Status admit_workflow_components(const metadata::WorkflowSpecWire& workflow,
                                 const std::map<std::string, std::filesystem::path>& onnx_components,
                                 const metadata::SpeculativeContract* speculative);

}  // namespace vantro::ort
