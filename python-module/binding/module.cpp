// The `_vantro` extension module (CPython limited API). Built once per engine factory: the shipped
// module loads the real engine, the test module a scripted one.
#include <Python.h>

#include <cxxabi.h>

#include <cfloat>
#include <cmath>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include "module_factory.hpp"
#include "vantro/base/display.hpp"
#include "vantro/python/owner.hpp"

#ifndef VANTRO_MODULE_NAME
#error "VANTRO_MODULE_NAME must name the extension module"
#endif
#define VANTRO_CONCAT2(a, b) a##b
#define VANTRO_CONCAT(a, b) VANTRO_CONCAT2(a, b)
#define VANTRO_STRINGIFY2(a) #a
#define VANTRO_STRINGIFY(a) VANTRO_STRINGIFY2(a)

namespace {

using vantro::python::CallFailure;
using vantro::python::EngineOwner;
using vantro::python::GenerateReply;
using vantro::python::PyErrorValue;
using vantro::python::ResultRecord;
using vantro::python::TokenizeReply;
namespace engine = vantro::engine;
namespace messages = vantro::python::messages;

constexpr const char* kModuleDoc =
    "vantro \xE2\x80\x94 ONNX Runtime-backed text generation. It offers the same API as the generation "
    "module of its maker's other runtime, implemented on ONNX Runtime.";

// ---- errors -----------------------------------------------------------------------------------

PyObject* exception_type(PyErrorValue::Kind kind) {
  switch (kind) {
    case PyErrorValue::Kind::TypeError: return PyExc_TypeError;
    case PyErrorValue::Kind::FileNotFoundError: return PyExc_FileNotFoundError;
    case PyErrorValue::Kind::ValueError: return PyExc_ValueError;
    case PyErrorValue::Kind::RuntimeError: return PyExc_RuntimeError;
  }
  return PyExc_RuntimeError;
}

PyObject* raise(const PyErrorValue& error) {
  PyErr_SetString(exception_type(error.kind), error.message.c_str());
  return nullptr;
}

PyObject* raise(PyObject* type, std::string_view message) {
  PyErr_SetString(type, std::string(message).c_str());
  return nullptr;
}

// Runs a method body; no C++ exception crosses into the interpreter. An internal failure becomes
// MemoryError (allocation) or SystemError.
template <typename Body>
PyObject* guarded(Body&& body) {
  try {
    return body();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_SystemError, "vantro internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "vantro internal error: unknown exception");
  }
  return nullptr;
}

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

std::string type_name(PyObject* obj) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__name__"));
  if (name.p) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(name.p, &size)) return std::string(text, size);
  }
  PyErr_Clear();
  return "object";
}

// Prefixes a pending TypeError with the argument's name; other errors pass unchanged.
void name_argument_in_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref t(type), v(value), b(tb);
  Ref text(value ? PyObject_Str(value) : nullptr);
  Py_ssize_t size = 0;
  const char* inner = text.p ? PyUnicode_AsUTF8AndSize(text.p, &size) : nullptr;
  if (!inner) {
    PyErr_Clear();
    inner = "";
  }
  PyErr_Format(PyExc_TypeError, "argument '%s': %s", name, inner);
}

// ---- argument binding ---------------------------------------------------------------------------

struct Param {
  const char* name;
  bool keyword_only;
  bool required;
};

// Binds fast-call arguments to `params`; out[i] is a borrowed reference or null when not given.
bool bind_arguments(const char* function, std::span<const Param> params, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
  Py_ssize_t positional = 0;
  for (const Param& p : params)
    if (!p.keyword_only) ++positional;
  if (nargs > positional) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional argument%s but %zd %s given", function,
                 positional, positional == 1 ? "" : "s", nargs, nargs == 1 ? "was" : "were");
    return false;
  }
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
    if (out[match]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                   params[match].name);
      return false;
    }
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

bool given(PyObject* value) { return value && value != Py_None; }

