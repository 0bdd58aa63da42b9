/*
 * Runs the native pickers as blocking calls on top of a callback interface. A handler calls
 * pick_folder or pick_save_file, which builds a request and passes it to ask; ask hands the picker
 * a callback and waits on a future until that callback sends or is dropped. The outcome is a path,
 * an empty optional when the user chose nothing, or an error when the channel closed without an
 * answer.
 */
#include "commands/app/dialog.hpp"

#include <future>
#include <memory>
#include <mutex>

#include "commands/app/register.hpp"
#include "commands/dispatcher.hpp"
#include "kestrova/platform/utf8.hpp"
#include "run/app_handle.hpp"

namespace kestrova::desktop::commands::dialog {
namespace {
namespace fs = std::filesystem;

using Answer = std::optional<fs::path>;

// The sending end of a one-shot channel. When the last copy of the picker's callback goes away
// without having sent, the channel closes, which the waiting command sees.
class Sender {
 public:
  // The promise carries two layers of optional: an empty outer one means the channel closed, an
  // empty inner one means the user chose nothing.
  explicit Sender(std::promise<std::optional<Answer>> promise) : promise_(std::move(promise)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  // Runs when the last shared owner lets go, so no send can be in progress and the mutex is not
  // needed.
  ~Sender() {
    if (!sent_) promise_.set_value(std::nullopt);
  }
  void send(Answer answer) {
    std::lock_guard lock(mutex_);
    // Only the first answer counts. A second set_value on the same promise would throw
    // std::future_error.
    if (sent_) return;
    sent_ = true;
    promise_.set_value(std::optional<Answer>(std::move(answer)));
  }

 private:
  std::mutex mutex_;
  bool sent_ = false;
  std::promise<std::optional<Answer>> promise_;
};

using Show = void (run::AppHandle::*)(run::PickerRequest, run::PickerDone);

std::expected<std::optional<std::string>, domain::ErrorEnvelope> ask(run::AppHandle& app, Show show,
                                                                   run::PickerRequest request,
                                                                   std::string_view closed_message) {
  std::promise<std::optional<Answer>> promise;
  auto received = promise.get_future();
  {
    // The inner scope matters: sender and done must be gone before the wait below. A copy still
    // held here would keep the Sender alive, and get() would never return if the picker dropped
    // its callback unanswered.
    auto sender = std::make_shared<Sender>(std::move(promise));
    run::PickerDone done = [sender](Answer answer) { sender->send(std::move(answer)); };
    (app.*show)(std::move(request), std::move(done));
  }
  // Blocks the calling thread with no time limit, so this must not run on a thread the picker
  // needs to deliver its answer.
  std::optional<Answer> answer = received.get();
  // Despite its name, kCancelledCode marks a closed channel; a user who backs out gets the empty
  // optional on the next line, which is a success.
  if (!answer) return std::unexpected(domain::ErrorEnvelope::make(std::string(kCancelledCode), std::string(closed_message)));
  if (!*answer) return std::optional<std::string>{};
  return std::optional<std::string>(platform::utf8::lossy((*answer)->native()));
}

Json as_json(const std::optional<std::string>& path) { return path ? Json(*path) : Json(nullptr); }

Outcome handle_pick_folder(Invocation& in) {
  auto state = in.state();
  if (!state) return state.error();
  auto picked = pick_folder(in.app());
  if (!picked) return std::move(picked.error());
  return as_json(*picked);
}

Outcome handle_pick_save_file(Invocation& in) {
  auto name = in.args().required<std::string>("defaultName");
  if (!name) return name.error();
  auto state = in.state();
  if (!state) return state.error();
  auto picked = pick_save_file(in.app(), std::move(*name));
  if (!picked) return std::move(picked.error());
  return as_json(*picked);
}

}  // namespace

std::expected<std::optional<std::string>, domain::ErrorEnvelope> pick_folder(run::AppHandle& app) {
  return ask(app, &run::AppHandle::pick_folder, run::PickerRequest{}, kFolderClosedMessage);
}

std::expected<std::optional<std::string>, domain::ErrorEnvelope> pick_save_file(run::AppHandle& app,
                                                                              std::string default_name) {
  run::PickerRequest request;
  request.proposed_name = std::move(default_name);
  request.filters.push_back({std::string(kZipFilterName), {std::string(kZipPattern)}});
  return ask(app, &run::AppHandle::pick_save_file, std::move(request), kSaveClosedMessage);
}

}  // namespace kestrova::desktop::commands::dialog

namespace kestrova::desktop::commands {

namespace app {

void register_dialog_commands(CommandTable& table) {
  using namespace dialog;
  // Both handlers hold their thread until the user answers, hence Kind::Async.
  table.add(CommandEntry{kPickFolder, Kind::Async, SpanFields::none(), &handle_pick_folder});
  table.add(CommandEntry{kPickSaveFile, Kind::Async, SpanFields::none(), &handle_pick_save_file});
}

}  // namespace app

}  // namespace kestrova::desktop::commands
