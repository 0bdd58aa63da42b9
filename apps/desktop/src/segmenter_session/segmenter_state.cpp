#include "segmenter_session/segmenter_state.hpp"

namespace kestrova::desktop::segmenter_session {

void SegmenterState::deactivate() {
  EngineHandle dropped;
  {
    auto slot = engine.lock_recover();
    dropped = std::move(*slot);
    slot->reset();
  }
  // The sessions are released here, outside the lock, when this was the last handle.
}

}  // namespace kestrova::desktop::segmenter_session