bool to_u64(PyObject* value, const char* name, std::uint64_t& out) {
  Ref index(PyNumber_Index(value));
  if (index.p) {
    out = PyLong_AsUnsignedLongLong(index.p);
    if (!(out == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return true;
  }
  name_argument_in_error(name);
  return false;
}

bool to_f32(PyObject* value, const char* name, float& out) {
  const double d = PyFloat_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) {
    name_argument_in_error(name);
    return false;
  }
  // Round to the nearest 32-bit float; magnitudes from 2^128 - 2^104 up round to infinity.
  constexpr double kOverflow = 340282356779733661637539395458142568448.0;
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
    out = std::fabs(d) >= kOverflow ? std::copysign(INFINITY, static_cast<float>(d > 0 ? 1 : -1))
                                    : std::copysign(FLT_MAX, static_cast<float>(d > 0 ? 1 : -1));
  } else {
    out = static_cast<float>(d);
  }
  return true;
}

bool str_utf8(PyObject* value, std::string& out) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);
  if (!text) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool to_str(PyObject* value, const char* name, std::string& out) {
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, got %s", name, type_name(value).c_str());
    return false;
  }
  return str_utf8(value, out);
}

bool to_stop_list(PyObject* value, std::vector<std::string>& out) {
  if (PyUnicode_Check(value) || !PySequence_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument 'stop': expected a list or tuple of str, got %s",
                 type_name(value).c_str());
    return false;
  }
  const Py_ssize_t n = PySequence_Size(value);
  if (n < 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item(PySequence_GetItem(value, i));
    if (!item.p) return false;
    if (!PyUnicode_Check(item.p)) {
      PyErr_Format(PyExc_TypeError, "argument 'stop': item %zd is %s, not str", i,
                   type_name(item.p).c_str());
      return false;
    }
    std::string entry;
    if (!str_utf8(item.p, entry)) return false;
    out.push_back(std::move(entry));
  }
  return true;
}

// Text of `str(value)`: unpaired surrogates pass through the encoding and every invalid sequence
// then decodes to U+FFFD.
bool path_text(PyObject* value, std::string& out) {
  Ref text(PyObject_Str(value));
  if (!text.p) return false;
  Ref bytes(PyUnicode_AsEncodedString(text.p, "utf-8", "surrogatepass"));
  if (!bytes.p) return false;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.p, &data, &size) != 0) return false;
  Ref decoded(PyUnicode_DecodeUTF8(data, size, "replace"));
  return decoded.p && str_utf8(decoded.p, out);
}

// ---- GenerateResult -----------------------------------------------------------------------------

struct ResultObject {
  PyObject_HEAD
  ResultRecord* record;
};

PyTypeObject* result_type = nullptr;
PyTypeObject* engine_type = nullptr;

void result_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  delete reinterpret_cast<ResultObject*>(self)->record;
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

const ResultRecord& record_of(PyObject* self) { return *reinterpret_cast<ResultObject*>(self)->record; }

PyObject* new_str(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* id_list(const std::vector<engine::TokenId>& ids) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(ids.size())));
  if (!list.p) return nullptr;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    PyObject* id = PyLong_FromUnsignedLong(ids[i]);
    if (!id) return nullptr;
    PyList_SetItem(list.p, static_cast<Py_ssize_t>(i), id);
  }
  return list.release();
}

PyObject* result_text(PyObject* self, void*) { return new_str(record_of(self).text); }
PyObject* result_token_ids(PyObject* self, void*) { return id_list(record_of(self).token_ids); }
PyObject* result_finish_reason(PyObject* self, void*) { return new_str(record_of(self).finish_reason); }
PyObject* result_prefix_len(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(record_of(self).prefix_cache_hit_len);
}

PyObject* result_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const ResultRecord& r = record_of(self);
    std::string text = "GenerateResult(text=" + vantro::display::quoted(r.text) +
                       ", token_ids=" + std::to_string(r.token_ids.size()) +
                       ", finish_reason=" + vantro::display::quoted(r.finish_reason) +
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

PyObject* new_result(ResultRecord record) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(result_type, Py_tp_alloc));
  PyObject* obj = alloc(result_type, 0);
  if (!obj) return nullptr;
  reinterpret_cast<ResultObject*>(obj)->record = nullptr;
  try {
    reinterpret_cast<ResultObject*>(obj)->record = new ResultRecord(std::move(record));
  } catch (...) {
    Py_DECREF(obj);
    throw;
  }
  return obj;
}

