/*
 * Implements the shared CPython helpers: parking a thread until the process exits, reading type
 * names, building text, and creating, allocating and releasing instances of heap types.
 */
#include "cpython.hpp"

#include <unistd.h>

namespace vantro::python::binding {

void wait_for_process_exit() noexcept {
  // pause returns after each handled signal, so it is called in a loop.
  for (;;) ::pause();
}

std::string type_name(PyObject* obj) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (name.p) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.p, &size)) return std::string(text, size);
  }
  // Clears either the attribute lookup failure or the encoding failure before falling back to
  // "object".
  PyErr_Clear();
  return "object";
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

int add_class(PyObject* module, const char* name, PyTypeObject*& cached, PyType_Spec& spec) {
  if (!cached) cached = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  PyTypeObject* type = cached;
  if (!type) return -1;
  // PyModule_AddObject takes a reference only on success, so the extra reference keeps the cached
  // type alive; on failure that reference is given back.
  Py_INCREF(reinterpret_cast<PyObject*>(type));
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(reinterpret_cast<PyObject*>(type));
    return -1;
  }
  return 0;
}

PyObject* alloc_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  // nitems is 0 because these objects have a fixed size.
  return alloc(type, 0);
}

void free_instance(PyObject* self) {
  // The type is read before the memory is freed; the Py_DECREF afterwards drops the reference each
  // heap-type instance holds on its type.
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

}  // namespace vantro::python::binding
