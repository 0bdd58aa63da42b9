// ONNX Runtime through its C API: every status is turned into text and released at the call.

#include "kestrova/segmenter/session.hpp"

#include <onnxruntime_c_api.h>
#include <sched.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>

namespace kestrova::segmenter::engine {
namespace {

// A configuration key of the runtime, passed as text; try_build sets it to "0".
constexpr const char* kAllowSpinningKey = "session.intra_op.allow_spinning";

// The message of a failed call, releasing its status; none for success.
std::optional<std::string> failed(OrtStatus* status) {
  // In the C API a null status means success, so there is nothing to release.
  if (status == nullptr) return std::nullopt;
  // The message belongs to the status, so it is copied before the release below makes the pointer
  // invalid.
  std::string text = ort().GetErrorMessage(status);
  ort().ReleaseStatus(status);
  return text;
}

// The environment stays null until a creation succeeds; the mutex guards both the test and the
// creation.
struct EnvHolder {
  std::mutex mutex;
  OrtEnv* env = nullptr;
};

std::expected<OrtEnv*, std::string> environment() {
  // Never torn down: every session of every model shares it until the process ends.
  static auto* holder = new EnvHolder;
  // Held across the test and the creation, so two threads that build their first sessions at once
  // cannot make two environments.
  std::lock_guard lock(holder->mutex);
  if (holder->env == nullptr) {
    if (auto e = failed(ort().CreateEnv(ORT_LOGGING_LEVEL_WARNING, "kestrova", &holder->env))) {
      // Left null after a failure, so the next call tries again.
      holder->env = nullptr;
      return std::unexpected(*e);
    }
  }
  return holder->env;
}

struct OptionsDeleter {
  void operator()(OrtSessionOptions* o) const { ort().ReleaseSessionOptions(o); }
};
struct TypeInfoDeleter {
  void operator()(OrtTypeInfo* t) const { ort().ReleaseTypeInfo(t); }
};

// A number outside the list still gives readable text, such as "element type 99", so error
// messages can be built for types this switch does not know.
std::string element_name(int t) {
  switch (t) {
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return "float";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return "uint8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return "int8";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT16: return "uint16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT16: return "int16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return "int32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return "int64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_STRING: return "string";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return "bool";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return "float16";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return "double";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32: return "uint32";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT64: return "uint64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX64: return "complex64";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_COMPLEX128: return "complex128";
    case ONNX_TENSOR_ELEMENT_DATA_TYPE_BFLOAT16: return "bfloat16";
    default: return fmt::format("element type {}", t);
  }
}

// The value type in the runtime's notation.
std::string describe(const OrtTypeInfo* info) {
  // A failed query costs only detail: the bare kind, such as "seq", stands in for the full
  // notation, and the caller gets text rather than an error.
  ONNXType kind = ONNX_TYPE_UNKNOWN;
  if (failed(ort().GetOnnxTypeFromTypeInfo(info, &kind))) return "unknown";
  switch (kind) {
    case ONNX_TYPE_TENSOR:
    case ONNX_TYPE_SPARSETENSOR: {
      // The cast gives a view into info, not a new object, so it is not released here.
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;
      ONNXTensorElementDataType t = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      if (failed(ort().CastTypeInfoToTensorInfo(info, &tensor)) || tensor == nullptr ||
          failed(ort().GetTensorElementType(tensor, &t)))
        return kind == ONNX_TYPE_TENSOR ? "tensor" : "sparse_tensor";
      return (kind == ONNX_TYPE_TENSOR ? "tensor(" : "sparse_tensor(") + element_name(t) + ")";
    }
    case ONNX_TYPE_SEQUENCE: {
      const OrtSequenceTypeInfo* seq = nullptr;
      OrtTypeInfo* element = nullptr;
      if (failed(ort().CastTypeInfoToSequenceTypeInfo(info, &seq)) || seq == nullptr ||
          failed(ort().GetSequenceElementType(seq, &element)))
        return "seq";
      // Unlike the cast view, the element's type info is a separate object owned by the caller. It
      // is released after the recursion has read it; nesting gives text such as
      // seq(map(int64,tensor(float))).
      std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> owned(element);
      return "seq(" + describe(element) + ")";
    }
    case ONNX_TYPE_MAP: {
      const OrtMapTypeInfo* map = nullptr;
      ONNXTensorElementDataType key = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      OrtTypeInfo* value = nullptr;
      // The value type is asked for last: when an earlier call fails, the chain stops before there
      // is an owned object to release.
      if (failed(ort().CastTypeInfoToMapTypeInfo(info, &map)) || map == nullptr ||
          failed(ort().GetMapKeyType(map, &key)) || failed(ort().GetMapValueType(map, &value)))
        return "map";
      std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> owned(value);
      return "map(" + element_name(key) + "," + describe(value) + ")";
    }
    case ONNX_TYPE_OPTIONAL: {
      const OrtOptionalTypeInfo* opt = nullptr;
      OrtTypeInfo* contained = nullptr;
      if (failed(ort().CastTypeInfoToOptionalTypeInfo(info, &opt)) || opt == nullptr ||
          failed(ort().GetOptionalContainedTypeInfo(opt, &contained)))
        return "optional";
      std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> owned(contained);
      return "optional(" + describe(contained) + ")";
    }
    case ONNX_TYPE_OPAQUE: return "opaque";
    default: return "unknown";
  }
}

// Lists the inputs or the outputs in the order of the graph. A failed count, name or type query
// gives up the whole list, while a failure to read the kind or the element type only leaves that
// entry less precise.
std::expected<std::vector<ValueInfo>, std::string> read_values(OrtSession* session, bool inputs) {
  OrtAllocator* allocator = nullptr;
  if (auto e = failed(ort().GetAllocatorWithDefaultOptions(&allocator))) return std::unexpected(*e);
  std::size_t count = 0;
  if (auto e = failed(inputs ? ort().SessionGetInputCount(session, &count) : ort().SessionGetOutputCount(session, &count)))
    return std::unexpected(*e);
  std::vector<ValueInfo> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    if (auto e = failed(inputs ? ort().SessionGetInputName(session, i, allocator, &name)
                               : ort().SessionGetOutputName(session, i, allocator, &name)))
      return std::unexpected(*e);
    ValueInfo v;
    // The name was allocated by the runtime, so it is copied first and then returned to the same
    // allocator.
    v.name = name;
    (void)failed(ort().AllocatorFree(allocator, name));
    OrtTypeInfo* raw = nullptr;
    if (auto e = failed(inputs ? ort().SessionGetInputTypeInfo(session, i, &raw)
                               : ort().SessionGetOutputTypeInfo(session, i, &raw)))
      return std::unexpected(*e);
    std::unique_ptr<OrtTypeInfo, TypeInfoDeleter> info(raw);
    ONNXType kind = ONNX_TYPE_UNKNOWN;
    (void)failed(ort().GetOnnxTypeFromTypeInfo(info.get(), &kind));
    // A sparse tensor does not count as a tensor here, though its description does name its
    // element type.
    v.is_tensor = kind == ONNX_TYPE_TENSOR;
    if (v.is_tensor) {
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;
      ONNXTensorElementDataType t = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
      if (!failed(ort().CastTypeInfoToTensorInfo(info.get(), &tensor)) && tensor != nullptr &&
          !failed(ort().GetTensorElementType(tensor, &t)))
        v.element_type = static_cast<int>(t);
    }
    v.description = describe(info.get());
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

const OrtApi& ort() {
  // Fetched once, on first use; the initialisation of a function's static is thread-safe, so
  // callers need no lock.
  static const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  return *api;
}

// Releases the session alone: the environment is shared with other sessions and stays.
Session::~Session() {
  if (handle_ != nullptr) ort().ReleaseSession(handle_);
}

// Stops profiling and returns the path of the file the runtime wrote. The path comes from the
// runtime's allocator and is copied before it is freed.
std::expected<std::string, std::string> Session::end_profiling() {
  OrtAllocator* allocator = nullptr;
  if (auto e = failed(ort().GetAllocatorWithDefaultOptions(&allocator))) return std::unexpected(*e);
  char* path = nullptr;
  if (auto e = failed(ort().SessionEndProfiling(handle_, allocator, &path))) return std::unexpected(*e);
  // Must come before the copy, since building a std::string from a null pointer is undefined.
  if (path == nullptr) return std::unexpected(std::string("expected `profiling_name` to not be null"));
  std::string copy = path;
  (void)failed(ort().AllocatorFree(allocator, path));
  return copy;
}

// All processors but one, and at least one thread: 8 gives 7, 2 gives 1, and 1, 0 or an unknown
// count gives 1. The result must not reach 0, which the runtime reads as a request for its own
// default.
int intra_op_threads_for(std::optional<int> processors) {
  if (!processors || *processors <= 1) return 1;
  return *processors - 1;
}

// Counts the processors that the calling thread may run on, not those of the machine: pinned to 4
// of 16, it gives 3 threads. If the mask cannot be read, one thread is used.
int intra_op_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return intra_op_threads_for(std::nullopt);
  return intra_op_threads_for(CPU_COUNT(&set));
}

// Builds in a fixed order: environment, options, session, then the declared values. The options
// are needed only until the session exists and are released on every return.
std::expected<std::unique_ptr<Session>, std::string> try_build(const std::filesystem::path& model) {
  auto env = environment();
  if (!env) return std::unexpected(env.error());
  OrtSessionOptions* raw_options = nullptr;
  if (auto e = failed(ort().CreateSessionOptions(&raw_options))) return std::unexpected(*e);
  std::unique_ptr<OrtSessionOptions, OptionsDeleter> options(raw_options);
  // A runtime that refuses the policy builds the session all the same.
  (void)failed(ort().SessionOptionsSetEpSelectionPolicy(options.get(), OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY));
  // Unlike the two settings whose status is dropped, a refusal of the optimisation level or of the
  // thread count fails the build.
  if (auto e = failed(ort().SetSessionGraphOptimizationLevel(options.get(), ORT_ENABLE_LAYOUT))) return std::unexpected(*e);
  if (auto e = failed(ort().SetIntraOpNumThreads(options.get(), intra_op_threads()))) return std::unexpected(*e);
  // Workers that spin between parallel sections hold the processors that a click's
  // post-processing and the window need: they wait blocked instead. A runtime that refuses
  // the entry builds the session all the same.
  (void)failed(ort().AddSessionConfigEntry(options.get(), kAllowSpinningKey, "0"));
  OrtSession* session = nullptr;
  if (auto e = failed(ort().CreateSession(*env, model.c_str(), options.get(), &session))) return std::unexpected(*e);
  auto inputs = read_values(session, true);
  // Outputs are read only once the inputs were; otherwise an empty success takes their place, and
  // the inputs' error is the one reported below.
  auto outputs = inputs ? read_values(session, false) : std::expected<std::vector<ValueInfo>, std::string>{};
  if (!inputs || !outputs) {
    // No Session owns the raw handle yet, so this path releases it by hand; after make_unique the
    // destructor does.
    ort().ReleaseSession(session);
    return std::unexpected(!inputs ? inputs.error() : outputs.error());
  }
  return std::make_unique<Session>(session, std::move(*inputs), std::move(*outputs));
}

std::string tensor_description(int element_type) { return "tensor(" + element_name(element_type) + ")"; }

// Compares the named input's element type with the one wanted, int64 or float; shapes are not
// looked at. A mismatch reports both sides as text, for example tensor(float) expected and
// tensor(float16) found.
std::expected<void, error::SegmenterError> check_input(const std::vector<ValueInfo>& declared, std::string_view model_id,
                                                       std::string_view input, bool expect_int64) {
  const std::string expected = tensor_description(expect_int64 ? kElementInt64 : kElementFloat);
  const ValueInfo* found = nullptr;
  for (const ValueInfo& v : declared) {
    if (v.name == input) {
      found = &v;
      break;
    }
  }
  std::string description;
  // For a missing input the message lists the names the graph does declare, quoted and separated
  // by commas; with none declared the brackets stay empty.
  if (found == nullptr) {
    description = "absent \u2014 the graph declares [";
    for (std::size_t i = 0; i < declared.size(); ++i) {
      if (i > 0) description += ", ";
      description += "\"" + declared[i].name + "\"";
    }
    description += "]";
  } else if (!found->is_tensor) {
    // Something other than a tensor has no element type to compare, so its full description goes
    // into the error, such as seq(tensor(float)).
    description = found->description;
  } else {
    // The only way to succeed: the input is present, is a tensor and has the wanted element type.
    if (found->element_type == (expect_int64 ? kElementInt64 : kElementFloat)) return {};
    description = tensor_description(found->element_type);
  }
  return std::unexpected(
      error::ModelSignatureMismatch{std::string(model_id), std::string(input), expected, std::move(description)});
}

}  // namespace kestrova::segmenter::engine