// ---- Engine -------------------------------------------------------------------------------------

struct EngineObject {
  PyObject_HEAD
  EngineOwner* owner;
};

EngineOwner& owner_of(PyObject* self) { return *reinterpret_cast<EngineObject*>(self)->owner; }

void engine_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Stops the owner thread and waits until it has released the engine. The owner thread takes the
  // interpreter lock only inside a stream callback, and no call (hence no callback) can be in
  // progress once the last reference is gone, so waiting here with the lock held cannot deadlock.
  try {
    delete reinterpret_cast<EngineObject*>(self)->owner;
  } catch (...) {
  }
  reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free))(self);
  Py_DECREF(type);
}

// Releases the interpreter lock for its lifetime.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

PyObject* engine_from_dir(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param params[] = {{"model_dir", false, true}, {"page_size", true, false}};
    PyObject* values[2];
    if (!bind_arguments("from_dir", params, args, nargs, kwnames, values)) return nullptr;
    std::optional<std::uint64_t> page_size;
    if (given(values[1])) {
      std::uint64_t v = 0;
      if (!to_u64(values[1], "page_size", v)) return nullptr;
      page_size = v;
    }
    std::string path;
    if (!path_text(values[0], path)) {
      PyErr_Clear();
      return raise(PyExc_TypeError, messages::kPathNotText);
    }
    if (auto checked = vantro::python::check_model_dir(path); !checked) return raise(checked.error());
    engine::EngineConfig config;
    if (page_size) {
      if (*page_size == 0) return raise(PyExc_ValueError, messages::kPageSizeZero);
      config.page_size = *page_size;
    }
    // The interpreter lock stays held while the engine loads: loading never needs it.
    auto owner = EngineOwner::start(vantro::python::module_engine_factory(), path, std::move(config));
    if (!owner) return raise(vantro::python::startup_error(path, owner.error()));
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(engine_type, Py_tp_alloc));
    PyObject* obj = alloc(engine_type, 0);
    if (!obj) return nullptr;
    reinterpret_cast<EngineObject*>(obj)->owner = owner->release();
    return obj;
  });
}

// Converts the generation arguments that follow `first` leading parameters.
bool convert_generate_args(PyObject* const* values, std::size_t first, vantro::python::GenerateArgs& out) {
  if (!to_str(values[0], "prompt", out.prompt)) return false;
  PyObject* const* v = values + first;
  float f = 0;
  std::uint64_t u = 0;
  if (v[0] && !to_u64(v[0], "max_tokens", out.max_tokens)) return false;
  if (given(v[1])) {
    if (!to_f32(v[1], "temperature", f)) return false;
    out.temperature = f;
  }
  if (given(v[2])) {
    if (!to_f32(v[2], "top_p", f)) return false;
    out.top_p = f;
  }
  if (given(v[3])) {
    if (!to_u64(v[3], "top_k", u)) return false;
    out.top_k = u;
  }
  if (given(v[4])) {
    if (!to_u64(v[4], "seed", u)) return false;
    out.seed = u;
  }
  if (given(v[5]) && !to_stop_list(v[5], out.stop)) return false;
  return true;
}

constexpr Param kGenerateOptions[] = {
    {"max_tokens", true, false}, {"temperature", true, false}, {"top_p", true, false},
    {"top_k", true, false},      {"seed", true, false},        {"stop", true, false},
};

PyObject* raise_call_failure(CallFailure failure) {
  return raise(vantro::python::call_failure_error(failure));
}

PyObject* reply_to_python(GenerateReply reply) {
  if (!reply) return raise(reply.error());
  return new_result(std::move(*reply));
}

