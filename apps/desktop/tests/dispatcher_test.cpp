/*
 * Follows a page call from text to reply: a message is parsed into a call, the dispatcher finds
 * the command by its exact name, the handler reads its arguments, and a reply with either ok or
 * error reaches the answer object. Tests use the full command table or a small one of their own,
 * driven through a fixture with a fake app. A handler needs an app state, so manage() has to come
 * before the calls. Two tests look at threads: async commands run on workers, while sync ones
 * leave the calling thread only around a long hold on the open project.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <set>
#include <future>
#include <mutex>
#include <thread>

#include "commands/dispatcher.hpp"
#include "commands/app/health.hpp"
#include "kestrova/domain/error.hpp"
#include "run/page_calls.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

namespace kc = kestrova::desktop::commands;
namespace kt = kestrova::desktop::test;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;

namespace {

// Each call makes a new identity and a new scheduler, so two states share nothing but the folder
// passed in.
std::shared_ptr<kestrova::desktop::state::AppState> make_state(const std::filesystem::path& dir, bool ephemeral) {
  auto s = kestrova::desktop::scheduler::WorkScheduler::create();
  return std::make_shared<kestrova::desktop::state::AppState>(kestrova::project_store::identity::UserIdentity::make_new(), dir, nullptr, nullptr, std::move(*s), ephemeral);
}

// The app is declared before the dispatcher because the constructor passes it on, and members are
// initialised in declaration order.
struct Fixture {
  std::shared_ptr<kt::FakeApp> app = std::make_shared<kt::FakeApp>();
  kc::Dispatcher dispatcher;
  explicit Fixture(kc::CommandTable table = kc::build_command_table()) : dispatcher(std::move(table), app) {}

  // The answer may still be pending when this returns, since an async or queued command fills it
  // from another thread. Read it through wait() or json().
  std::shared_ptr<kt::Answer> call(std::string name, Json args = Json::object()) {
    auto answer = std::make_shared<kt::Answer>();
    kc::dispatch_or_refuse(dispatcher, kc::Call{std::move(name), std::move(args), answer});
    return answer;
  }
};

// A command with two required keys and one optional, to exercise argument reading.
kc::CommandTable table_with_arguments(std::vector<std::string>* body_ran) {
  // The handler notes the root only after all three arguments were read, so an empty vector means
  // that the call was refused. It keeps the pointer, so the vector must outlive the table.
  kc::CommandTable t;
  t.add(kc::CommandEntry{"recents_set_pinned", kc::Kind::Sync,
                        kc::SpanFields::with({{"datasetRoot", "dataset_root"}, {"pinned", "pinned"}}),
                        [body_ran](kc::Invocation& in) -> kc::Outcome {
                          // Arguments are read one at a time and the first failure returns, so the
                          // order of reading decides which key a refusal names.
                          auto root = in.args().required<std::string>("datasetRoot");
                          if (!root) return root.error();
                          auto pinned = in.args().required<bool>("pinned");
                          if (!pinned) return pinned.error();
                          // The outer result fails on a wrong type or range, and the inner
                          // optional is empty when the key is absent or null.
                          auto limit = in.args().optional<std::uint32_t>("limit");
                          if (!limit) return limit.error();
                          body_ran->push_back(*root);
                          Json j = Json::object();
                          j["root"] = *root;
                          j["pinned"] = *pinned;
                          j["limit"] = *limit ? Json(**limit) : Json(nullptr);
                          return j;
                        }});
  return t;
}

}  // namespace

TEST(HealthCommand, AnswersVersionSchemaLogDirAndIdentityFlag) {
  kt::TempDir dir;
  struct Case {
    std::optional<std::filesystem::path> logs;
    bool ephemeral;
    // Null when the app has no log folder. A byte that is not valid UTF-8 is answered as U+FFFD:
    // in the third case \xff turns into \xef\xbf\xbd.
    Json expected_log_dir;
  } cases[] = {
      {std::filesystem::path("/home/u/.local/share/org.kestrova.Kestrova/logs"), false,
       "/home/u/.local/share/org.kestrova.Kestrova/logs"},
      {std::nullopt, true, nullptr},
      {std::filesystem::path("/data/\xff/logs"), false, "/data/\xef\xbf\xbd/logs"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.app->logs = c.logs;
    f.dispatcher.manage(make_state(dir.path(), c.ephemeral));
    // Kept as raw text, so that the second call can be compared byte for byte.
    std::string first = f.call("app_get_health")->wait();
    EXPECT_EQ(first, f.call("app_get_health", Json{{"unused", 1}})->wait()) << "equal answers, extra keys ignored";
    Json reply = Json::parse(first);
    // Filled member by member because ordered_json keeps the order of insertion, which the dump
    // comparison below relies on.
    Json expected = Json::object();
    expected["appVersion"] = "3.9.0";
    expected["schemaVersion"] = 1;
    expected["logDir"] = c.expected_log_dir;
    expected["identityIsEphemeral"] = c.ephemeral;
    EXPECT_EQ(reply, Json({{"ok", expected}}));
    EXPECT_EQ(reply["ok"].dump(), expected.dump()) << "members in their order";
  }
}

TEST(Dispatcher, OnlyExistingCommandsAreAccepted) {
  Fixture f;
  kt::TempDir dir;
  // A state is in place, so a refusal below can only come from the name.
  f.dispatcher.manage(make_state(dir.path(), false));
  EXPECT_THAT(f.dispatcher.table().names(), ::testing::Contains("app_get_health"));
  // Names must match exactly: other case, added spaces, a near miss and a cut-off name are all
  // refused.
  for (const std::string& name : std::vector<std::string>{"App_get_health", "app_get_health ", " app_get_health", "",
                                                         "app_get_healthy", "images_lis", std::string(40, 'x')}) {
    // The name is repeated just as it was sent, spaces included.
    Json reply = f.call(name)->json();
    EXPECT_EQ(reply, Json({{"error", "Command " + name + " not found"}})) << "[" << name << "]";
  }
}

TEST(Dispatcher, ArgumentsAreReadInOrderAndRefusedWithTheirTexts) {
  struct Case {
    // Null in place of the arguments acts like an empty object, while an array is refused for its
    // type. A null datasetRoot is a wrong type rather than a missing key, whereas a null limit
    // counts as absent. With datasetRoot 5 and pinned "yes" only datasetRoot is named, as it is
    // read first.
    Json args;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {Json::object(),
       "invalid args `datasetRoot` for command `recents_set_pinned`: command recents_set_pinned missing required key "
       "datasetRoot"},
      {nullptr,
       "invalid args `datasetRoot` for command `recents_set_pinned`: command recents_set_pinned missing required key "
       "datasetRoot"},
      {Json{{"datasetRoot", "/d"}},
       "invalid args `pinned` for command `recents_set_pinned`: command recents_set_pinned missing required key pinned"},
      {Json{{"datasetRoot", 5}, {"pinned", "yes"}},
       "invalid args `datasetRoot` for command `recents_set_pinned`: expected a string, found an integer"},
      {Json{{"datasetRoot", "/d"}, {"pinned", "yes"}},
       "invalid args `pinned` for command `recents_set_pinned`: expected a boolean, found a string"},
      {Json{{"datasetRoot", nullptr}, {"pinned", true}},
       "invalid args `datasetRoot` for command `recents_set_pinned`: expected a string, found null"},
      {Json{{"datasetRoot", "/d"}, {"pinned", true}, {"limit", -1}},
       "invalid args `limit` for command `recents_set_pinned`: -1 is out of range for an unsigned 32-bit integer"},
      {Json::array({1, 2}),
       "invalid args `datasetRoot` for command `recents_set_pinned`: expected an object of arguments, found an array"},
      {Json{{"datasetRoot", "/d"}, {"pinned", true}}, ""},
      {Json{{"datasetRoot", "/d"}, {"pinned", true}, {"limit", nullptr}, {"other", 1}}, ""},
  };
  kt::TempDir dir;
  for (const auto& c : cases) {
    // Declared before the fixture, whose table keeps a pointer to it, and new for each case so
    // that its size counts this call alone.
    std::vector<std::string> ran;
    Fixture f(table_with_arguments(&ran));
    f.dispatcher.manage(make_state(dir.path(), false));
    Json reply = f.call("recents_set_pinned", c.args)->json();
    if (c.refusal.empty()) {
      EXPECT_EQ(reply["ok"]["root"], "/d") << c.args.dump();
      EXPECT_EQ(reply["ok"]["limit"], nullptr) << "null is the same as absent";
      EXPECT_EQ(ran.size(), 1u);
    } else {
      EXPECT_EQ(reply, Json({{"error", c.refusal}})) << c.args.dump();
      EXPECT_TRUE(ran.empty()) << "the body never runs on a refusal";
    }
  }
}

// The state is not handed over here, so the call is refused with a text that names the command.
TEST(Dispatcher, NoStateNoBody) {
  Fixture f;
  Json reply = f.call("app_get_health")->json();
  ASSERT_TRUE(reply["error"].is_string());
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("app_get_health"));
}

TEST(Dispatcher, AsyncCommandsRunOffTheCallingThreadEachAnsweringItsOwnCall) {
  kc::CommandTable t;
  t.add(kc::CommandEntry{"images_get", kc::Kind::Async, kc::SpanFields::none(), [](kc::Invocation& in) -> kc::Outcome {
                          auto n = in.args().required<std::uint32_t>("n");
                          if (!n) return n.error();
                          // Later calls finish first.
                          std::this_thread::sleep_for(std::chrono::milliseconds(10 * (5 - *n)));
                          char name[32] = {};
                          // Asked inside the handler, so it names the thread that runs the body
                          // and not the caller's.
                          pthread_getname_np(pthread_self(), name, sizeof name);
                          return Json{{"n", *n}, {"thread", name}};
                        }});
  Fixture f(std::move(t));
  kt::TempDir dir;
  f.dispatcher.manage(make_state(dir.path(), false));
  std::vector<std::shared_ptr<kt::Answer>> answers;
  // All five calls are sent before an answer is read. Call 0 sleeps 10 * (5 - 0) = 50 ms and call
  // 4 only 10 ms, so replies tend to finish in reverse, and the check on n shows that each still
  // reached its own answer.
  for (std::uint32_t n = 0; n < 5; ++n) answers.push_back(f.call("images_get", Json{{"n", n}}));
  for (std::uint32_t n = 0; n < 5; ++n) {
    Json reply = answers[n]->json();
    EXPECT_EQ(reply["ok"]["n"], n);
    // Which worker takes a call is not fixed, so any of the eight names will do.
    EXPECT_THAT(reply["ok"]["thread"].get<std::string>(), ::testing::MatchesRegex("kestrova-rt-[0-7]"));
  }
  EXPECT_EQ(f.call("images_get", Json::object())->json()["error"],
            "invalid args `n` for command `images_get`: command images_get missing required key n")
      << "an async task refuses like a synchronous handler";
}

TEST(Dispatcher, SyncCallsWaitForALongHoldOffTheCallingThreadInCallOrder) {
  // The handlers may run on another thread than the test, so the log and the thread id are guarded
  // by one mutex, and the readers return copies made under it.
  std::mutex log_mutex;
  std::vector<std::string> log;
  std::thread::id last_thread;
  const auto note = [&](std::string what) {
    std::lock_guard lock(log_mutex);
    log.push_back(std::move(what));
    last_thread = std::this_thread::get_id();
  };
  const auto logged = [&] {
    std::lock_guard lock(log_mutex);
    return log;
  };
  const auto ran_on = [&] {
    std::lock_guard lock(log_mutex);
    return last_thread;
  };
  kc::CommandTable t;
  // One call that needs the open project, one that does not.
  t.add(kc::CommandEntry{"workspace_undo", kc::Kind::Sync, kc::SpanFields::none(), [&](kc::Invocation& in) -> kc::Outcome {
                          // Blocks while the test holds the open project. The lock is a temporary
                          // and is free again before the note is written.
                          auto state = in.state();
                          (void)(*state)->open_project.lock_recover();
                          note("undo");
                          return Json(true);
                        }});
  // Takes no lock and could run at once, so its place between the two undos in the log shows that
  // calls are kept in order.
  t.add(kc::CommandEntry{"settings_app_get", kc::Kind::Sync, kc::SpanFields::none(), [&](kc::Invocation&) -> kc::Outcome {
                          note("settings");
                          return Json(true);
                        }});
  Fixture f(std::move(t));
  kt::TempDir dir;
  auto state = make_state(dir.path(), false);
  f.dispatcher.manage(state);

  // Filled by the ui thread and read here only after the join, so it needs no lock of its own.
  std::vector<std::shared_ptr<kt::Answer>> answers;
  std::thread ui;
  // Signals that the calls have returned. A join inside the block would hang the test if one of
  // them waited for the lock.
  std::promise<void> returned;
  {
    // Entered before the lock is taken and, being declared first, left after it is released, so
    // the mark covers the whole time the lock is held.
    const kestrova::desktop::state::LongHold::Scope hold(state->open_project_long_hold);
    auto locked = state->open_project.lock_recover();
    // The calling thread gets these calls off its hands at once although the first cannot run
    // yet; the second waits behind it.
    ui = std::thread([&] {
      for (const char* name : {"workspace_undo", "settings_app_get", "workspace_undo"}) answers.push_back(f.call(name));
      returned.set_value();
    });
    // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable, which
    // ends the program. Going on leaves the block, frees the lock and lets the join finish.
    EXPECT_EQ(returned.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "the calling thread waited for the lock";
    // The settings call must not have run either, although it needs no lock.
    EXPECT_TRUE(logged().empty());
  }
  ui.join();
  for (const auto& answer : answers) EXPECT_EQ(answer->json()["ok"], true);
  EXPECT_EQ(logged(), (std::vector<std::string>{"undo", "settings", "undo"}));
  EXPECT_NE(ran_on(), std::this_thread::get_id());

  // Once the lane has drained, calls run on the calling thread again.
  for (int tries = 0; tries < 200 && ran_on() != std::this_thread::get_id(); ++tries) {
    // Waiting for the answer means the handler has noted its thread before it is compared. With
    // 200 tries and 5 ms between them the queue has about a second to drain.
    f.call("workspace_undo")->wait();
    if (ran_on() != std::this_thread::get_id()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ran_on(), std::this_thread::get_id());
}

TEST(ErrorObject, ObjectDebugTextAndCorrelationIds) {
  // The message holds quotes, a backslash, a two-byte character and a line break, so each output
  // format below has to show how it escapes them.
  auto a = kestrova::domain::ErrorEnvelope::make("images.read_failed", "could not read \"a\\b\" \xc3\xa9\n");
  auto b = kestrova::domain::ErrorEnvelope::make("images.read_failed", "could not read \"a\\b\" \xc3\xa9\n");
  // Equal code and text still give different ids, so two failures of the same kind can be told
  // apart.
  EXPECT_NE(a.correlation_id, b.correlation_id);
  EXPECT_EQ(a.correlation_id.size(), 26u);
  Json object = kc::error_object(a);
  // The members come as code, correlationId, message. The accented letter stays as UTF-8, while
  // the line break is written as an escape.
  EXPECT_EQ(object.dump(), R"({"code":"images.read_failed","correlationId":")" + a.correlation_id +
                               R"(","message":"could not read \"a\\b\" é\n"})");
  EXPECT_EQ(Json::parse(kc::error_text(a))["error"]["message"], a.message) << "the message arrives unchanged";
  // Unlike the JSON object, this form writes correlation_id with an underscore and puts it last.
  // Quotes, backslashes and the line break are escaped here too.
  EXPECT_EQ(kc::debug_text(a), "CommandError { code: \"images.read_failed\", message: \"could not read \\\"a\\\\b\\\" "
                            "\xc3\xa9\\n\", correlation_id: \"" + a.correlation_id + "\" }");
  // The pretty form has the same fields and escapes, one field to a line with four spaces before
  // it and a comma after the last one.
  EXPECT_EQ(kc::debug_text_pretty(a), "CommandError {\n    code: \"images.read_failed\",\n    message: \"could not read "
                                   "\\\"a\\\\b\\\" \xc3\xa9\\n\",\n    correlation_id: \"" +
                                       a.correlation_id + "\",\n}");
}

TEST(PageMessages, OnlyObjectsWithATextCommandAreCalls) {
  // A call needs a top-level object whose cmd is a string. The id and args may be left out and
  // args may be null, while cut-off JSON gives no call and does not throw.
  struct Case {
    std::string_view text;
    bool call;
    std::string_view name;
  } cases[] = {
      {R"({"id":1,"cmd":"app_get_health","args":{}})", true, "app_get_health"},
      {R"({"id":2,"cmd":"x"})", true, "x"},
      {R"({"cmd":"x","args":null})", true, "x"},
      {R"({"cmd":5})", false, ""},
      {R"({"args":{}})", false, ""},
      {R"(["app_get_health"])", false, ""},
      {R"("app_get_health")", false, ""},
      {R"({"cmd":)", false, ""},
  };
  for (const auto& c : cases) {
    auto call = kestrova::desktop::run::parse_page_message(c.text, std::make_shared<kt::Answer>());
    EXPECT_EQ(call.has_value(), c.call) << c.text;
    // The name is compared only when there is a call, since reading an empty optional is
    // undefined.
    if (call) {
      EXPECT_EQ(call->name, c.name);
    }
  }
}
