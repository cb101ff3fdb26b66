/*
 * Turns the front end's error values and any failure escaping a method body into pending Python
 * exceptions. Every raising function here sets the exception and returns null, so a method can
 * return that result directly. name_argument_in_error rewrites a pending TypeError so its message
 * names the argument it came from.
 */
#include "errors.hpp"

#include <string>

#include "cpython.hpp"

namespace vantro::python::binding {
namespace {

PyObject* exception_type(PyErrorValue::Kind kind) {
  switch (kind) {
    case PyErrorValue::Kind::TypeError: return PyExc_TypeError;
    case PyErrorValue::Kind::FileNotFoundError: return PyExc_FileNotFoundError;
    case PyErrorValue::Kind::ValueError: return PyExc_ValueError;
    case PyErrorValue::Kind::RuntimeError: return PyExc_RuntimeError;
  }
  // Reached only by a Kind outside the four listed cases, which then surfaces as RuntimeError.
  return PyExc_RuntimeError;
}

}  // namespace

PyObject* raise(const PyErrorValue& error) {
  PyErr_SetString(exception_type(error.kind), error.message.c_str());
  return nullptr;
}

PyObject* raise(PyObject* type, std::string_view message) {
  // The copy gives PyErr_SetString a NUL-terminated buffer, which a string_view does not promise.
  PyErr_SetString(type, std::string(message).c_str());
  return nullptr;
}

PyObject* raise_call_failure(CallFailure failure) { return raise(call_failure_error(failure)); }

PyObject* python_failure(const base::Failure& failure) {
  switch (failure.kind) {
    case base::Failure::Kind::OutOfMemory: return PyErr_NoMemory();
    case base::Failure::Kind::Exception: {
      // Made without C++ allocation: this runs while an exception is being handled.
      Ref what(new_str(failure.what));
      if (!what.p) return nullptr;
      PyErr_Format(PyExc_SystemError, "vantro internal error: %U", what.p);
      return nullptr;
    }
    case base::Failure::Kind::Unknown: break;
  }
  PyErr_SetString(PyExc_SystemError, "vantro internal error: unknown exception");
  return nullptr;
}

void name_argument_in_error(const char* name) {
  // Any other pending exception, or none, is left exactly as it was.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // The Refs take over the fetched references, so the original exception is released on return
  // once the new TypeError replaces it.
  Ref t(type), v(value), b(tb);
  Ref text(value ? PyObject_Str(value) : nullptr);
  Py_ssize_t size = 0;
  const char* inner = text.p ? PyUnicode_AsUTF8AndSize(text.p, &size) : nullptr;
  // If the value is null or str() fails, that failure is cleared and the inner text is empty,
  // giving for example "argument 'prompt': ".
  if (!inner) {
    PyErr_Clear();
    inner = "";
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, inner);
}

}  // namespace vantro::python::binding
