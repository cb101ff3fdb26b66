// Errors at the Python boundary: the front end's error values raised as Python exceptions, and the
// mapping of anything a method body throws.
#pragma once

#include <Python.h>

#include <string_view>
#include <utility>

#include "vantro/base/try.hpp"
#include "vantro/python/owner.hpp"

namespace vantro::python::binding {

// Each raises and returns null, the value a method returns with an exception set.
PyObject* raise(const PyErrorValue& error);
PyObject* raise(PyObject* type, std::string_view message);
PyObject* raise_call_failure(CallFailure failure);

// The boundary's mapping for `vantro::base::guard`: allocation failure becomes MemoryError, any
// other escaping exception SystemError("vantro internal error: ...").
PyObject* python_failure(const base::Failure& failure);

// Runs a method body; no C++ exception crosses into the interpreter.
template <typename Body>
PyObject* guarded(Body&& body) {
  return base::guard(python_failure, std::forward<Body>(body));
}

// Prefixes a pending TypeError with the argument's name ("argument 'name': ..."); other errors
// pass unchanged.
void name_argument_in_error(const char* name);

}  // namespace vantro::python::binding
