// The `GenerateResult` class: a read-only view of one generation's result.
#pragma once

#include <Python.h>

#include "vantro/python/owner.hpp"

namespace vantro::python::binding {

int add_result_class(PyObject* module);

// A new GenerateResult holding `record`. The class must have been added to a module.
PyObject* new_result(ResultRecord record);

}  // namespace vantro::python::binding