PyObject* engine_generate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param params[] = {{"prompt", false, true},       kGenerateOptions[0], kGenerateOptions[1],
                                       kGenerateOptions[2], kGenerateOptions[3], kGenerateOptions[4],
                                       kGenerateOptions[5]};
    PyObject* values[7];
    if (!bind_arguments("generate", params, args, nargs, kwnames, values)) return nullptr;
    vantro::python::GenerateArgs converted;
    if (!convert_generate_args(values, 1, converted)) return nullptr;
    auto call = vantro::python::build_generate_call(std::move(converted));
    if (!call) return raise(call.error());

    Ref hold(Py_NewRef(self));
    std::expected<GenerateReply, CallFailure> reply;
    {
      AllowThreads unlocked;
      reply = owner_of(self).call<GenerateReply>(
          [call = std::move(*call)](vantro::python::EngineBackend& e) mutable {
            return vantro::python::run_generate(e, std::move(call), nullptr);
          });
    }
    if (!reply) return raise_call_failure(reply.error());
    return reply_to_python(std::move(*reply));
  });
}

// The generate-stream command's link to its caller: the callback (kept alive by the caller) and the
// exception it raised. It lives on the caller's side, so the owner thread never owns a Python
// object; it is read only once the reply has arrived or the owner thread is gone.
struct StreamBridge {
  PyObject* callback = nullptr;
  PyObject* error_type = nullptr;
  PyObject* error_value = nullptr;
  PyObject* error_traceback = nullptr;

  bool has_error() const { return error_type != nullptr; }
  void clear_error() {
    Py_CLEAR(error_type);
    Py_CLEAR(error_value);
    Py_CLEAR(error_traceback);
  }
  void store_error() {
    clear_error();
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
  }

  // Calls the callback with (text, token_id, finish_reason); false when it raised. Needs the lock.
  bool call_callback(std::string_view text, engine::TokenId token_id, const std::string* finish) {
    Ref py_text(new_str(text));
    if (!py_text.p) return false;
    Ref py_id(PyLong_FromUnsignedLong(token_id));
    if (!py_id.p) return false;
    Ref py_finish(finish ? new_str(*finish) : Py_NewRef(Py_None));
    if (!py_finish.p) return false;
    Ref result(PyObject_CallFunctionObjArgs(callback, py_text.p, py_id.p, py_finish.p, nullptr));
    return result.p != nullptr;
  }

  // Called on the owner thread for each event.
  std::expected<void, engine::EngineError> deliver(std::string_view text, engine::TokenId token_id,
                                                   const std::optional<engine::FinishReason>& finish) {
    std::string finish_text = finish ? finish->text() : std::string();
    PyGILState_STATE gil = PyGILState_Ensure();
    const bool raised = !call_callback(text, token_id, finish ? &finish_text : nullptr);
    if (raised) store_error();
    PyGILState_Release(gil);
    if (raised) return std::unexpected(engine::EngineError::message(std::string(messages::kCallbackRaised)));
    return {};
  }
};

// Keeps an interpreter thread state for the owner thread for the length of one stream command, so
// each event only takes and drops the lock instead of creating and destroying a thread state. The
// lock itself is held only inside the callbacks.
class OwnerThreadState {
 public:
  OwnerThreadState() : gil_(PyGILState_Ensure()), state_(PyEval_SaveThread()) {}
  ~OwnerThreadState() {
    PyEval_RestoreThread(state_);
    PyGILState_Release(gil_);
  }
  OwnerThreadState(const OwnerThreadState&) = delete;
  OwnerThreadState& operator=(const OwnerThreadState&) = delete;

 private:
  PyGILState_STATE gil_;
  PyThreadState* state_;
};

