#pragma once
// A prompt in image pixels, and the decoder's answer to it.

#include <optional>
#include <vector>

#include "kestrova/segmenter/postprocess.hpp"

namespace kestrova::segmenter::engine {

struct PromptPoint {
  double x = 0.0;
  double y = 0.0;
  bool positive = true;
};

struct PromptBox {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

struct Prompt {
  std::vector<PromptPoint> points;
  std::optional<PromptBox> box_prompt;
};

struct Prediction {
  std::vector<postprocess::MaskLogits> masks;  // in the decoder's order
  std::vector<float> scores;                   // one per mask, 0.0 where the decoder gave none
};

}  // namespace kestrova::segmenter::engine
