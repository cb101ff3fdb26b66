// The project's own declaration of the parts of the ONNX Runtime C API (table version 29) that the
// binding uses: opaque handle types, the enum values it passes, the OrtApiBase and OrtAllocator
// layouts, and typed accessors for individual table slots.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantro::ort::capi {

// Opaque handle types: declared but never defined, so code can hold and pass pointers to them but
// can never create, copy or dereference one. Each such pointer is received from the table's
// functions and handed back to them.
struct OrtEnv;
struct OrtStatus;
struct OrtMemoryInfo;
struct OrtIoBinding;
struct OrtSession;
struct OrtValue;
struct OrtRunOptions;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtSessionOptions;
struct OrtEpDevice;
struct OrtHardwareDevice;
struct OrtKeyValuePairs;
struct OrtSyncStream;

using OrtErrorCode = std::int32_t;
using OrtLoggingLevel = std::int32_t;
using ONNXTensorElementDataType = std::int32_t;
using GraphOptimizationLevel = std::int32_t;
using OrtAllocatorType = std::int32_t;
using OrtMemType = std::int32_t;
using OrtMemoryInfoDeviceType = std::int32_t;
using OrtDeviceMemoryType = std::int32_t;
using OrtHardwareDeviceType = std::int32_t;

// The table version that this layout and the slot indices below are written against. A replacement
// table installed for tests stands for a table of this version, so its entries must sit at the
// same indices.
inline constexpr std::uint32_t kApiVersion = 29;
// Values of ONNX Runtime's C enums as this binding passes them. The enum types above are plain
// std::int32_t aliases, so the compiler does not stop a constant of one kind from being passed
// where another kind is expected; the constant's name is the only check.
inline constexpr OrtLoggingLevel kLoggingLevelWarning = 2;
inline constexpr OrtAllocatorType kDeviceAllocator = 0;
inline constexpr OrtAllocatorType kArenaAllocator = 1;
inline constexpr OrtMemType kMemTypeDefault = 0;
inline constexpr OrtMemoryInfoDeviceType kMemoryInfoDeviceCpu = 0;
inline constexpr OrtMemoryInfoDeviceType kMemoryInfoDeviceGpu = 1;
inline constexpr OrtDeviceMemoryType kDeviceMemoryDefault = 0;
inline constexpr GraphOptimizationLevel kEnableAll = 99;

// Layout of ONNX Runtime's allocator struct. It is read and called through directly when the
// library hands out an allocator, so the fields must keep exactly this order and these types;
// inserting, removing or reordering one shifts every later function pointer.
struct OrtAllocator {
  std::uint32_t version;
  // Each function pointer takes the allocator itself as its first argument, so a call reads as
  // a->Alloc(a, n).
  void* (*Alloc)(OrtAllocator*, std::size_t);
  void (*Free)(OrtAllocator*, void*);
  const OrtMemoryInfo* (*Info)(const OrtAllocator*);
  void* (*Reserve)(OrtAllocator*, std::size_t);
  OrtStatus* (*GetStats)(const OrtAllocator*, OrtKeyValuePairs**);
  void* (*AllocOnStream)(OrtAllocator*, std::size_t, OrtSyncStream*);
  OrtStatus* (*Shrink)(OrtAllocator*);
};

using AnyFn = void (*)();
// Number of entries the OrtApi view covers. entry() and set_entry() index slots[S::index] with no
// bounds check, so every index in VANTRO_ORT_SLOTS must stay below this; the highest index used is
// 421.
inline constexpr std::size_t kApiSlotCount = 425;

// The OrtApi table viewed as its array of entries; a null entry is a missing function.
struct OrtApi {
  // Every entry is stored under the one generic type AnyFn and is converted to its real type only
  // in entry(). A table built by value-initialising this struct (OrtApi{}) has all entries null,
  // so a scripted table that sets only some slots reports the rest as missing through require().
  AnyFn slots[kApiSlotCount];
};

