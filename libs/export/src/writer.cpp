/*
 * Turns a project snapshot into a dataset inside a staging folder, plus a manifest that describes
 * it. Records are selected first, then each gets a split, an output path that does not clash with
 * its neighbours and, for the YOLO family, renumbered class ids; one job carrying all this goes to
 * the exporter found in the catalogue. Unusable requests are turned down before the staging folder
 * is created. After the exporter returns, its labels are hashed and the manifest is written last,
 * so the hash is taken before the manifest exists.
 */
#include "kestrova/export/writer.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kestrova/export/destination.hpp"
#include "kestrova/export/selection/split_plan.hpp"
#include "kestrova/export/split_coverage.hpp"
#include "kestrova/formats/catalogue.hpp"
#include "kestrova/formats/yolo/pose_box.hpp"
#include "kestrova/formats/yolo/pose_source.hpp"
#include "kestrova/platform/quote.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/atomic.hpp"

namespace kestrova::export_ {
namespace {

namespace fs = std::filesystem;
using domain::DatasetSplit;
using domain::ImageRecord;

constexpr std::string_view kDataYamlFile = "data.yaml";

ErrorEnvelope write_failure(std::string_view code, std::string message) { return ErrorEnvelope::make(std::string(code), std::move(message)); }

// An empty result means the split has no folder of its own; place_outputs then puts the image
// directly under the output root.
std::string_view split_folder(DatasetSplit split) {
  switch (split) {
    case DatasetSplit::Train: return "train";
    case DatasetSplit::Validation: return "val";
    case DatasetSplit::Test: return "test";
    default: return {};
  }
}

// Rejoins the components with single slashes, so a path without components gives an empty string.
std::string joined_components(std::string_view path) {
  std::string out;
  for (std::string_view part : export_selection::name_components(path)) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// File name split at its last period: a name without one, or with nothing before it, has no
// extension.
std::pair<std::string_view, std::optional<std::string_view>> stem_and_extension(std::string_view name) {
  // "a.b.jpg" splits into "a.b" and "jpg". "photo." has an empty extension, which differs from
  // none: the period is put back when the name is rebuilt.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

// One selected image, its split folder (possibly empty) and its path below that folder. The record
// is borrowed from the selection and must outlive the placement.
struct Placed {
  const ImageRecord* record;
  std::string folder;
  std::string path;
};

}  // namespace

MatchedBoxes recover_pose_boxes(const std::optional<SharedSourcePoseRows>& rows,
                                std::span<const ImageRecord* const> records,
                                const std::function<std::span<const domain::Annotation>(const domain::ImageId&)>& annotations) {
  // Source rows are looked up by the image's relative path, annotations by its id. An image
  // lacking either one contributes nothing, and without source rows the result is simply empty.
  MatchedBoxes out;
  if (!rows || !*rows) return out;
  for (const ImageRecord* record : records) {
    const auto found = (*rows)->find(record->relative_path);
    if (found == (*rows)->end()) continue;
    const auto list = annotations(record->id);
    if (list.empty()) continue;
    for (auto& [id, box] : formats::yolo::pose_source::recover_boxes(record->width, record->height, list, found->second))
      out.emplace(id, box);
  }
  return out;
}

OutputPlacement place_outputs(std::span<const ImageRecord* const> selection,
                              const std::function<DatasetSplit(const ImageRecord&)>& split_of) {
  // Works in two passes: images are first grouped by a collision key, then groups with more than
  // one member are renamed. Groups sit in a vector in order of first appearance, so the warnings
  // follow the selection and not the hash order.
  std::vector<std::vector<Placed>> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  for (const ImageRecord* record : selection) {
    const DatasetSplit split = split_of(*record);
    const std::string_view folder = split_folder(split);
    // Images with a split folder use the normalized path; the others keep their own path with its
    // components rejoined.
    std::string path = folder.empty() ? joined_components(record->relative_path)
                                      : export_selection::normalized_source_relative_path(record->relative_path);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
    // The name, stem and extension are views into path, so they must not be read once path has
    // been moved into Placed below.
    const auto [stem, ext] = stem_and_extension(name);
    const std::string without_ext = ext ? path.substr(0, path.size() - ext->size() - 1) : path;
    // The key ignores letter case and extension: with folder "train", the paths "A.jpg" and
    // "a.png" both give "train/a" and therefore collide. The same path under "val" has another key
    // and is left alone.
    std::string key = platform::utf8::to_lower(folder.empty() ? without_ext : std::string(folder) + "/" + without_ext);
    // The index stored for a new key is that of the group appended on the next line, so the two
    // steps must stay together.
    auto [it, inserted] = group_of.try_emplace(std::move(key), groups.size());
    if (inserted) groups.emplace_back();
    groups[it->second].push_back(Placed{record, std::string(folder), std::move(path)});
  }
  OutputPlacement out;
  for (const auto& group : groups) {
    if (group.size() == 1) {
      const Placed& p = group.front();
      out.paths.emplace(p.record->id, p.folder.empty() ? p.path : p.folder + "/" + p.path);
      continue;
    }
    // Every member is renamed, the first one included, so no name depends on which image was
    // selected first. "A.jpg" becomes "A__<id>.jpg" in the same parent folder.
    for (const Placed& p : group) {
      const std::size_t slash = p.path.rfind('/');
      const std::string parent = slash == std::string::npos ? std::string() : p.path.substr(0, slash);
      const std::string_view name =
          slash == std::string::npos ? std::string_view(p.path) : std::string_view(p.path).substr(slash + 1);
      const auto [stem, ext] = stem_and_extension(name);
      std::string renamed = std::string(stem) + "__" + p.record->id.to_string();
      if (ext) renamed += "." + std::string(*ext);
      const std::string new_path = parent.empty() ? renamed : parent + "/" + renamed;
      out.paths.emplace(p.record->id, p.folder.empty() ? new_path : p.folder + "/" + new_path);
      out.warnings.push_back(formats::ImportDiagnostic::warning(
          p.record->relative_path,
          fmt::format("renamed to {}/{} to avoid a normalized path collision with another image assigned to the same split",
                      p.folder, new_path)));
    }
  }
  return out;
}

std::optional<std::map<domain::ClassId, domain::ClassId>> yolo_class_map(std::span<const domain::ClassDef> classes) {
  // The set sorts the ids and drops duplicates, and each id is then mapped to its rank. Ids 3, 5,
  // 9 give 3→0, 5→1, 9→2.
  std::set<domain::ClassId> ids;
  for (const auto& c : classes) ids.insert(c.id);
  std::map<domain::ClassId, domain::ClassId> map;
  bool identity = true;
  domain::ClassId next = 0;
  for (domain::ClassId id : ids) {
    map.emplace(id, next);
    identity = identity && id == next;
    ++next;
  }
  // Ids that already run 0, 1, 2 and so on need no map, and neither does an empty class list.
  // Callers read nullopt as "use the snapshot's ids unchanged".
  if (identity) return std::nullopt;
  return map;
}

// The selection points into the snapshot's records, so the snapshot must stay unchanged for the
// whole call. Nothing here deletes the staging folder on failure; once hold is set, its owner has
// it.
std::expected<ExportManifest, ErrorEnvelope> run_export_into(const fs::path& staging, const ExportSnapshot& snapshot,
                                                             const ExportConfig& config, std::string_view app_version,
                                                             const platform::work::Controls& controls,
                                                             const ExportJobReporter& reporter, StagingHold& hold) {
  reporter.phase(kPhasePreparing);
  const std::vector<const ImageRecord*> selection = export_selection::select(snapshot.records, config.filter);
  if (selection.empty()) return std::unexpected(write_failure("export.empty_selection", "no images match the selected review statuses"));
  // One path outside the images folder stops the whole export instead of being skipped. Only
  // selected records are checked, and this comes before output names are derived from the paths.
  for (const ImageRecord* record : selection)
    if (domain::image::path_escapes_root(record->relative_path))
      return std::unexpected(write_failure("export.path_outside_project",
                                  fmt::format("{} is outside the images folder, so it cannot be exported safely",
                                              platform::quote::cut(record->relative_path))));
  const formats::catalogue::Format* row = formats::catalogue::find(config.format);
  const bool pose = config.format == formats::catalogue::kYoloPose;
  // Only a schema that is present is validated here; a missing one is reported later, in the
  // writing phase.
  if (pose && snapshot.pose_schema)
    if (auto valid = formats::yolo::pose_box::validate_schema(*snapshot.pose_schema); !valid)
      return std::unexpected(write_failure("export.invalid_pose_schema", valid.error()));

  // Gives a view into the snapshot, with the original class ids, and an empty span for an image
  // without an entry.
  auto annotations_of = [&](const domain::ImageId& id) -> std::span<const domain::Annotation> {
    const auto it = snapshot.annotations.find(id);
    return it == snapshot.annotations.end() ? std::span<const domain::Annotation>{} : std::span(it->second);
  };
  std::optional<export_selection::SplitPlan> plan;
  if (config.split_plan) {
    auto made = export_selection::plan_splits(
        selection, annotations_of,
        [&](const domain::ImageId& id) -> const std::string* {
          const auto it = snapshot.content_hashes.find(id);
          return it == snapshot.content_hashes.end() ? nullptr : &it->second;
        },
        *config.split_plan);
    if (!made) return std::unexpected(std::move(made.error()));
    plan = std::move(*made);
  }
  // The plan's assignment wins; without a plan, or for a record the plan does not mention, the
  // split stored in the record applies. Placement and the exported copies both use this function,
  // so folder and split agree.
  auto split_of = [&](const ImageRecord& record) {
    if (!plan) return record.split;
    const auto it = plan->assignment.find(record.id);
    return it == plan->assignment.end() ? record.split : it->second;
  };
  OutputPlacement placement = place_outputs(selection, split_of);
  // Records are copied so that the final split can be set without touching the snapshot.
  std::vector<ImageRecord> exported;
  exported.reserve(selection.size());
  for (const ImageRecord* record : selection) {
    exported.push_back(*record);
    exported.back().split = split_of(*record);
  }

  std::optional<std::map<domain::ClassId, domain::ClassId>> class_map;
  std::vector<domain::ClassDef> renumbered_classes;
  AnnotationsById renumbered;
  if (row && row->family == formats::catalogue::Family::Yolo) {
    class_map = yolo_class_map(snapshot.classes);
    if (class_map) {
      for (const auto& c : snapshot.classes) renumbered_classes.push_back({class_map->at(c.id), c.name, c.color});
      for (const ImageRecord& record : exported) {
        const auto it = snapshot.annotations.find(record.id);
        if (it == snapshot.annotations.end()) continue;
        auto& list = renumbered[record.id];
        // Annotations whose class is not defined have no entry in the map and are dropped here;
        // the class warning further down counts them. An image that loses all of them still keeps
        // an empty list.
        for (const domain::Annotation& a : it->second)
          if (auto m = class_map->find(a.class_id); m != class_map->end()) {
            list.push_back(a);
            list.back().class_id = m->second;
          }
      }
    }
  }
  // The exporter must get classes and annotations from the same numbering, so both choices depend
  // on the same test.
  const auto& classes = class_map ? renumbered_classes : snapshot.classes;
  const auto& annotations = class_map ? renumbered : snapshot.annotations;
  // Joining with an absolute images_path discards dataset_root, so source_dir is then images_path
  // itself.
  const fs::path source_dir = snapshot.dataset_root / snapshot.images_path;
  // Source images are read beneath the dataset's folder; an images folder recorded outside it
  // is its own.
  formats::ExportCtx reading{controls, {}};
  reading.dataset_root =
      domain::image::path_escapes_root(fs::path(snapshot.images_path).native()) ? source_dir : snapshot.dataset_root;

  reporter.phase(kPhaseWriting);
  if (!row) return std::unexpected(write_failure("export.unsupported_format", "unsupported export format: " + config.format));
  formats::catalogue::ExportJob job{exported, annotations, classes, source_dir, staging, placement.paths, reading};
  // Declared outside the pose branch because the job keeps a pointer to it until the exporter has
  // run.
  MatchedBoxes boxes;
  if (pose) {
    if (!snapshot.pose_schema)
      return std::unexpected(write_failure(kMissingPoseSchemaCode, std::string(kMissingPoseSchemaMessage)));
    // These pointers lead into exported, which must not grow any more from here on.
    std::vector<const ImageRecord*> pointers;
    for (const ImageRecord& r : exported) pointers.push_back(&r);
    boxes = recover_pose_boxes(snapshot.pose_source_rows, pointers, annotations_of);
    job.keypoint_count = snapshot.pose_schema->keypoint_count;
    job.pose_box = &config.pose_box;
    job.pose_boxes = &boxes;
  }

  // Created only after the checks above, so a rejected request leaves no folder behind. The hold
  // is handed over before the exporter starts, so that the caller has it whichever way the export
  // ends.
  auto made = create_staging(staging);
  if (!made) return std::unexpected(friendly_io_error(path_text(staging), made.error()));
  hold = std::move(*made);
  auto outcome = row->export_dataset(job);
  if (!outcome) return std::unexpected(write_failure(outcome.error().first, std::move(outcome.error().second)));
  // Both are tested because a cancel may arrive after the exporter has last looked for one.
  if (outcome->cancelled || controls.cancelled()) return std::unexpected(write_failure(kCancelledCode, std::string(kCancelledMessage)));

  std::vector<formats::ImportDiagnostic> warnings = std::move(outcome->diagnostics);
  warnings.insert(warnings.end(), placement.warnings.begin(), placement.warnings.end());
  if (row->family == formats::catalogue::Family::Yolo) {
    SplitTally tally;
    for (const ImageRecord& record : exported) tally.add(record.split);
    for (std::string& message : split_coverage_warnings(tally))
      warnings.push_back(formats::ImportDiagnostic::warning(std::string(kDataYamlFile), std::move(message)));
  }
  if (class_map) {
    std::set<domain::ClassId> defined;
    for (const auto& c : snapshot.classes) defined.insert(c.id);
    // Recounts, from the snapshot's annotations, those left out during renumbering. Without a
    // class map nothing is filtered, so there is nothing to count.
    std::uint64_t undefined = 0;
    for (const ImageRecord& record : exported)
      for (const domain::Annotation& a : annotations_of(record.id))
        if (!defined.contains(a.class_id)) ++undefined;
    std::string message =
        "class ids were renumbered from 0, as YOLO requires; the mapping is in export-manifest.json";
    if (undefined > 0) message += fmt::format(". {} annotation(s) with an undefined class were left out", undefined);
    warnings.push_back(formats::ImportDiagnostic::warning(std::string(kDataYamlFile), std::move(message)));
  }

  reporter.phase(kPhaseManifest);
  // Must follow the exporter, since it reads the staging folder's content, and precede the
  // manifest, which stores the result.
  auto digest = hash_label_content(config.format, staging);
  if (!digest) return std::unexpected(friendly_io_error(kLabelDigestSubject, digest.error().error));

  ExportManifest manifest;
  manifest.app_version = std::string(app_version);
  manifest.exported_at = platform::time::now();
  manifest.project_id = snapshot.project_id.to_string();
  manifest.workspace_revision = snapshot.workspace_revision;
  manifest.format = config.format;
  // Counts all records of the snapshot, selected or not, while the next two figures are the
  // exporter's own tallies.
  manifest.source_image_count = snapshot.records.size();
  manifest.image_count = outcome->images_written;
  manifest.annotation_count = outcome->annotations_written;
  manifest.warnings = std::move(warnings);
  manifest.filter = config.filter;
  if (plan) manifest.split_plan = SplitPlanSummary{*config.split_plan, plan->counts, plan->warnings};
  if (pose) manifest.pose_box = config.pose_box;
  manifest.label_content_sha256 = std::move(*digest);
  // Counted with the snapshot's class ids, not the renumbered ones; only the records, with their
  // final splits, come from the exported copies.
  manifest.counts_by_class = count_by_class(config.format, exported, snapshot.annotations, snapshot.classes);
  manifest.config_fingerprint = config_fingerprint(config.format, config.filter, config.split_plan,
                                                   snapshot.workspace_revision, config.pose_box);
  // Moved only now, because the tests of class_map above need it intact.
  manifest.class_id_map = std::move(class_map);
  if (auto written = project_store::atomic::write_atomic_json(staging / kManifestFileName, manifest); !written)
    return std::unexpected(write_failure("export.manifest_write_failed", written.error().to_string()));
  return manifest;
}

}  // namespace kestrova::export_
