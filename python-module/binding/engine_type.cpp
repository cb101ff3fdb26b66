#include "engine_type.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.hpp"
#include "conversions.hpp"
#include "cpython.hpp"
#include "errors.hpp"
#include "module_factory.hpp"
#include "owner_state.hpp"
#include "result_type.hpp"
#include "stream_bridge.hpp"
#include "vantro/ort/env.hpp"
#include "vantro/ort/library.hpp"
#include "vantro/python/owner.hpp"

namespace vantro::python::binding {
namespace {

// What an Engine object holds: its owner and the owner thread's interpreter thread state.
struct EngineHandle {
  std::unique_ptr<EngineOwner> owner;
  std::shared_ptr<OwnerThreadState> python;
};

struct EngineObject {
  PyObject_HEAD
  EngineHandle* handle;
};

PyTypeObject* engine_type = nullptr;

EngineHandle& handle_of(PyObject* self) { return *reinterpret_cast<EngineObject*>(self)->handle; }
EngineOwner& owner_of(PyObject* self) { return *handle_of(self).owner; }

void engine_dealloc(PyObject* self) {
  // Stops the owner thread and waits until it has released the engine. The owner thread takes the
  // interpreter lock only inside a stream callback, and no call (hence no callback) can be in
  // progress once the last reference is gone, so waiting here with the lock held cannot deadlock.
  base::guard([](const base::Failure&) {}, [&] {
    std::unique_ptr<EngineHandle> handle(reinterpret_cast<EngineObject*>(self)->handle);
    release_owner(std::move(handle->owner), *handle->python);
  });
  free_instance(self);
}

// Hands the interpreter's import path (where a pip-installed onnxruntime lives) to the runtime
// library search, so an environment's interpreter finds it also when VIRTUAL_ENV is not set. Runs
// under the interpreter lock, once per process.
void share_import_path() {
  static bool shared = false;
  if (shared) return;
  shared = true;
  PyObject* path = PySys_GetObject("path");  // borrowed
  if (!path || !PyList_Check(path)) return;
  std::vector<std::string> dirs;
  for (Py_ssize_t i = 0, n = PyList_Size(path); i < n; ++i) {
    PyObject* item = PyList_GetItem(path, i);  // borrowed
    if (!item || !PyUnicode_Check(item)) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(item, &size);
    if (!text) {
      PyErr_Clear();
      continue;
    }
    if (size > 0) dirs.emplace_back(text, static_cast<std::size_t>(size));
  }
  if (!dirs.empty()) ort::set_interpreter_site_packages(std::move(dirs));
}

bool exit_guard_arranged = false;

// Runs at the end of the interpreter's finalization, the last moment before exit() (a forked
// child's included).
void guard_exit_at_finalization_end() {
  exit_guard_arranged = false;  // an interpreter initialized again arranges it again
  guard_process_exit();
}

// Installs the exit guard of the owner threads as late as possible. Runs under the interpreter lock.
void guard_exit_after_finalization() {
  if (exit_guard_arranged) return;
  exit_guard_arranged = true;
  if (Py_AtExit(guard_exit_at_finalization_end) < 0) guard_process_exit();  // the interpreter's table is full
}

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
    if (auto checked = check_model_dir(path); !checked) return raise(checked.error());
    engine::EngineConfig config;
    if (page_size) {
      if (*page_size == 0) return raise(PyExc_ValueError, messages::kPageSizeZero);
      config.page_size = *page_size;
    }
    share_import_path();
    // The interpreter lock stays held while the engine loads: loading never needs it.
    auto python = std::make_shared<OwnerThreadState>();
    python->interpreter = PyInterpreterState_Get();
    auto owner = EngineOwner::start(with_owner_thread_state(module_engine_factory(), python), path,
                                    std::move(config));
    // Armed once an engine has started or ONNX Runtime has: a load that fails after creating the
    // runtime's environment leaves the runtime's threads behind. Until then the children this
    // process forks keep their ordinary exit.
    if (owner || ort::environment_ever_created()) guard_exit_after_finalization();
    if (!owner) return raise(startup_error(path, owner.error()));
    auto handle = std::make_unique<EngineHandle>(EngineHandle{std::move(*owner), std::move(python)});
    PyObject* obj = alloc_instance(engine_type);
    if (!obj) {
      release_owner(std::move(handle->owner), *handle->python);
      return nullptr;
    }
    reinterpret_cast<EngineObject*>(obj)->handle = handle.release();
    return obj;
  });
}

constexpr Param kGenerateOptions[] = {
    {"max_tokens", true, false}, {"temperature", true, false}, {"top_p", true, false},
    {"top_k", true, false},      {"seed", true, false},        {"stop", true, false},
};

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
    GenerateArgs converted;
    if (!convert_generate_args(values, 1, converted)) return nullptr;
    auto call = build_generate_call(std::move(converted));
    if (!call) return raise(call.error());

    Ref hold(Py_NewRef(self));
    std::expected<GenerateReply, CallFailure> reply;
    {
      AllowThreads unlocked;
      reply = owner_of(self).call<GenerateReply>(
          [call = std::move(*call)](EngineBackend& e) mutable {
            return run_generate(e, std::move(call), nullptr);
          });
    }
    if (!reply) return raise_call_failure(reply.error());
    return reply_to_python(std::move(*reply));
  });
}

PyObject* engine_generate_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr Param params[] = {{"prompt", false, true},   {"callback", false, true},
                                       kGenerateOptions[0], kGenerateOptions[1], kGenerateOptions[2],
                                       kGenerateOptions[3], kGenerateOptions[4], kGenerateOptions[5]};
    PyObject* values[8];
    if (!bind_arguments("generate_stream", params, args, nargs, kwnames, values)) return nullptr;
    GenerateArgs converted;
    if (!convert_generate_args(values, 2, converted)) return nullptr;
    if (!PyCallable_Check(values[1])) return raise(PyExc_TypeError, messages::kCallbackNotCallable);
    auto call = build_generate_call(std::move(converted));
    if (!call) return raise(call.error());

    Ref hold(Py_NewRef(self));
    Ref callback(Py_NewRef(values[1]));
    StreamBridge bridge;
    bridge.callback = callback.p;
    bridge.owner_state = handle_of(self).python->state;
    struct ClearOnExit {
      StreamBridge& b;
      ~ClearOnExit() { b.clear_error(); }
    } clear_on_exit{bridge};

    std::expected<GenerateReply, CallFailure> reply;
    {
      AllowThreads unlocked;
      reply = owner_of(self).call<GenerateReply>(
          [call = std::move(*call), &bridge](EngineBackend& e) mutable {
            engine::TokenCallback relay = utf8_completing_callback(
                [&bridge](std::string_view text, engine::TokenId id,
                          const std::optional<engine::FinishReason>& finish) {
                  return bridge.deliver(text, id, finish);
                });
            return run_generate(e, std::move(call), &relay);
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
          [text = std::move(text)](EngineBackend& e) {
            return run_tokenize(e, text);
          });
    }
    if (!reply) return raise_call_failure(reply.error());
    if (!*reply) return raise(reply->error());
    return id_list(**reply);
  });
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

}  // namespace

int add_engine_class(PyObject* module) { return add_class(module, "Engine", engine_type, engine_spec); }

}  // namespace vantro::python::binding
