/*
 * Works out, before an export runs, what it would contain and what would stop it. preflight
 * filters the images, counts what the format can write, tries out the split plan and, for YOLO
 * pose, resolves a box for each selected annotation and looks for box settings to suggest.
 * Findings go into two lists: warnings inform, while a single blocking error makes can_export
 * false. Problems found annotation by annotation pass through GroupedProblems, so one cause gives
 * one message. A newer request can cancel the work, which then returns the superseded error
 * instead of a partial result.
 */
#include "kestrova/export/preflight.hpp"

#include <ctime>
#include <unordered_set>

#include <fmt/format.h>

#include "kestrova/export/manifest.hpp"
#include "kestrova/export/split_coverage.hpp"
#include "kestrova/export/writer.hpp"
#include "kestrova/formats/catalogue.hpp"
#include "kestrova/formats/export_skips.hpp"
#include "kestrova/formats/yolo/pose_box.hpp"
#include "kestrova/formats/yolo/pose_source.hpp"
#include "kestrova/platform/utf8.hpp"

namespace kestrova::export_ {
namespace {

namespace fs = std::filesystem;
namespace pose_box = formats::yolo::pose_box;
using formats::catalogue::kYoloPose;
using domain::Annotation;
using domain::ImageRecord;

// Shared by GroupedProblems::add, which appends it, and into_messages, which searches for it to
// cut the annotation id off again.
constexpr std::string_view kAnnotationMarker = " (annotation ";

std::string local_time_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm_year counts from 1900 and tm_mon from 0, hence the corrections: a tm_mon of 4 prints as 05.
  // Without seconds, names made within the same minute carry the same time.
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                     local.tm_min);
}

ErrorEnvelope superseded_error() { return ErrorEnvelope::make(std::string(kSupersededCode), std::string(kSupersededMessage)); }

void pixel_size(std::vector<std::pair<double, double>>& sizes, const pose_box::NormalizedBox& box, const ImageRecord& image) {
  // Elements 2 and 3 are the box's width and height as fractions of the image: 0.25 on an image
  // 640 pixels wide gives 160.
  sizes.emplace_back(box[2] * image.width, box[3] * image.height);
}

// The exporter of a format that leaves out, with a warning, what it cannot write; none for pose,
// whose check refuses other kinds, and for formats the export does not know.
std::optional<formats::export_skips::Target> skip_target(std::string_view format) {
  const auto* row = formats::catalogue::find(format);
  return row ? row->skips : std::nullopt;
}

// The formats written with a data.yaml that names the split folders.
bool yolo_family(std::string_view format) {
  const auto* row = formats::catalogue::find(format);
  return row && row->family == formats::catalogue::Family::Yolo;
}

std::uint64_t row_count(const std::optional<SharedSourcePoseRows>& rows) {
  std::uint64_t n = 0;
  // Two things can be missing: the optional is empty when no rows were asked for or no reader
  // exists, and the shared value inside it can be null. Both count as 0 rows.
  if (rows && *rows)
    for (const auto& [path, list] : **rows) n += list.size();
  return n;
}

}  // namespace

// Groups by the exact message text and keeps the order in which messages first appear. Each group
// counts every annotation but holds at most three examples.
void GroupedProblems::add(std::string message, const ImageRecord& image, const Annotation& annotation) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.message == message; });
  if (it == entries_.end()) {
    entries_.push_back(Entry{std::move(message), 0, {}});
    // push_back may move the entries and so invalidate the iterator, which is why it is set again.
    it = entries_.end() - 1;
  }
  ++it->count;
  // The first example names the annotation, since a problem that occurs once should point at it
  // exactly. Later ones name only the image. A second hit in the same image is still added,
  // because its bare path differs from the first example's text; into_messages removes that
  // repeat.
  if (it->count == 1) {
    it->examples.push_back(image.relative_path + std::string(kAnnotationMarker) + annotation.id.to_string() + ")");
  } else if (it->examples.size() < 3 &&
             std::find(it->examples.begin(), it->examples.end(), image.relative_path) == it->examples.end()) {
    it->examples.push_back(image.relative_path);
  }
}

