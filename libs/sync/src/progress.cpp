/*
 * Turns sync phases into their texts and back; phase_of compares against to_text, so each text is
 * written once for both directions.
 */
#include "kestrova/sync/progress.hpp"

namespace kestrova::sync {

std::string_view to_text(SyncPhase phase) {
  switch (phase) {
    case SyncPhase::Planning: return "planning";
    case SyncPhase::Copying: return "copying";
    case SyncPhase::Merging: return "merging";
    case SyncPhase::Publishing: return "publishing";
    case SyncPhase::CopyingMasks: return "copyingMasks";
  }
  return "planning";
}

SyncPhase phase_of(std::string_view text) {
  SyncPhase phase = SyncPhase::Planning;
  // An unknown text leaves Planning in place, as would a phase missing from this list.
  for (const SyncPhase known : {SyncPhase::Planning, SyncPhase::Copying, SyncPhase::Merging, SyncPhase::Publishing,
                                SyncPhase::CopyingMasks})
    if (to_text(known) == text) phase = known;
  return phase;
}

}  // namespace kestrova::sync
