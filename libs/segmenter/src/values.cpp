/*
 * Wraps the ONNX Runtime C calls behind std::expected and owning handles. Input tensors are laid
 * over the caller's buffers, run passes them to a session and returns its outputs as owned values,
 * and view_float or read_float then gets at their floats. Each status goes through one helper that
 * turns it into a message and frees it, so errors reach the caller as plain text.
 */
#include "values.hpp"

#include <onnxruntime_c_api.h>

#include "kestrova/platform/huge_pages.hpp"


namespace kestrova::segmenter::engine::values {
namespace {

// A null status means success. The message belongs to the status, so it is copied before the
// status is released.
std::optional<std::string> failed(OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  std::string text = ort().GetErrorMessage(status);
  ort().ReleaseStatus(status);
  return text;
}

const OrtMemoryInfo* cpu_memory() {
  // Made on first use and kept for the life of the process; the language makes this initialisation
  // thread-safe. If creation fails, the null is kept too, and each later tensor call reports it.
  static OrtMemoryInfo* info = [] {
    OrtMemoryInfo* made = nullptr;
    (void)failed(ort().CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &made));
    return made;
  }();
  return info;
}

template <class T>
std::expected<Value, std::string> tensor(std::span<const T> data, const std::vector<std::int64_t>& shape,
                                         ONNXTensorElementDataType type) {
  const OrtMemoryInfo* memory = cpu_memory();
  if (memory == nullptr) return std::unexpected(std::string("could not describe CPU memory"));
  OrtValue* value = nullptr;
  // An empty tensor still needs an address. The runtime's signature takes writable memory; it
  // only reads an input.
  static T empty{};
  void* at = data.empty() ? static_cast<void*>(&empty) : const_cast<T*>(data.data());
  // The length is given in bytes, the shape in elements. The runtime checks one against the other
  // and refuses a buffer too small for its shape.
  if (auto e = failed(ort().CreateTensorWithDataAsOrtValue(memory, at, data.size() * sizeof(T), shape.data(),
                                                           shape.size(), type, &value)))
    return std::unexpected(*e);
  // The handle owns the runtime's tensor object, not the buffer under it.
  return Value(value);
}

}  // namespace

void ValueDeleter::operator()(OrtValue* v) const {
  if (v != nullptr) ort().ReleaseValue(v);
}

std::expected<Value, std::string> float_tensor(std::vector<float>& data, const std::vector<std::int64_t>& shape) {
  return tensor(std::span<const float>(data), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

std::expected<Value, std::string> int64_tensor(std::vector<std::int64_t>& data, const std::vector<std::int64_t>& shape) {
  return tensor(std::span<const std::int64_t>(data), shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

std::expected<Value, std::string> borrowed_float_tensor(std::span<const float> data,
                                                        const std::vector<std::int64_t>& shape) {
  return tensor(data, shape, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT);
}

// Names and inputs are matched by position, so `inputs` needs an entry for each name.
std::expected<std::vector<Named>, std::string> run(Session& session, const std::vector<std::string>& names,
                                                   const std::vector<Value>& inputs) {
  // These arrays only borrow: the strings and values must stay alive and unmoved until the run
  // returns.
  std::vector<const char*> input_names;
  std::vector<const OrtValue*> input_values;
  for (std::size_t i = 0; i < names.size(); ++i) {
    input_names.push_back(names[i].c_str());
    input_values.push_back(inputs[i].get());
  }
  std::vector<const char*> output_names;
  for (const ValueInfo& o : session.outputs()) output_names.push_back(o.name.c_str());
  // A null slot asks the runtime to allocate that output itself.
  std::vector<OrtValue*> outputs(output_names.size(), nullptr);
  if (auto e = failed(ort().Run(session.raw(), nullptr, input_names.data(), input_values.data(), input_names.size(),
                                output_names.data(), output_names.size(), outputs.data()))) {
    // A failed run may have filled some slots already; the deleter skips those still null.
    for (OrtValue* v : outputs) ValueDeleter{}(v);
    return std::unexpected(*e);
  }
  std::vector<Named> named;
  // From here each output is released by its Value.
  for (std::size_t i = 0; i < outputs.size(); ++i) named.push_back({output_names[i], Value(outputs[i])});
  return named;
}

std::expected<FloatView, std::string> view_float(const OrtValue* value, std::string_view name) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto e = failed(ort().GetTensorTypeAndShape(value, &info))) return std::unexpected(*e);
  // Frees the shape information on each return below, early errors included.
  struct InfoDeleter {
    OrtTensorTypeAndShapeInfo* p;
    ~InfoDeleter() { ort().ReleaseTensorTypeAndShapeInfo(p); }
  } release{info};
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  if (auto e = failed(ort().GetTensorElementType(info, &type))) return std::unexpected(*e);
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    return std::unexpected("output " + std::string(name) + " is " + tensor_description(type) + ", not tensor(float)");
  std::size_t rank = 0;
  if (auto e = failed(ort().GetDimensionsCount(info, &rank))) return std::unexpected(*e);
  FloatView view;
  // The runtime writes exactly `rank` numbers into this buffer, so it must have its size first.
  view.shape.resize(rank);
  if (auto e = failed(ort().GetDimensions(info, view.shape.data(), rank))) return std::unexpected(*e);
  // A scalar has rank 0 and count 1; a zero in any dimension makes the count 0.
  if (auto e = failed(ort().GetTensorShapeElementCount(info, &view.count))) return std::unexpected(*e);
  // An empty tensor keeps the null pointer, so callers test the count before they use the data.
  if (view.count != 0) {
    void* data = nullptr;
    // The C function takes a writable value even for reading; the view hands the result on as
    // const.
    if (auto e = failed(ort().GetTensorMutableData(const_cast<OrtValue*>(value), &data))) return std::unexpected(*e);
    view.data = static_cast<const float*>(data);
  }
  return view;
}

// Takes the shape and pointer from view_float and copies the values, so the tensor outlives the
// runtime's value.
std::expected<Tensor, std::string> read_float(const OrtValue* value, std::string_view name) {
  auto view = view_float(value, name);
  if (!view) return std::unexpected(std::move(view.error()));
  Tensor t;
  t.shape = std::move(view->shape);
  if (view->count != 0) {
    // With the room reserved first, the insert copies in one pass and does not reallocate.
    platform::memory::reserve_huge(t.data, view->count);
    t.data.insert(t.data.end(), view->data, view->data + view->count);
  }
  return t;
}

}  // namespace kestrova::segmenter::engine::values
