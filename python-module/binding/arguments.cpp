/*
 * Assigns fast-call positional values and keyword names to a table of parameters, one output slot
 * per parameter, and raises the TypeError texts Python itself uses.
 */
#include "arguments.hpp"

namespace vantro::python::binding {

bool bind_arguments(const char* function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  Py_ssize_t positional = 0;
  // out[0..nargs) are filled in table order, so the positional parameters must come first in
  // params.
  for (const Param& p : params)
    if (!p.keyword_only) ++positional;
  if (nargs > positional) {
    // For example, with 1 positional parameter and nargs 2, the message reads "takes 1 positional
    // argument but 2 were given".
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", function,
                 positional, positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
  // Null marks a parameter as not given; the duplicate and required checks below rely on this.
  for (std::size_t i = 0; i < params.size(); ++i) out[i] = nullptr;
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    std::size_t match = params.size();
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) {
        match = i;
        break;
      }
    }
    if (match == params.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function, key);
      return false;
    }
    // The slot was already filled, either by position or by an earlier keyword.
    if (out[match]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   params[match].name);
      return false;
    }
    // In the fast-call layout, keyword values follow the positional ones in args, in kwnames
    // order.
    out[match] = args[nargs + k];
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i].required && !out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", function, params[i].name);
      return false;
    }
  }
  return true;
}

}  // namespace vantro::python::binding