// Callable only on an expiring object, because it edits the stored examples in place.
std::vector<std::string> GroupedProblems::into_messages() && {
  std::vector<std::string> out;
  for (Entry& e : entries_) {
    if (e.count == 1) {
      out.push_back(e.examples.front() + ": " + e.message);
      continue;
    }
    std::string& first = e.examples.front();
    // Several annotations are now concerned, so the id is cut from the first example. Hits on
    // a.jpg, a.jpg and b.jpg leave "a.jpg", "a.jpg", "b.jpg", and the message starts with "3
    // annotations" and names a.jpg, b.jpg. std::unique drops only neighbouring repeats, so callers
    // should add problems image by image, as preflight does.
    if (const std::size_t cut = first.find(kAnnotationMarker); cut != std::string::npos) first.resize(cut);
    e.examples.erase(std::unique(e.examples.begin(), e.examples.end()), e.examples.end());
    std::string joined;
    for (const std::string& ex : e.examples) {
      if (!joined.empty()) joined += ", ";
      joined += ex;
    }
    out.push_back(fmt::format("{} annotations: {} (e.g. {})", e.count, e.message, joined));
  }
  return out;
}

// Makes a lower-case ASCII name for use in file names, with each run of other characters turned
// into one hyphen: "My Photos (v2)" becomes "my-photos-v2". A name with no ASCII letter or digit
// gives "dataset".
std::string dataset_slug(const fs::path& dataset_root) {
  fs::path name = dataset_root.filename();
  if (name.empty()) name = dataset_root.parent_path().filename();  // a trailing separator
  const std::string text = platform::utf8::lossy(name.native());
  if (text.empty() || text == "." || text == ".." || text == "/") return "dataset";
  std::string slug;
  bool separated = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = platform::utf8::decode_at(text, pos);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      separated = true;
      continue;
    }
    // The hyphen is written only when another kept character follows, so separators at the start
    // or the end leave none behind.
    if (separated && !slug.empty()) slug += '-';
    separated = false;
    slug += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // Tested after each kept character, so a hyphen and a letter added at length 23 end the slug
    // at 25.
    if (slug.size() >= 24) break;
  }
  while (!slug.empty() && slug.front() == '-') slug.erase(0, 1);
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? "dataset" : slug;
}

std::string_view format_short_name(std::string_view format) {
  const auto* row = formats::catalogue::find(format);
  return row ? row->slug : "export";
}

