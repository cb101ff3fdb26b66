// The engine factory an extension module is built with.
#pragma once

#include "vantro/python/owner.hpp"

namespace vantro::python {

EngineFactory module_engine_factory();

}  // namespace vantro::python
