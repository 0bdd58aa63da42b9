#pragma once
// Work that keeps the open-project lock for long (the commit of a large corpus) says so before it
// takes the lock. The synchronous calls the UI thread would run at once then wait for it on a
// worker instead, so the window does not freeze behind the lock.

#include <atomic>
#include <thread>

namespace kestrova::desktop::state {

class LongHold {
 public:
  // Lasts as long as the long work; made before the open-project lock is taken. It waits for the
  // call the UI thread may be running to end, so that no such call is left behind the lock.
  class Scope {
   public:
    explicit Scope(LongHold& owner) : owner_(owner) {
      owner_.holders_.fetch_add(1);
      while (owner_.inline_calls_.load() != 0) std::this_thread::yield();
    }
    ~Scope() { owner_.holders_.fetch_sub(1); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    LongHold& owner_;
  };

  // Runs `call` at once when no long work is announced; false, with nothing run, when some is.
  template <class F>
  bool run_unless_held(F&& call) {
    struct Leave {
      std::atomic<int>& calls;
      ~Leave() { calls.fetch_sub(1); }
    };
    inline_calls_.fetch_add(1);
    Leave leave{inline_calls_};
    if (holders_.load() != 0) return false;
    call();
    return true;
  }

 private:
  std::atomic<int> holders_{0};
  std::atomic<int> inline_calls_{0};
};

}  // namespace kestrova::desktop::state
