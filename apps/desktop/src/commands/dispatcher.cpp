/*
 * Finds the entry for a called command, runs its handler on a suitable thread and settles the
 * call's responder with the outcome. Synchronous kinds run at once, or on a serial lane while the
 * open project is held for long work; asynchronous kinds go to the runtime pool. A handler that
 * returns Deferred leaves the answer to other code, for which LateAnswer holds the responder.
 * SerialLane keeps its tasks in order by having one drain at a time.
 */
#include "commands/dispatcher.hpp"

#include "runtime/blocking_pool.hpp"

namespace kestrova::desktop::commands {
namespace {

void run_handler(const CommandEntry& entry, const Call& call, std::shared_ptr<run::AppHandle> app,
                 std::shared_ptr<state::AppState> state) {
  Invocation in(entry, call, std::move(app), std::move(state));
  Outcome outcome = entry.handler(in);
  if (std::holds_alternative<Deferred>(outcome)) return;
  call.responder->settle(wire_text(outcome));
}

}  // namespace

LateAnswer::~LateAnswer() {
  // An answer dropped unsettled still gets the fallback outcome, so the caller is not left
  // waiting, unless that fallback is itself Deferred.
  if (responder_ && !std::holds_alternative<Deferred>(if_dropped_)) responder_->settle(wire_text(if_dropped_));
}

void LateAnswer::settle(const Outcome& outcome) {
  if (!responder_ || std::holds_alternative<Deferred>(outcome)) return;
  // Moving the responder out first empties the member, so neither a second settle nor the
  // destructor answers again. A Deferred outcome returned above and left it in place.
  auto responder = std::move(responder_);
  responder->settle(wire_text(outcome));
}

void CommandTable::add(CommandEntry entry) {
  // Copied out first, because the entry that holds the name is moved in the next statement.
  std::string name(entry.name);
  entries_.insert_or_assign(std::move(name), std::move(entry));
}

const CommandEntry* CommandTable::find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string_view> CommandTable::names() const {
  std::vector<std::string_view> out;
  for (const auto& [name, entry] : entries_) out.push_back(entry.name);
  return out;
}

std::expected<std::shared_ptr<state::AppState>, Refusal> Invocation::state() const {
  if (!state_) return std::unexpected(Refusal{state_not_managed(entry_.name)});
  return state_;
}

std::pair<std::string, platform::log::Fields> Invocation::span_parts() const {
  platform::log::Fields fields;
  if (call_.args.is_object()) {
    for (const auto& [key, field] : entry_.span.fields) {
      auto it = call_.args.find(key);
      // Missing and null arguments leave no field in the span.
      if (it != call_.args.end() && !it->is_null()) fields.emplace_back(std::string(field), *it);
    }
  }
  return {std::string(entry_.name), std::move(fields)};
}

std::optional<logging::Span> Invocation::span() const {
  if (!entry_.span.enabled) return std::nullopt;
  auto [name, fields] = span_parts();
  return std::optional<logging::Span>(std::in_place, std::move(name), std::move(fields));
}

Dispatcher::Dispatcher(CommandTable table, std::shared_ptr<run::AppHandle> app)
    : table_(std::make_shared<const CommandTable>(std::move(table))), app_(std::move(app)) {}

void Dispatcher::manage(std::shared_ptr<state::AppState> state) {
  auto slot = state_.lock_recover();
  // The first state stays; later calls change nothing.
  if (!*slot) *slot = std::move(state);
}

std::shared_ptr<state::AppState> Dispatcher::state() const {
  return state_.lock_recover().get();
}

bool Dispatcher::invoke(Call call) {
  const CommandEntry* entry = table_->find(call.name);
  // False leaves the responder unsettled; dispatch_or_refuse then sends the refusal.
  if (entry == nullptr) return false;
  switch (entry->kind) {
    case Kind::Sync:
    case Kind::JobStart: {
      // At once on this (the UI) thread, unless long work holds the open project: then on the
      // lane, and every later synchronous call after it, so that answers keep their order.
      auto managed = state();
      if (!lane_->busy()) {
        // Without a state there is no project hold to check, and a handler that asks for the state
        // gets a refusal.
        if (!managed) {
          run_handler(*entry, call, app_, managed);
          break;
        }
        if (managed->open_project_long_hold.run_unless_held([&] { run_handler(*entry, call, app_, managed); })) break;
      }
      // The task shares ownership of the table because entry points into it.
      lane_->push([table = table_, entry, call = std::move(call), app = app_, managed = std::move(managed)]() mutable {
        run_handler(*entry, call, std::move(app), std::move(managed));
      });
      break;
    }
    case Kind::Async:
    case Kind::AsyncJobStart:
    case Kind::AsyncLong:
      // The task reads everything itself; the table outlives it (held by the task).
      runtime::spawn([table = table_, entry, call = std::move(call), app = app_, state = state()]() mutable {
        run_handler(*entry, call, std::move(app), std::move(state));
      });
      break;
  }
  return true;
}

bool SerialLane::busy() const {
  std::lock_guard lock(mutex_);
  return draining_ || !tasks_.empty();
}

void SerialLane::push(std::move_only_function<void()> task) {
  std::lock_guard lock(mutex_);
  tasks_.push_back(std::move(task));
  // A running drain will reach the new task, so starting another would break the order.
  if (draining_) return;
  draining_ = true;
  runtime::spawn([lane = shared_from_this()] { drain(lane); });
}

void SerialLane::drain(std::shared_ptr<SerialLane> lane) {
  for (;;) {
    std::move_only_function<void()> task;
    {
      std::lock_guard lock(lane->mutex_);
      if (lane->tasks_.empty()) {
        // Cleared under the same lock as the empty check, so a push either is seen by this drain
        // or starts a new one.
        lane->draining_ = false;
        return;
      }
      task = std::move(lane->tasks_.front());
      lane->tasks_.pop_front();
    }
    try {
      // Runs without the lock, so a task may itself push to this lane.
      task();
    } catch (...) {
      // If A throws with B and C queued, a new drain takes B, then C. draining_ stays true
      // meanwhile, so a push cannot start a second one.
      runtime::spawn([lane] { drain(lane); });  // the rest still run, in order
      throw;
    }
  }
}

void dispatch_or_refuse(Dispatcher& dispatcher, Call call) {
  // Responder and name are copied before the call is moved away, as the refusal needs both.
  auto responder = call.responder;
  std::string name = call.name;
  if (!dispatcher.invoke(std::move(call))) responder->settle(refusal_text(command_not_found(name)));
}

}  // namespace kestrova::desktop::commands
