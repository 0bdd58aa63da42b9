#pragma once
// What a user reads when a model's download or installation fails: the model by its name, what
// went wrong in plain words, and what to do. The component's own text goes to the log.

#include "kestrova/domain/error.hpp"
#include "kestrova/segmenter/error.hpp"
#include "kestrova/segmenter/registry.hpp"

namespace kestrova::desktop::commands::segmenter {

enum class ModelTask { Download, Install };

// The same code as the component's error, with the user's message; logged as a warning.
domain::ErrorEnvelope model_task_failure(ModelTask task, const kestrova::segmenter::registry::ModelSpec& model,
                                         kestrova::segmenter::error::SegmenterError error);

}  // namespace kestrova::desktop::commands::segmenter
