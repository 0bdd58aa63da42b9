#pragma once
// Runtime values for one run: input tensors over buffers the caller keeps alive, the run with
// every declared output, and outputs read back as float data.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/segmenter/embeddings.hpp"
#include "kestrova/segmenter/session.hpp"

struct OrtValue;

namespace kestrova::segmenter::engine::values {

struct ValueDeleter {
  void operator()(OrtValue* v) const;
};
using Value = std::unique_ptr<OrtValue, ValueDeleter>;

// Over `data`, which must outlive the value.
std::expected<Value, std::string> float_tensor(std::vector<float>& data, const std::vector<std::int64_t>& shape);
std::expected<Value, std::string> int64_tensor(std::vector<std::int64_t>& data, const std::vector<std::int64_t>& shape);

struct Named {
  std::string name;
  Value value;
};

// Every output the session declares, by name, in its order.
std::expected<std::vector<Named>, std::string> run(Session& session, const std::vector<std::string>& names,
                                                   const std::vector<Value>& inputs);

// A float tensor's shape and values; another element type is refused with a message.
std::expected<Tensor, std::string> read_float(const OrtValue* value, std::string_view name);

}  // namespace kestrova::segmenter::engine::values
