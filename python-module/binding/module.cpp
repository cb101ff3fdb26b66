// The `_vantro` extension module (CPython limited API): its attributes and classes. Built once per
// engine factory: the shipped module loads the real engine, the test module a scripted one.
//
//   cpython.*        owned references, the interpreter lock, type objects
//   errors.*         error values as exceptions; the boundary's mapping of escaping exceptions
//   arguments.*      binding fast-call arguments to parameters
//   conversions.*    Python objects to the front end's values and back
//   result_type.*    the GenerateResult class
//   engine_type.*    the Engine class and its methods
//   stream_bridge.*  a streamed generation's link to its Python callback
//   owner_state.*    the owner thread's interpreter thread state, and the release of an owner
#include <Python.h>

#include "cpython.hpp"
#include "engine_type.hpp"
#include "errors.hpp"
#include "result_type.hpp"

#ifndef VANTRO_MODULE_NAME
#error "VANTRO_MODULE_NAME must name the extension module"
#endif
#define VANTRO_CONCAT2(a, b) a##b
#define VANTRO_CONCAT(a, b) VANTRO_CONCAT2(a, b)
#define VANTRO_STRINGIFY2(a) #a
#define VANTRO_STRINGIFY(a) VANTRO_STRINGIFY2(a)

namespace {

using namespace vantro::python::binding;

constexpr const char* kModuleDoc =
    "vantro \xE2\x80\x94 ONNX Runtime-backed text generation. It offers the same API as the generation "
    "module of its maker's other runtime, implemented on ONNX Runtime.";

int exec_module(PyObject* module) {
  PyObject* ok = guarded([&]() -> PyObject* {
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not a module", type_name(module).c_str());
      return nullptr;
    }
    if (PyModule_AddStringConstant(module, "__version__", "0.1.0-dev.6") < 0) return nullptr;
    Ref doc(PyUnicode_FromString(kModuleDoc));
    if (!doc.p || PyObject_SetAttrString(module, "__doc__", doc.p) < 0) return nullptr;
    if (add_engine_class(module) < 0) return nullptr;
    if (add_result_class(module) < 0) return nullptr;
    return Py_NewRef(Py_None);
  });
  if (!ok) return -1;
  Py_DECREF(ok);
  return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, VANTRO_STRINGIFY(VANTRO_MODULE_NAME), "", 0, nullptr, module_slots,
    nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" PyMODINIT_FUNC VANTRO_CONCAT(PyInit_, VANTRO_MODULE_NAME)(void) {
  return PyModuleDef_Init(&module_def);
}
