#pragma once
// The command dispatcher: every call from the page by name to its handler. The table holds only
// commands that exist; any other name is declined, and the caller answers
// "Command {name} not found".

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/args.hpp"
#include "commands/call.hpp"
#include "logging/span.hpp"
#include "run/app_handle.hpp"
#include "state/app_state.hpp"

namespace kestrova::desktop::commands {

enum class Kind {
  Sync,           // on the thread that delivered the call (the UI thread)
  Async,          // as a task of the asynchronous runtime
  JobStart,       // synchronous: registers and queues a job, answers its id at once
  AsyncJobStart,  // a job start run as an asynchronous task
  AsyncLong,      // a task that answers when its work is done, reporting through an event
};

struct SpanFields {
  bool enabled = false;
  // Payload key -> span field name ("imageId" -> "image_id").
  std::vector<std::pair<std::string_view, std::string_view>> fields;

  static SpanFields none() { return {}; }
  static SpanFields plain() { return {true, {}}; }
  static SpanFields with(std::vector<std::pair<std::string_view, std::string_view>> f) { return {true, std::move(f)}; }
};

// The answer of a call that a handler settles later, from any thread: it keeps the call's
// responder. Dropped unsettled, it answers with the fallback it was made with, so no call is
// left without an answer.
class LateAnswer {
 public:
  LateAnswer(std::shared_ptr<Responder> responder, Outcome if_dropped)
      : responder_(std::move(responder)), if_dropped_(std::move(if_dropped)) {}
  LateAnswer(LateAnswer&&) noexcept = default;
  LateAnswer& operator=(LateAnswer&&) = delete;
  LateAnswer(const LateAnswer&) = delete;
  LateAnswer& operator=(const LateAnswer&) = delete;
  ~LateAnswer();

  void settle(const Outcome& outcome);

 private:
  std::shared_ptr<Responder> responder_;
  Outcome if_dropped_;
};

class Invocation;
using Handler = std::function<Outcome(Invocation&)>;

struct CommandEntry {
  std::string_view name;
  Kind kind = Kind::Sync;
  SpanFields span;
  Handler handler;
};

class CommandTable {
 public:
  void add(CommandEntry entry);
  const CommandEntry* find(std::string_view name) const;  // exact, case-sensitive
  std::vector<std::string_view> names() const;

 private:
  std::map<std::string, CommandEntry, std::less<>> entries_;
};

// Every command area adds its commands here.
CommandTable build_command_table();

// What a handler has to work with.
class Invocation {
 public:
  Invocation(const CommandEntry& entry, const Call& call, std::shared_ptr<run::AppHandle> app,
             std::shared_ptr<state::AppState> state)
      : entry_(entry), call_(call), app_(std::move(app)), state_(std::move(state)) {}

  std::string_view name() const { return entry_.name; }
  Args args() const { return Args(entry_.name, call_.args); }
  run::AppHandle& app() const { return *app_; }
  const std::shared_ptr<run::AppHandle>& app_ptr() const { return app_; }
  // Refused while the setup step has not registered the state yet.
  std::expected<std::shared_ptr<state::AppState>, Refusal> state() const;
  // The command's span from the table (none when the table names none).
  std::optional<logging::Span> span() const;
  // Spans are bound to their thread: the same span, to enter again where a late answer is made.
  std::pair<std::string, platform::log::Fields> span_parts() const;

  // Takes the call's answer over; the handler then returns Deferred.
  LateAnswer defer(Outcome if_dropped) const { return LateAnswer(call_.responder, std::move(if_dropped)); }

 private:
  const CommandEntry& entry_;
  const Call& call_;
  std::shared_ptr<run::AppHandle> app_;
  std::shared_ptr<state::AppState> state_;
};

// Synchronous calls that have to wait for long work, run one after another in call order on a
// worker. While one waits there, later synchronous calls queue behind it.
class SerialLane : public std::enable_shared_from_this<SerialLane> {
 public:
  bool busy() const;
  void push(std::move_only_function<void()> task);

 private:
  static void drain(std::shared_ptr<SerialLane> lane);
  mutable std::mutex mutex_;
  std::deque<std::move_only_function<void()>> tasks_;
  bool draining_ = false;
};

class Dispatcher {
 public:
  Dispatcher(CommandTable table, std::shared_ptr<run::AppHandle> app);

  // The managed state, registered once by the setup step; a second registration is ignored.
  void manage(std::shared_ptr<state::AppState> state);
  std::shared_ptr<state::AppState> state() const;

  // True when the name is a command: the call is then answered through its responder (at once
  // or later). False: nothing was read and the caller answers the refusal.
  bool invoke(Call call);

  const CommandTable& table() const { return *table_; }

 private:
  std::shared_ptr<const CommandTable> table_;
  std::shared_ptr<run::AppHandle> app_;
  mutable platform::lock::PoisonMutex<std::shared_ptr<state::AppState>> state_;
  std::shared_ptr<SerialLane> lane_ = std::make_shared<SerialLane>();
};

// Declines unknown names with "Command {name} not found"; the framework's half of a call.
void dispatch_or_refuse(Dispatcher& dispatcher, Call call);

}  // namespace kestrova::desktop::commands
