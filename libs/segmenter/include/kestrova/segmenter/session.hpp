#pragma once
// One ONNX Runtime session built from a model file, with the inputs and outputs it declares,
// and the comparison of those inputs with what a model family will be sent.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/segmenter/error.hpp"

struct OrtApi;
struct OrtSession;

namespace kestrova::segmenter::engine {

// ONNXTensorElementDataType values this code names.
inline constexpr int kElementFloat = 1;
inline constexpr int kElementUint8 = 2;
inline constexpr int kElementInt32 = 6;
inline constexpr int kElementInt64 = 7;
inline constexpr int kElementFloat16 = 10;

struct ValueInfo {
  std::string name;
  bool is_tensor = false;
  int element_type = 0;     // for a tensor
  std::string description;  // "tensor(float)", "seq(tensor(float))" …
};

class Session {
 public:
  Session(OrtSession* handle, std::vector<ValueInfo> inputs, std::vector<ValueInfo> outputs)
      : handle_(handle), inputs_(std::move(inputs)), outputs_(std::move(outputs)) {}
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  OrtSession* raw() const { return handle_; }
  const std::vector<ValueInfo>& inputs() const { return inputs_; }
  const std::vector<ValueInfo>& outputs() const { return outputs_; }

  // Ends the runtime's profiling; the path of the profile it wrote.
  std::expected<std::string, std::string> end_profiling();

 private:
  OrtSession* handle_;
  std::vector<ValueInfo> inputs_;
  std::vector<ValueInfo> outputs_;
};

// The runtime's C API, set up on first use.
const OrtApi& ort();

// Processors in the process's affinity mask minus one, at least 1; 1 when it cannot be read.
int intra_op_threads();
int intra_op_threads_for(std::optional<int> processors);

// A CPU session for the model file, or the runtime's message.
std::expected<std::unique_ptr<Session>, std::string> try_build(const std::filesystem::path& model);

// "tensor(float)", "tensor(int64)" …
std::string tensor_description(int element_type);

std::expected<void, error::SegmenterError> check_input(const std::vector<ValueInfo>& declared, std::string_view model_id,
                                                       std::string_view input, bool expect_int64);

}  // namespace kestrova::segmenter::engine
