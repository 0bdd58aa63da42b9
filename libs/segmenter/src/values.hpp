#pragma once
// Runtime values for one run: input tensors over buffers the caller keeps alive, the run with
// every declared output, and outputs read back as float data.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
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
// An input over values the caller only lends: the runtime reads a run's inputs and never writes
// them (it keeps graph inputs out of its buffer reuse).
std::expected<Value, std::string> borrowed_float_tensor(std::span<const float> data,
                                                        const std::vector<std::int64_t>& shape);

struct Named {
  std::string name;
  Value value;
};

// Every output the session declares, by name, in its order.
std::expected<std::vector<Named>, std::string> run(Session& session, const std::vector<std::string>& names,
                                                   const std::vector<Value>& inputs);

// A float output's shape and values in place, valid while the value lives.
struct FloatView {
  std::vector<std::int64_t> shape;
  const float* data = nullptr;
  std::size_t count = 0;
};

// Another element type is refused with a message.
std::expected<FloatView, std::string> view_float(const OrtValue* value, std::string_view name);
// The same, copied.
std::expected<Tensor, std::string> read_float(const OrtValue* value, std::string_view name);

}  // namespace kestrova::segmenter::engine::values