// Conditions that stop an export are collected rather than returned, so the user sees them
// together; the error return is used only when the request was superseded. The selection holds
// pointers into open.records, which must stay in place during the call.
std::expected<ExportPreflight, ErrorEnvelope> preflight(const PreflightSnapshot& open, const PreflightRequest& request,
                                                        const platform::work::Controls& controls) {
  auto superseded = [&] { return controls.cancelled(); };
  if (superseded()) return std::unexpected(superseded_error());
  const auto& annotations_of = open.annotations;
  auto read_rows = [&](std::span<const ImageRecord* const> images) -> std::optional<SharedSourcePoseRows> {
    if (!open.source_pose_rows) return std::nullopt;
    return open.source_pose_rows(images);
  };
  ExportPreflight out;
  out.image_count = open.records.size();
  if (open.records.empty()) out.blocking_errors.emplace_back("Project has no images to export.");
  out.annotation_count = open.annotation_count;
  if (out.annotation_count == 0) out.warnings.emplace_back("No annotations exist yet \u2014 export will contain images only.");
  if (open.has_uncommitted_changes)
    out.warnings.emplace_back("There are uncommitted edits; export uses the current in-memory state regardless.");

  const std::vector<const ImageRecord*> selection = export_selection::select(open.records, request.filter);
  out.matched_image_count = selection.size();
  for (const ImageRecord* r : selection) out.matched_annotation_count += annotations_of(r->id).size();
  if (selection.empty() && !open.records.empty())
    out.blocking_errors.emplace_back("No images match the selected review statuses.");
  // What the chosen format writes of them, and what it leaves out, told before the export runs.
  if (auto target = skip_target(request.format)) {
    formats::export_skips::KindCounts skipped{};
    for (const ImageRecord* r : selection)
      for (const Annotation& a : annotations_of(r->id)) {
        // Writing and warning are separate questions to the format, so the exported count and the
        // skipped summary need not add up to the matched count.
        if (formats::export_skips::writes(*target, a)) ++out.exported_annotation_count;
        if (formats::export_skips::warns(*target, a)) formats::export_skips::count_kind(skipped, a.geometry);
      }
    if (auto summary = formats::export_skips::skipped_summary(*target, skipped)) out.warnings.push_back(*summary);
  } else if (request.format == kYoloPose) {
    for (const ImageRecord* r : selection)
      for (const Annotation& a : annotations_of(r->id))
        out.exported_annotation_count += a.geometry.is<domain::geometry::Keypoints>() ? 1 : 0;
  } else {
    // Reached by formats that have no skip rules and are not pose; the matched annotations are
    // then taken as exported.
    out.exported_annotation_count = out.matched_annotation_count;
  }

  std::optional<export_selection::SplitPlan> plan;
  // Without a split plan the images keep the splits they already have, so the splits count as
  // known. With one, this becomes true only once planning has succeeded; otherwise the coverage
  // warnings would describe splits the export will not use.
  bool planned = !request.split_plan;  // the images' export splits are known
  if (request.split_plan) {
    if (auto valid = export_selection::validate(*request.split_plan); !valid) {
      out.blocking_errors.push_back(valid.error().message);
    } else {
      // Set before planning, so the target counts are available even when plan_splits then fails.
      out.target_counts = export_selection::target_counts(selection.size(), *request.split_plan);
      auto made = export_selection::plan_splits(selection, annotations_of, open.content_hashes, *request.split_plan);
      if (!made) {
        out.blocking_errors.push_back(made.error().message);
      } else {
        out.warnings.insert(out.warnings.end(), made->warnings.begin(), made->warnings.end());
        out.split_counts = made->counts;
        plan = std::move(*made);
        planned = true;
      }
    }
  }
  if (planned && !selection.empty() && yolo_family(request.format)) {
    SplitTally tally;
    for (const ImageRecord* r : selection) {
      domain::DatasetSplit split = r->split;
      if (plan)
        if (const auto it = plan->assignment.find(r->id); it != plan->assignment.end()) split = it->second;
      tally.add(split);
    }
    for (std::string& w : split_coverage_warnings(tally)) out.warnings.push_back(std::move(w));
  }

  if (request.format == kYoloPose) {
    std::optional<PoseBoxSettings> settings = request.pose_box;
    bool rejected = false;
    if (settings && !pose_box::usable(*settings)) {
      out.blocking_errors.emplace_back(pose_box::kSettingsUnusable);
      // Unusable settings are dropped so that the boxes are resolved without them. The rejected
      // flag then keeps the loop below from adding "settings needed" for each annotation on top of
      // the error just recorded.
      settings.reset();
      rejected = true;
    }
    const auto& schema = open.pose_schema;
    if (!schema) {
      out.blocking_errors.emplace_back(kMissingPoseSchemaMessage);
    } else {
      if (auto valid = pose_box::validate_schema(*schema); !valid) out.blocking_errors.push_back(valid.error());
      auto lacking_box = [&](const ImageRecord* r) {
        for (const Annotation& a : annotations_of(r->id))
          if (!pose_box::imported_box(a)) return true;
        return false;
      };
      // Source label rows are read only for images with at least one annotation lacking an
      // imported box. If there are none, the read is skipped and the diagnostics report 0 source
      // rows.
      std::vector<const ImageRecord*> needing;
      for (const ImageRecord* r : selection)
        if (lacking_box(r)) needing.push_back(r);
      std::optional<SharedSourcePoseRows> rows;
      MatchedBoxes recovered;
      bool rows_read = false;
      if (!needing.empty()) {
        rows = read_rows(needing);
        // Reading the source rows can take long, so cancellation is checked again before the
        // results are used.
        if (superseded()) return std::unexpected(superseded_error());
        rows_read = rows.has_value();
        recovered = recover_pose_boxes(rows, needing, annotations_of);
      }
      std::unordered_set<domain::ClassId> class_ids;
      for (const auto& c : open.classes) class_ids.insert(c.id);
      GroupedProblems problems;
      std::vector<std::pair<double, double>> sizes;
      std::uint64_t counted = 0;
      for (const ImageRecord* image : selection)
        for (const Annotation& a : annotations_of(image->id)) {
          // Asks for cancellation once per 512 annotations, which keeps the cost of the check low
          // and still stops soon.
          if (++counted % 512 == 0 && superseded()) return std::unexpected(superseded_error());
          // A box is sought in a fixed order: the one imported with the annotation, then one
          // recovered from the source rows, and failing both one generated by resolve_box. Each
          // annotation adds to exactly one of the three counters, even if resolving it then fails.
          std::optional<pose_box::NormalizedBox> used = pose_box::imported_box(a);
          if (used) {
            ++out.pose_preserved_box_count;
          } else if (auto it = recovered.find(a.id); it != recovered.end()) {
            used = it->second;
            ++out.pose_recovered_box_count;
          } else {
            ++out.pose_generated_box_count;
          }
          // Generated boxes are left out of the sizes; otherwise the suggestion would be derived
          // from the settings it is meant to help choose.
          if (used) pixel_size(sizes, *used, *image);
          auto resolved = pose_box::resolve_box(image->width, image->height, a.geometry, schema->keypoint_count,
                                                settings, used);
          if (!resolved && !(rejected && resolved.error() == pose_box::kNeedSettings))
            problems.add(resolved.error(), *image, a);
          // Checked apart from the box, so one annotation can appear under two problems.
          if (!class_ids.contains(a.class_id)) problems.add(fmt::format("undefined class {}", a.class_id), *image, a);
        }
      for (std::string& m : std::move(problems).into_messages()) out.blocking_errors.push_back(std::move(m));

      // The suggestion comes from the first source that yields one: boxes of the selected images,
      // then boxes of the other images in the project, then the sizes in the source label rows.
      // The first two are both reported as ProjectBoxes. If none yields one, the suggested box
      // stays empty.
      auto suggestion = pose_box::suggest_settings(sizes);
      std::optional<SharedSourcePoseRows> other_rows;
      if (!suggestion) {
        std::unordered_set<domain::ImageId> selected;
        for (const ImageRecord* r : selection) selected.insert(r->id);
        std::vector<const ImageRecord*> others;
        std::vector<const ImageRecord*> others_needing;
        for (const ImageRecord& r : open.records)
          if (!selected.contains(r.id)) {
            others.push_back(&r);
            if (lacking_box(&r)) others_needing.push_back(&r);
          }
        MatchedBoxes other_recovered;
        if (!others_needing.empty()) {
          other_rows = read_rows(others_needing);
          other_recovered = recover_pose_boxes(other_rows, others_needing, annotations_of);
        }
        std::vector<std::pair<double, double>> other_sizes;
        for (const ImageRecord* image : others)
          for (const Annotation& a : annotations_of(image->id)) {
            std::optional<pose_box::NormalizedBox> box = pose_box::imported_box(a);
            if (!box)
              if (auto it = other_recovered.find(a.id); it != other_recovered.end()) box = it->second;
            if (box) pixel_size(other_sizes, *box, *image);
          }
        suggestion = pose_box::suggest_settings(other_sizes);
        if (suggestion) {
          out.pose_suggestion_source = PoseSuggestionSource::ProjectBoxes;
        } else {
          const bool mine = rows_read && *rows;
          const bool theirs = other_rows && *other_rows;
          if (mine || theirs) {
            // Rows already read for the selected images are preferred, and those of the other
            // images serve only if the first are missing. The two sets are not merged.
            const auto& source = mine ? **rows : **other_rows;
            suggestion = pose_box::suggest_settings(
                formats::yolo::pose_source::source_box_sizes_px(source, open.records));
            if (suggestion) out.pose_suggestion_source = PoseSuggestionSource::SourceLabels;
          }
        }
      } else {
        out.pose_suggestion_source = PoseSuggestionSource::ProjectBoxes;
      }
      out.pose_suggested_box = suggestion;
      PoseDiagnostics diagnostics;
      diagnostics.source_format = std::string(open.source_format);
      if (open.labels_dir) {
        // The error code overload reports an unreadable folder as not found instead of throwing.
        std::error_code ec;
        diagnostics.labels_dir_found = fs::is_directory(*open.labels_dir, ec);
      }
      diagnostics.source_row_count = row_count(rows);
      out.pose_diagnostics = diagnostics;
    }
  }

  // Uses the pose box as requested, not the local copy that may have been reset, so the
  // fingerprint describes the request even when its settings were rejected.
  out.config_fingerprint = config_fingerprint(request.format, request.filter, request.split_plan,
                                              open.workspace_revision, request.pose_box);
  out.suggested_name = fmt::format("{}_{}_{}_{}", dataset_slug(open.name_root), format_short_name(request.format),
                                   local_time_text(), out.config_fingerprint);
  out.can_export = out.blocking_errors.empty();
  return out;
}

}  // namespace kestrova::export_
