// The segmentation assistant's commands. Every synchronous one runs on the assistant's own
// serial lane, answered in the order sent: activation builds sessions and installation hashes
// whole model files, neither on the window's thread. Cancelling a job only sets its flag and
// answers at once.

#include "commands/segmenter/register.hpp"
#include "commands/dispatcher.hpp"
#include "commands/lanes.hpp"
#include "commands/segmenter/activation.hpp"
#include "commands/segmenter/catalogue.hpp"
#include "commands/segmenter/download.hpp"
#include "commands/segmenter/jobs.hpp"
#include "commands/segmenter/predict.hpp"
#include "commands/segmenter/prepare.hpp"
#include "commands/segmenter/prompt_args.hpp"

namespace kestrova::desktop::commands {
namespace segmenter {
namespace {

constexpr std::string_view kLaneFailedCode = "segmenter.command_failed";
constexpr std::string_view kLaneFailedMessage = "the segmentation command stopped before it could answer";

// Shared by all the lane's commands, so the window sees one code whichever of them broke off.
domain::ErrorEnvelope lane_failed() {
  return domain::ErrorEnvelope::make(std::string(kLaneFailedCode), std::string(kLaneFailedMessage));
}

// The one way onto the lane for the handlers below. Each closure reads its arguments and state
// while it is being built, before the lane runs it, and keeps its own copies, so the work never
// reaches back into the Invocation.
template <class Work>
Outcome in_order(Invocation& in, Work work) {
  return answer_on(segmenter_lane(), in, lane_failed(), true, std::move(work));
}

// Turns a result without a value into an answer: JSON null for success, the envelope itself for a
// failure.
Outcome done(std::expected<void, domain::ErrorEnvelope> r) {
  if (!r) return std::move(r.error());
  return Json(nullptr);
}

Outcome handle_models_list(Invocation& in) {
  return in_order(in, [state = in.state()](LaneSpan&) -> Outcome {
    // A failed lookup is answered from inside the lane, not before it, so even a refusal keeps its
    // place in the order sent. The other handlers do the same.
    if (!state) return state.error();
    Json out = Json::array();
    for (const ModelStatus& s : models_list(**state)) out.push_back(to_json(s));
    return out;
  });
}

Outcome handle_model_license(Invocation& in) {
  return in_order(in, [model_id = in.args().required<std::string>("modelId")](LaneSpan&) -> Outcome {
    // Needs no application state: the licence text comes from the registry entry alone.
    if (!model_id) return model_id.error();
    auto text = model_license(*model_id);
    if (!text) return std::move(text.error());
    return Json(std::move(*text));
  });
}

Outcome handle_download_start(Invocation& in) {
  return in_order(in, [model_id = in.args().required<std::string>("modelId"), state = in.state(),
                       app = in.app_ptr()](LaneSpan& span) -> Outcome {
    if (!model_id) return model_id.error();
    if (!state) return state.error();
    // Entered only once the arguments and the state are known to be good, so a malformed call
    // returns before this point. The handlers registered with SpanFields::none() leave their span
    // alone.
    span.enter();
    // The lane is held only for the checks and the start. The transfer runs as a job, so later
    // commands do not wait for it. The shared pointer itself is passed on, because the job can
    // outlive this call.
    return download_start(*state, app, *model_id);
  });
}

Outcome handle_install_from_files(Invocation& in) {
  const Args args = in.args();
  return in_order(in, [model_id = args.required<std::string>("modelId"),
                       paths = args.required<std::vector<std::string>>("paths"),
                       state = in.state()](LaneSpan& span) -> Outcome {
    // Arguments are checked in the order they are read and the state last, so a call with several
    // faults reports the first one.
    if (!model_id) return model_id.error();
    if (!paths) return paths.error();
    if (!state) return state.error();
    span.enter();
    return done(install_from_files(**state, *model_id, *paths));
  });
}

Outcome handle_remove(Invocation& in) {
  return in_order(in, [model_id = in.args().required<std::string>("modelId"), state = in.state()](
                          LaneSpan& span) -> Outcome {
    if (!model_id) return model_id.error();
    if (!state) return state.error();
    span.enter();
    // Sharing the lane with activation means a model cannot be removed while an activate command
    // is still loading it.
    return done(remove_model(**state, *model_id));
  });
}

Outcome handle_status(Invocation& in) {
  return in_order(in, [state = in.state()](LaneSpan&) -> Outcome {
    if (!state) return state.error();
    // Waits its turn like the rest: a status sent after an activation describes the result of that
    // activation.
    return to_json(status(**state));
  });
}

Outcome handle_activate(Invocation& in) {
  return in_order(in, [model_id = in.args().required<std::string>("modelId"), state = in.state()](
                          LaneSpan& span) -> Outcome {
    if (!model_id) return model_id.error();
    if (!state) return state.error();
    span.enter();
    // Holds the lane until the sessions are built, so a predict sent straight after finds the
    // activation finished, whether it succeeded or not.
    auto s = activate(**state, *model_id);
    if (!s) return std::move(s.error());
    return to_json(*s);
  });
}

Outcome handle_deactivate(Invocation& in) {
  return in_order(in, [state = in.state()](LaneSpan&) -> Outcome {
    if (!state) return state.error();
    (*state)->segmenter->deactivate();
    // Answers null whether or not an engine was active, so repeating the command is harmless to
    // the caller.
    return Json(nullptr);
  });
}

// The id is read as text, so that a malformed one reaches the command's own refusal.
Outcome handle_prepare_image(Invocation& in) {
  const Args args = in.args();
  return in_order(in, [image_id = args.required<std::string>("imageId"),
                       priority = args.optional<std::string>("priority"), state = in.state(),
                       app = in.app_ptr()](LaneSpan& span) -> Outcome {
    if (!image_id) return image_id.error();
    // Tests whether the argument could be read, not whether it was given: a call without a
    // priority passes, and prepare_image receives the empty value.
    if (!priority) return priority.error();
    if (!state) return state.error();
    span.enter();
    return prepare_image(*state, app, *image_id, *priority);
  });
}

Outcome handle_prepare_dataset(Invocation& in) {
  return in_order(in, [state = in.state(), app = in.app_ptr()](LaneSpan& span) -> Outcome {
    if (!state) return state.error();
    span.enter();
    // Takes no arguments from the window; what to prepare is worked out from the state.
    return prepare_dataset(*state, app);
  });
}

Outcome handle_predict(Invocation& in) {
  const Args args = in.args();
  return in_order(in, [image_id = args.required<std::string>("imageId"),
                       points = args.required<std::vector<kestrova::segmenter::engine::PromptPoint>>("points"),
                       box = args.optional<kestrova::segmenter::engine::PromptBox>("boxPrompt"),
                       state = in.state()](LaneSpan& span) -> Outcome {
    if (!image_id) return image_id.error();
    if (!points) return points.error();
    // As with priority above, a missing box is no error; the prompt then consists of its points
    // alone.
    if (!box) return box.error();
    if (!state) return state.error();
    span.enter();
    auto result = predict(**state, *image_id, kestrova::segmenter::engine::Prompt{*points, *box});
    if (!result) return std::move(result.error());
    return to_json(*result);
  });
}

}  // namespace
}  // namespace segmenter

namespace segmenter {

// Each name here is what the window calls, so renaming one breaks its callers. Kind::JobStart
// marks the commands that start background work; those marked Kind::Sync carry their whole result
// in the answer.
void register_model_commands(CommandTable& table) {
  using namespace segmenter;
  // Pairs the argument's name in the call with its name in the span; three entries below share it.
  const auto model = SpanFields::with({{"modelId", "model_id"}});
  table.add(CommandEntry{"segmenter_models_list", Kind::Sync, SpanFields::none(), &handle_models_list});
  table.add(CommandEntry{"segmenter_model_license", Kind::Sync, SpanFields::none(), &handle_model_license});
  table.add(CommandEntry{"segmenter_model_download_start", Kind::JobStart, model, &handle_download_start});
  table.add(CommandEntry{"segmenter_model_install_from_files", Kind::Sync,
                         SpanFields::with({{"modelId", "model_id"}, {"paths", "paths"}}), &handle_install_from_files});
  table.add(CommandEntry{"segmenter_model_remove", Kind::Sync, model, &handle_remove});
  // On the window's thread: it only sets a flag, and must not wait behind a running activation.
  jobs::register_cancel(table, kKind);
  table.add(CommandEntry{"segmenter_status", Kind::Sync, SpanFields::none(), &handle_status});
  table.add(CommandEntry{"segmenter_activate", Kind::Sync, model, &handle_activate});
  table.add(CommandEntry{"segmenter_deactivate", Kind::Sync, SpanFields::none(), &handle_deactivate});
  table.add(CommandEntry{"segmenter_prepare_image", Kind::JobStart,
                         SpanFields::with({{"imageId", "image_id"}, {"priority", "priority"}}), &handle_prepare_image});
  // Has no arguments to record, yet its handler enters the span, hence plain() and not none().
  table.add(CommandEntry{"segmenter_prepare_dataset", Kind::JobStart, SpanFields::plain(), &handle_prepare_dataset});
  // The points are left out of the recorded fields; only the image and the box are named.
  table.add(CommandEntry{"segmenter_predict", Kind::Sync,
                         SpanFields::with({{"imageId", "image_id"}, {"boxPrompt", "box_prompt"}}), &handle_predict});
}

}  // namespace segmenter

}  // namespace kestrova::desktop::commands
