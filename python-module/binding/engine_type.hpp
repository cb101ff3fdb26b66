// The `Engine` class: `from_dir` starts an engine on its owner thread; `generate`,
// `generate_stream` and `tokenize` run there through the command channel.
#pragma once

#include <Python.h>

namespace vantro::python::binding {

int add_engine_class(PyObject* module);

}  // namespace vantro::python::binding
