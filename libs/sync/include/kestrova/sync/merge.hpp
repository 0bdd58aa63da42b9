#pragma once
// The merge of a sync: the local copy's committed corpus (mine) against the shared folder's
// (theirs), the copy's baseline telling which side changed an image since they last agreed.
// Pure: no files, nothing shared with the inputs, never fails.

#include <cstdint>
#include <vector>

#include "kestrova/domain/annotation.hpp"
#include "kestrova/domain/ids.hpp"
#include "kestrova/domain/image.hpp"
#include "kestrova/project_store/mirror_baseline.hpp"

namespace kestrova::sync {

// An image changed on both sides since the baseline.
struct SyncConflict {
  domain::ImageRecord local_image;
  std::vector<domain::Annotation> local_annotations;
  domain::ImageRecord remote_image;
  std::vector<domain::Annotation> remote_annotations;
};

struct SyncMerge {
  std::vector<domain::ImageRecord> images;       // local order, then the shared folder's new ones
  std::vector<domain::Annotation> annotations;   // grouped per image in the order of images
  std::vector<domain::Annotation> kept_local;    // whose masks go from the copy to the share
  std::vector<domain::Annotation> taken_remote;  // whose masks come from the share
  std::vector<SyncConflict> conflicts;

  // The new baseline once the merge is adopted on both sides: every record of `remote_images`
  // at its revision, but a conflicted image keeps its old baseline revision (or stays out).
  static project_store::mirror::Baseline agreed(const std::vector<SyncConflict>& conflicts,
                                                const std::vector<domain::ImageRecord>& remote_images,
                                                const project_store::mirror::Baseline& baseline);

  std::vector<domain::ImageId> conflicted_ids() const;
};

// An image both sides hold with equal records and annotations is agreed, not changed, so an
// exchange interrupted before its baseline was written does not turn into conflicts.
SyncMerge merge_for_sync(const std::vector<domain::ImageRecord>& local_images,
                         const std::vector<domain::Annotation>& local_annotations,
                         const std::vector<domain::ImageRecord>& remote_images,
                         const std::vector<domain::Annotation>& remote_annotations,
                         const project_store::mirror::Baseline& baseline);

// The baseline with every image that an earlier committed corpus of the copy holds exactly as
// the share now does set to the share's revision: what the copy did to it since builds on the
// share's version, so it is the copy's own change and not a conflict.
project_store::mirror::Baseline agreed_since(project_store::mirror::Baseline baseline,
                                             const std::vector<domain::ImageRecord>& earlier_images,
                                             const std::vector<domain::Annotation>& earlier_annotations,
                                             const std::vector<domain::ImageRecord>& remote_images,
                                             const std::vector<domain::Annotation>& remote_annotations);

}  // namespace kestrova::sync