PyObject* engine_generate_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param params[] = {{"prompt", false, true},   {"callback", false, true},
                                       kGenerateOptions[0], kGenerateOptions[1], kGenerateOptions[2],
                                       kGenerateOptions[3], kGenerateOptions[4], kGenerateOptions[5]};
    PyObject* values[8];
    if (!bind_arguments("generate_stream", params, args, nargs, kwnames, values)) return nullptr;
    vantro::python::GenerateArgs converted;
    if (!convert_generate_args(values, 2, converted)) return nullptr;
    if (!PyCallable_Check(values[1])) return raise(PyExc_TypeError, messages::kCallbackNotCallable);
    auto call = vantro::python::build_generate_call(std::move(converted));
    if (!call) return raise(call.error());

    Ref hold(Py_NewRef(self));
    Ref callback(Py_NewRef(values[1]));
    StreamBridge bridge;
    bridge.callback = callback.p;
    struct ClearOnExit {
      StreamBridge& b;
      ~ClearOnExit() { b.clear_error(); }
    } clear_on_exit{bridge};

    std::expected<GenerateReply, CallFailure> reply;
    {
      AllowThreads unlocked;
      reply = owner_of(self).call<GenerateReply>(
          [call = std::move(*call), &bridge](vantro::python::EngineBackend& e) mutable {
            OwnerThreadState thread_state;
            engine::TokenCallback relay = vantro::python::utf8_completing_callback(
                [&bridge](std::string_view text, engine::TokenId id,
                          const std::optional<engine::FinishReason>& finish) {
                  return bridge.deliver(text, id, finish);
                });
            return vantro::python::run_generate(e, std::move(call), &relay);
          });
    }
    if (!reply) return raise_call_failure(reply.error());
    if (bridge.has_error()) {
      // The callback's own exception, unchanged, whatever the engine returned.
      PyErr_Restore(bridge.error_type, bridge.error_value, bridge.error_traceback);
      bridge.error_type = bridge.error_value = bridge.error_traceback = nullptr;
      return nullptr;
    }
    return reply_to_python(std::move(*reply));
  });
}

PyObject* engine_tokenize(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param params[] = {{"text", false, true}};
    PyObject* values[1];
    if (!bind_arguments("tokenize", params, args, nargs, kwnames, values)) return nullptr;
    std::string text;
    if (!to_str(values[0], "text", text)) return nullptr;
    Ref hold(Py_NewRef(self));
    std::expected<TokenizeReply, CallFailure> reply;
    {
      AllowThreads unlocked;
      reply = owner_of(self).call<TokenizeReply>(
          [text = std::move(text)](vantro::python::EngineBackend& e) {
            return vantro::python::run_tokenize(e, text);
          });
    }
    if (!reply) return raise_call_failure(reply.error());
    if (!*reply) return raise(reply->error());
    return id_list(**reply);
  });
}

template <typename F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

PyMethodDef engine_methods[] = {
    {"from_dir", fastcall(engine_from_dir), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "from_dir(model_dir, *, page_size=None)\n--\n\n"},
    {"generate", fastcall(engine_generate), METH_FASTCALL | METH_KEYWORDS,
     "generate($self, prompt, *, max_tokens=128, temperature=None, top_p=None, top_k=None, seed=None, "
     "stop=None)\n--\n\n"},
    {"generate_stream", fastcall(engine_generate_stream), METH_FASTCALL | METH_KEYWORDS,
     "generate_stream($self, prompt, callback, *, max_tokens=128, temperature=None, top_p=None, "
     "top_k=None, seed=None, stop=None)\n--\n\n"},
    {"tokenize", fastcall(engine_tokenize), METH_FASTCALL | METH_KEYWORDS, "tokenize($self, text)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot engine_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, engine_methods},
    {0, nullptr},
};

PyType_Spec engine_spec = {"vantro.Engine", sizeof(EngineObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, engine_slots};

// ---- module -------------------------------------------------------------------------------------

// Each class's type object is created once per process and reused by later imports.
PyTypeObject* class_type(PyTypeObject*& cached, PyType_Spec& spec) {
  if (!cached) cached = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
  return cached;
}

int add_class(PyObject* module, const char* name, PyTypeObject*& cached, PyType_Spec& spec) {
  PyTypeObject* type = class_type(cached, spec);
  if (!type) return -1;
  Py_INCREF(type);
  if (PyModule_AddObject(module, name, reinterpret_cast<PyObject*>(type)) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

int exec_module(PyObject* module) {
  PyObject* ok = guarded([&]() -> PyObject* {
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "'%s' object is not a module", type_name(module).c_str());
      return nullptr;
    }
    if (PyModule_AddStringConstant(module, "__version__", "0.1.0-dev.6") < 0) return nullptr;
    Ref doc(PyUnicode_FromString(kModuleDoc));
    if (!doc.p || PyObject_SetAttrString(module, "__doc__", doc.p) < 0) return nullptr;
    if (add_class(module, "Engine", engine_type, engine_spec) < 0) return nullptr;
    if (add_class(module, "GenerateResult", result_type, result_spec) < 0) return nullptr;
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
