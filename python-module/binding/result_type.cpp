/*
 * Defines GenerateResult, whose instances each own a heap ResultRecord. new_result moves a record
 * into a fresh instance, and dealloc deletes it. Each getter converts the stored field into a new
 * Python object on every read. Instantiation is disallowed, so every instance comes from
 * new_result and always has a record. new_result needs add_result_class to have run first, since
 * it allocates from result_type.
 */
#include "result_type.hpp"

#include <memory>
#include <string>

#include "conversions.hpp"
#include "cpython.hpp"
#include "errors.hpp"
#include "vantro/base/display.hpp"

namespace vantro::python::binding {
namespace {

struct ResultObject {
  PyObject_HEAD
  ResultRecord* record;
};

PyTypeObject* result_type = nullptr;

void result_dealloc(PyObject* self) {
  // The record is deleted before the instance memory holding the pointer is freed.
  delete reinterpret_cast<ResultObject*>(self)->record;
  free_instance(self);
}

const ResultRecord& record_of(PyObject* self) { return *reinterpret_cast<ResultObject*>(self)->record; }

// Every read builds a new object, so changing the returned value does not change the stored
// record.
PyObject* result_text(PyObject* self, void*) { return new_str(record_of(self).text); }
PyObject* result_token_ids(PyObject* self, void*) { return id_list(record_of(self).token_ids); }
PyObject* result_finish_reason(PyObject* self, void*) { return new_str(record_of(self).finish_reason); }
PyObject* result_prefix_len(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(record_of(self).prefix_cache_hit_len);
}

PyObject* result_repr(PyObject* self) {
  // guarded turns a failed allocation during the string concatenation into MemoryError instead of
  // letting it escape.
  return guarded([&]() -> PyObject* {
    const ResultRecord& r = record_of(self);
    // Only the number of token ids is shown: a result with three ids prints "token_ids=3".
    std::string text = "GenerateResult(text=" + display::quoted(r.text) +
                       ", token_ids=" + std::to_string(r.token_ids.size()) +
                       ", finish_reason=" + display::quoted(r.finish_reason) +
                       ", prefix_cache_hit_len=" + std::to_string(r.prefix_cache_hit_len) + ")";
    return new_str(text);
  });
}

PyGetSetDef result_getset[] = {
    {"text", result_text, nullptr, nullptr, nullptr},
    {"token_ids", result_token_ids, nullptr, nullptr, nullptr},
    {"finish_reason", result_finish_reason, nullptr, nullptr, nullptr},
    {"prefix_cache_hit_len", result_prefix_len, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot result_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(result_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(result_repr)},
    {Py_tp_getset, result_getset},
    {0, nullptr},
};

PyType_Spec result_spec = {"vantro.GenerateResult", sizeof(ResultObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, result_slots};

}  // namespace

int add_result_class(PyObject* module) { return add_class(module, "GenerateResult", result_type, result_spec); }

PyObject* new_result(ResultRecord record) {
  // The record sits in a unique_ptr until the instance exists, so if alloc_instance fails the
  // record is freed and the null result is returned.
  auto owned = std::make_unique<ResultRecord>(std::move(record));
  PyObject* obj = alloc_instance(result_type);
  if (!obj) return nullptr;
  reinterpret_cast<ResultObject*>(obj)->record = owned.release();
  return obj;
}

}  // namespace vantro::python::binding
