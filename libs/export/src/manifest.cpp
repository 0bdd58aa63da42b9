/*
 * Produces the descriptive data that goes with an export: a hash of the label files, annotation
 * counts per class, a short fingerprint of the configuration and the manifest JSON.
 * config_fingerprint first brings its input into a fixed order, has fingerprint_text serialise it
 * and hashes those bytes, so key names and key order are part of the result. The manifest has its
 * own writer and shares only the small helpers for split requests, pose boxes and string lists.
 */
#include "kestrova/export/manifest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "kestrova/formats/catalogue.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/sha256.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::export_ {
namespace {

namespace fs = std::filesystem;
using project_store::error::IoError;

// Feeds the file to the digest in blocks, so a large annotation file is never held in memory
// whole. A read interrupted by a signal is retried; other failures are returned together with the
// file concerned.
std::expected<void, export_zip::ListFailure> feed_file(platform::Sha256& digest, const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(export_zip::ListFailure{file, IoError::from_errno(errno)});
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      const int e = errno;
      ::close(fd);
      return std::unexpected(export_zip::ListFailure{file, IoError::from_errno(e)});
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  ::close(fd);
  return {};
}

bool is_yolo_format(std::string_view format) {
  const auto* row = formats::catalogue::find(format);
  return row && row->family == formats::catalogue::Family::Yolo;
}

// The geometry index (in the Geometry variant) a format counts; none: every kind.
std::optional<std::size_t> carried_kind(std::string_view format) {
  using domain::Capability;
  const auto* row = formats::catalogue::find(format);
  if (!row) return std::nullopt;
  // The numbers are positions in the Geometry variant and are compared with geometry.index() in
  // count_by_class. Reordering the variant without changing them would count the wrong kind.
  switch (row->capability) {
    case Capability::Box: return 0;
    case Capability::OrientedBox: return 1;
    case Capability::Polygon: return 2;
    case Capability::Mask: return 3;
    case Capability::Keypoints: return 4;
  }
  return std::nullopt;
}

// The caller opens and closes the object. With pattern_as_null a missing group pattern is written
// as null, as the fingerprint needs; the manifest passes false and leaves the key out.
void write_request(platform::json::Writer& w, const SplitPlanRequest& r, bool pattern_as_null) {
  w.key("train");
  w.unsigned_integer(r.train);
  w.key("validation");
  w.unsigned_integer(r.validation);
  w.key("test");
  w.unsigned_integer(r.test);
  w.key("seed");
  w.unsigned_integer(r.seed);
  w.key("groupBySourceFolder");
  w.boolean(r.group_by_source_folder);
  w.key("duplicateSafe");
  w.boolean(r.duplicate_safe);
  if (r.group_pattern) {
    w.key("groupPattern");
    w.string(*r.group_pattern);
  } else if (pattern_as_null) {
    w.key("groupPattern");
    w.null();
  }
}

void write_pose_box(platform::json::Writer& w, const PoseBoxSettings& box) {
  w.begin_object();
  w.key("minWidthPx");
  w.float64(box.min_width_px);
  w.key("minHeightPx");
  w.float64(box.min_height_px);
  w.end_object();
}

void write_strings(platform::json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

}  // namespace

// For the YOLO family each label file adds its path below "labels" and then its bytes, so renaming
// a file changes the hash even when its content stays the same. The result also depends on the
// order in which collect_all_files lists the files. Other formats hash annotations.json alone. The
// first file that cannot be read ends the work with its error.
std::expected<std::string, export_zip::ListFailure> hash_label_content(std::string_view format, const fs::path& root) {
  platform::Sha256 digest;
  if (is_yolo_format(format)) {
    const fs::path labels = root / "labels";
    std::vector<fs::path> files;
    if (auto listed = export_zip::collect_all_files(labels, files); !listed) return std::unexpected(listed.error());
    for (const fs::path& file : files) {
      std::string rel = platform::utf8::lossy(file.lexically_relative(labels).native());
      // Separators are made uniform before hashing, so a backslash in a path does not give a
      // different hash from a slash.
      std::replace(rel.begin(), rel.end(), '\\', '/');
      while (rel.starts_with('/')) rel.erase(0, 1);
      digest.update(rel);
      if (auto fed = feed_file(digest, file); !fed) return std::unexpected(fed.error());
    }
  } else if (auto fed = feed_file(digest, root / "annotations.json"); !fed) {
    return std::unexpected(fed.error());
  }
  return digest.finish_hex();
}

// Returns one row per entry of classes, in that order, with 0 for a class that has no annotations.
// Annotations of a kind the format does not carry are passed over, and those whose class is not in
// the list are tallied but not returned.
std::vector<ExportClassCount> count_by_class(std::string_view format, std::span<const domain::ImageRecord> records,
                                             const AnnotationsById& annotations,
                                             std::span<const domain::ClassDef> classes) {
  const std::optional<std::size_t> kind = carried_kind(format);
  std::unordered_map<domain::ClassId, std::uint64_t> counts;
  for (const domain::ImageRecord& record : records) {
    const auto it = annotations.find(record.id);
    if (it == annotations.end()) continue;
    for (const domain::Annotation& a : it->second)
      if (!kind || a.geometry.index() == *kind) ++counts[a.class_id];
  }
  std::vector<ExportClassCount> out;
  out.reserve(classes.size());
  for (const domain::ClassDef& c : classes) {
    std::uint64_t n = 0;
    if (auto it = counts.find(c.id); it != counts.end()) {
      n = it->second;
      // Removing the entry keeps a class id listed twice from being counted twice: with 5
      // annotations the first row gets 5 and the second 0.
      counts.erase(it);
    }
    out.push_back(ExportClassCount{c.id, c.name, n});
  }
  return out;
}

// These bytes are hashed, so renaming a key, moving it or adding one that is always written
// changes the fingerprint of every configuration.
std::string fingerprint_text(const FingerprintInput& input) {
  std::string out;
  platform::json::Writer w(out, platform::json::Writer::Mode::compact);
  w.begin_object();
  w.key("format");
  w.string(input.format);
  w.key("statuses");
  write_strings(w, input.statuses);
  // Written only when there are tags, so a configuration without them has the same text as if the
  // key did not exist. The pose box below follows the same rule, whereas a missing split plan is
  // written as null.
  if (!input.exclude_qc_tags.empty()) {
    w.key("exclude_qc_tags");
    write_strings(w, input.exclude_qc_tags);
  }
  w.key("workspace_revision");
  w.unsigned_integer(input.workspace_revision);
  w.key("split_plan");
  if (input.split_plan) {
    w.begin_object();
    write_request(w, *input.split_plan, true);
    w.end_object();
  } else {
    w.null();
  }
  if (input.pose_box) {
    w.key("pose_box");
    write_pose_box(w, *input.pose_box);
  }
  w.end_object();
  return out;
}

std::string config_fingerprint(std::string_view format, const ExportFilter& filter,
                               const std::optional<SplitPlanRequest>& split_plan, std::uint64_t workspace_revision,
                               const std::optional<PoseBoxSettings>& pose_box) {
  FingerprintInput input;
  input.format = std::string(format);
  for (auto s : filter.statuses) input.statuses.emplace_back(platform::json::enum_text(s));
  // Sorting and dropping repeats makes the fingerprint depend on which statuses are chosen, not on
  // how they were listed: B, A, B and A, B give the same text.
  std::sort(input.statuses.begin(), input.statuses.end());
  input.statuses.erase(std::unique(input.statuses.begin(), input.statuses.end()), input.statuses.end());
  input.exclude_qc_tags = filter.exclude_qc_tags;
  std::sort(input.exclude_qc_tags.begin(), input.exclude_qc_tags.end());
  input.workspace_revision = workspace_revision;
  input.split_plan = split_plan;
  // Other formats ignore the pose box, so a leftover setting must not change their fingerprint.
  if (format == formats::catalogue::kYoloPose) input.pose_box = pose_box;
  platform::Sha256 sha;
  sha.update(fingerprint_text(input));
  const std::string hex = platform::Sha256::to_hex(sha.finish());
  // Six hex digits hold 24 bits, about 16.7 million values. That is enough for a short label in
  // names, but two configurations can share one, so it is no unique key.
  return hex.substr(0, 6);
}

// An absent split plan or pose box is written as null, while excludeQcTags, classIdMap and
// archives are left out altogether. Readers therefore have to accept both forms of absence.
void write_manifest(platform::json::Writer& w, const ExportManifest& m) {
  w.begin_object();
  w.key("appVersion");
  w.string(m.app_version);
  w.key("exportedAt");
  w.string(platform::time::format_rfc3339(m.exported_at));
  w.key("projectId");
  w.string(m.project_id);
  w.key("workspaceRevision");
  w.unsigned_integer(m.workspace_revision);
  w.key("format");
  w.string(m.format);
  w.key("sourceImageCount");
  w.unsigned_integer(m.source_image_count);
  w.key("imageCount");
  w.unsigned_integer(m.image_count);
  w.key("annotationCount");
  w.unsigned_integer(m.annotation_count);
  w.key("warnings");
  w.write(m.warnings);
  w.key("filter");
  w.begin_object();
  w.key("statuses");
  w.begin_array();
  for (auto s : m.filter.statuses) w.string(platform::json::enum_text(s));
  w.end_array();
  if (!m.filter.exclude_qc_tags.empty()) {
    w.key("excludeQcTags");
    write_strings(w, m.filter.exclude_qc_tags);
  }
  w.end_object();
  w.key("splitPlan");
  if (m.split_plan) {
    w.begin_object();
    write_request(w, m.split_plan->request, false);
    w.key("counts");
    w.write(m.split_plan->counts);
    w.key("warnings");
    write_strings(w, m.split_plan->warnings);
    w.end_object();
  } else {
    w.null();
  }
  w.key("poseBox");
  if (m.pose_box) write_pose_box(w, *m.pose_box);
  else w.null();
  w.key("labelContentSha256");
  w.string(m.label_content_sha256);
  w.key("countsByClass");
  w.write(m.counts_by_class);
  w.key("configFingerprint");
  w.string(m.config_fingerprint);
  if (m.class_id_map) {
    w.key("classIdMap");
    w.begin_object();
    for (const auto& [from, to] : *m.class_id_map) {
      // JSON object keys must be strings, so the numeric source id is written as text while the id
      // it maps to stays a number.
      w.key(std::to_string(from));
      w.unsigned_integer(to);
    }
    w.end_object();
  }
  if (m.archives) {
    w.key("archives");
    write_strings(w, *m.archives);
  }
  w.end_object();
}

}  // namespace kestrova::export_