// Layout of the base struct from which the function table is obtained: GetApi takes a table
// version such as kApiVersion, and GetVersionString reports the library's version text. As with
// OrtAllocator, the field order must match the library's.
struct OrtApiBase {
  const OrtApi* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

using OrtGetApiBaseFn = const OrtApiBase* (*)();

// One descriptor per used slot: its index, its C name and its function type.
#define VANTRO_ORT_SLOTS(X)                                                                                       \
  X(0, CreateStatus, OrtStatus*, OrtErrorCode, const char*)                                                       \
  X(1, GetErrorCode, OrtErrorCode, const OrtStatus*)                                                              \
  X(2, GetErrorMessage, const char*, const OrtStatus*)                                                            \
  X(3, CreateEnv, OrtStatus*, OrtLoggingLevel, const char*, OrtEnv**)                                             \
  X(7, CreateSession, OrtStatus*, const OrtEnv*, const char*, const OrtSessionOptions*, OrtSession**)             \
  X(8, CreateSessionFromArray, OrtStatus*, const OrtEnv*, const void*, std::size_t, const OrtSessionOptions*,      \
    OrtSession**)                                                                                                 \
  X(9, Run, OrtStatus*, OrtSession*, const OrtRunOptions*, const char* const*, const OrtValue* const*,             \
    std::size_t, const char* const*, std::size_t, OrtValue**)                                                     \
  X(10, CreateSessionOptions, OrtStatus*, OrtSessionOptions**)                                                    \
  X(23, SetSessionGraphOptimizationLevel, OrtStatus*, OrtSessionOptions*, GraphOptimizationLevel)                 \
  X(24, SetIntraOpNumThreads, OrtStatus*, OrtSessionOptions*, int)                                                \
  X(25, SetInterOpNumThreads, OrtStatus*, OrtSessionOptions*, int)                                                \
  X(30, SessionGetInputCount, OrtStatus*, const OrtSession*, std::size_t*)                                        \
  X(31, SessionGetOutputCount, OrtStatus*, const OrtSession*, std::size_t*)                                       \
  X(33, SessionGetInputTypeInfo, OrtStatus*, const OrtSession*, std::size_t, OrtTypeInfo**)                       \
  X(34, SessionGetOutputTypeInfo, OrtStatus*, const OrtSession*, std::size_t, OrtTypeInfo**)                      \
  X(36, SessionGetInputName, OrtStatus*, const OrtSession*, std::size_t, OrtAllocator*, char**)                   \
  X(37, SessionGetOutputName, OrtStatus*, const OrtSession*, std::size_t, OrtAllocator*, char**)                  \
  X(39, CreateRunOptions, OrtStatus*, OrtRunOptions**)                                                            \
  X(48, CreateTensorAsOrtValue, OrtStatus*, OrtAllocator*, const std::int64_t*, std::size_t,                      \
    ONNXTensorElementDataType, OrtValue**)                                                                        \
  X(49, CreateTensorWithDataAsOrtValue, OrtStatus*, const OrtMemoryInfo*, void*, std::size_t, const std::int64_t*, \
    std::size_t, ONNXTensorElementDataType, OrtValue**)                                                           \
  X(51, GetTensorMutableData, OrtStatus*, OrtValue*, void**)                                                      \
  X(55, CastTypeInfoToTensorInfo, OrtStatus*, const OrtTypeInfo*, const OrtTensorTypeAndShapeInfo**)              \
  X(60, GetTensorElementType, OrtStatus*, const OrtTensorTypeAndShapeInfo*, ONNXTensorElementDataType*)           \
  X(61, GetDimensionsCount, OrtStatus*, const OrtTensorTypeAndShapeInfo*, std::size_t*)                           \
  X(62, GetDimensions, OrtStatus*, const OrtTensorTypeAndShapeInfo*, std::int64_t*, std::size_t)                  \
  X(65, GetTensorTypeAndShape, OrtStatus*, const OrtValue*, OrtTensorTypeAndShapeInfo**)                          \
  X(69, CreateCpuMemoryInfo, OrtStatus*, OrtAllocatorType, OrtMemType, OrtMemoryInfo**)                           \
  X(71, MemoryInfoGetName, OrtStatus*, const OrtMemoryInfo*, const char**)                                        \
  X(72, MemoryInfoGetId, OrtStatus*, const OrtMemoryInfo*, int*)                                                  \
  X(76, AllocatorFree, OrtStatus*, OrtAllocator*, void*)                                                          \
  X(78, GetAllocatorWithDefaultOptions, OrtStatus*, OrtAllocator**)                                               \
  X(92, ReleaseEnv, void, OrtEnv*)                                                                                \
  X(93, ReleaseStatus, void, OrtStatus*)                                                                          \
  X(94, ReleaseMemoryInfo, void, OrtMemoryInfo*)                                                                  \
  X(95, ReleaseSession, void, OrtSession*)                                                                        \
  X(96, ReleaseValue, void, OrtValue*)                                                                            \
  X(97, ReleaseRunOptions, void, OrtRunOptions*)                                                                  \
  X(98, ReleaseTypeInfo, void, OrtTypeInfo*)                                                                      \
  X(99, ReleaseTensorTypeAndShapeInfo, void, OrtTensorTypeAndShapeInfo*)                                          \
  X(100, ReleaseSessionOptions, void, OrtSessionOptions*)                                                         \
  X(125, GetAvailableProviders, OrtStatus*, char***, int*)                                                        \
  X(126, ReleaseAvailableProviders, OrtStatus*, char**, int)                                                      \
  X(130, AddSessionConfigEntry, OrtStatus*, OrtSessionOptions*, const char*, const char*)                         \
  X(131, CreateAllocator, OrtStatus*, const OrtSession*, const OrtMemoryInfo*, OrtAllocator**)                    \
  X(132, ReleaseAllocator, void, OrtAllocator*)                                                                   \
  X(133, RunWithBinding, OrtStatus*, OrtSession*, const OrtRunOptions*, const OrtIoBinding*)                      \
  X(134, CreateIoBinding, OrtStatus*, OrtSession*, OrtIoBinding**)                                                \
  X(135, ReleaseIoBinding, void, OrtIoBinding*)                                                                   \
  X(136, BindInput, OrtStatus*, OrtIoBinding*, const char*, const OrtValue*)                                      \
  X(137, BindOutput, OrtStatus*, OrtIoBinding*, const char*, const OrtValue*)                                     \
  X(138, BindOutputToDevice, OrtStatus*, OrtIoBinding*, const char*, const OrtMemoryInfo*)                        \
  X(140, GetBoundOutputValues, OrtStatus*, const OrtIoBinding*, OrtAllocator*, OrtValue***, std::size_t*)         \
  X(141, ClearBoundInputs, void, OrtIoBinding*)                                                                   \
  X(142, ClearBoundOutputs, void, OrtIoBinding*)                                                                  \
  X(165, AddRunConfigEntry, OrtStatus*, OrtRunOptions*, const char*, const char*)                                 \
  X(194, GetTensorMemoryInfo, OrtStatus*, const OrtValue*, const OrtMemoryInfo**)                                 \
  X(216, SessionOptionsAppendExecutionProvider, OrtStatus*, OrtSessionOptions*, const char*, const char* const*,   \
    const char* const*, std::size_t)                                                                              \
  X(225, MemoryInfoGetDeviceType, void, const OrtMemoryInfo*, OrtMemoryInfoDeviceType*)                           \
  X(279, AddExternalInitializersFromFilesInMemory, OrtStatus*, OrtSessionOptions*, const char* const*,           \
    char* const*, const std::size_t*, std::size_t)                                                                \
  X(301, RegisterExecutionProviderLibrary, OrtStatus*, OrtEnv*, const char*, const char*)                         \
  X(303, GetEpDevices, OrtStatus*, const OrtEnv*, const OrtEpDevice* const**, std::size_t*)                       \
  X(304, SessionOptionsAppendExecutionProvider_V2, OrtStatus*, OrtSessionOptions*, OrtEnv*,                       \
    const OrtEpDevice* const*, std::size_t, const char* const*, const char* const*, std::size_t)                  \
  X(307, HardwareDevice_Type, OrtHardwareDeviceType, const OrtHardwareDevice*)                                    \
  X(312, EpDevice_EpName, const char*, const OrtEpDevice*)                                                        \
  X(316, EpDevice_Device, const OrtHardwareDevice*, const OrtEpDevice*)                                           \
  X(320, CreateMemoryInfo_V2, OrtStatus*, const char*, OrtMemoryInfoDeviceType, std::uint32_t, std::int32_t,      \
    OrtDeviceMemoryType, std::size_t, OrtAllocatorType, OrtMemoryInfo**)                                          \
  X(421, SessionReleaseCapturedGraph, OrtStatus*, OrtSession*, int)

namespace fn {
// Turns one X(...) descriptor into a struct in capi::fn holding the slot index, the function's
// name as a string (by stringising name_) and a pointer type built from the return type and
// parameter list. For X(93, ReleaseStatus, void, OrtStatus*) this gives fn::ReleaseStatus with
// index 93, name "ReleaseStatus" and Fn = void (*)(OrtStatus*); that name is what require() puts
// into an ApiUnavailable error.
#define VANTRO_ORT_DECLARE_SLOT(index_, name_, ret_, ...)   \
  struct name_ {                                            \
    static constexpr std::size_t index = index_;            \
    static constexpr const char* name = #name_;             \
    using Fn = ret_ (*)(__VA_ARGS__);                       \
  };
// Expands every descriptor of VANTRO_ORT_SLOTS at once; the helper macro is then undefined so it
// does not leak out of the header. To use another function, add one X line whose index and
// signature match the library's table exactly: a wrong signature still compiles, but calls then go
// through the wrong function type.
VANTRO_ORT_SLOTS(VANTRO_ORT_DECLARE_SLOT)
#undef VANTRO_ORT_DECLARE_SLOT
}  // namespace fn

// The entry of slot S, or null when the table lacks it.
template <typename S>
typename S::Fn entry(const OrtApi& api) {
  // Casting between function pointer types is allowed, and casting back to the original type gives
  // the original pointer, so this is exact when the descriptor's Fn matches what was stored;
  // calling through a mismatched Fn is undefined behaviour. A null entry stays null, which
  // require() turns into ApiUnavailable. Example: entry<fn::Run>(api) reads slots[9] and yields a
  // pointer typed with Run's eight parameters.
  return reinterpret_cast<typename S::Fn>(api.slots[S::index]);
}

// Writes an entry into a table (used to script replacement tables).
template <typename S>
void set_entry(OrtApi& api, typename S::Fn f) {
  // The inverse of entry(): f is stored as AnyFn, and entry<S>() casting it back yields f
  // unchanged. A scripted table installed through set_api_table_override or ScopedApiTable
  // therefore calls exactly the function given here.
  api.slots[S::index] = reinterpret_cast<AnyFn>(f);
}

}  // namespace vantro::ort::capi
