// Small CPython helpers shared by the binding: owned references, releasing the interpreter lock,
// type names, text, and the classes' type objects.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>
#include <utility>

namespace vantro::python::binding {

// Owned reference that releases on scope exit.
struct Ref {
  PyObject* p = nullptr;
  Ref() = default;
  explicit Ref(PyObject* o) : p(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p); }
  PyObject* release() {
    PyObject* o = p;
    p = nullptr;
    return o;
  }
};

// Never returns: the thread sleeps until the process exits.
[[noreturn]] void wait_for_process_exit() noexcept;

// Runs `f`, a call into the interpreter that may take its lock. Once the interpreter finalizes, a
// thread other than the finalizing one that takes the lock is ended by an unwind; here it waits for
// the process to exit instead, because that unwind cannot pass the frames above (destructors, the
// owner thread's engine code) and would drop references without the lock. The interpreter's C
// functions raise nothing else, and the unwind carries no object to bind a typed handler to.
template <typename F>
decltype(auto) unless_thread_ended(F&& f) noexcept {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    wait_for_process_exit();
  }
}

// Releases the interpreter lock for its lifetime.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() {
    unless_thread_ended([this] { PyEval_RestoreThread(state_); });
  }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// The `__name__` of the object's type ("object" when it cannot be read).
std::string type_name(PyObject* obj);

// A new str from UTF-8 text; invalid sequences become U+FFFD.
PyObject* new_str(std::string_view text);

// Adds the class made from `spec` to `module` under `name`. Its type object is created once per
// process, kept in `cached` and reused by later imports.
int add_class(PyObject* module, const char* name, PyTypeObject*& cached, PyType_Spec& spec);

// A new instance of `type` through its tp_alloc slot; null with an exception set on failure.
PyObject* alloc_instance(PyTypeObject* type);

// Releases an instance through its type's tp_free slot, and the reference the instance held on
// its heap type.
void free_instance(PyObject* self);

// A fast-call method as a PyMethodDef entry's function.
template <typename F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace vantro::python::binding
