// Binding a fast-call method's arguments to its parameters, with Python's own TypeError texts.
#pragma once

#include <Python.h>

#include <span>

namespace vantro::python::binding {

struct Param {
  const char* name;
  bool keyword_only;
  bool required;
};

// Binds fast-call arguments to `params`; out[i] is a borrowed reference or null when not given.
// False with a TypeError set on a bad call.
bool bind_arguments(const char* function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

// An optional argument given as something other than None.
inline bool given(PyObject* value) { return value && value != Py_None; }

}  // namespace vantro::python::binding
