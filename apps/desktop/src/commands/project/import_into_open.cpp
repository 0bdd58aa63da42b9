/*
 * Adds the images and annotations of another dataset to the project that is open. import_into_open
 * takes the project lock twice: briefly to check the import and copy out the names in use, then,
 * after reading and copying without it, to repeat the checks and apply the result. Writing the
 * project file is the turning point. Before it an early return lets CopiedFiles delete the new
 * files and leaves the open project as it was; after it the files stay, and trouble with the index
 * or the review sets does not fail the import.
 */
#include "commands/project/import_into_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "commands/project/commit.hpp"
#include "jobs/runner.hpp"
#include "kestrova/domain/layout.hpp"
#include "kestrova/formats/import/dispatch.hpp"
#include "kestrova/formats/import/resolution.hpp"
#include "kestrova/platform/json.hpp"
#include "kestrova/platform/log.hpp"
#include "kestrova/platform/os_error.hpp"
#include "kestrova/platform/utf8.hpp"
#include "kestrova/project_store/index.hpp"
#include "kestrova/project_store/project.hpp"
#include "kestrova/project_store/review_sets.hpp"

namespace kestrova::desktop::commands::project {
namespace fs = std::filesystem;
using domain::ErrorEnvelope;

namespace {

constexpr std::size_t kCompareChunk = 64 * 1024;

std::unexpected<ErrorEnvelope> import_failure(std::string_view code, std::string message) {
  return std::unexpected(ErrorEnvelope::make(std::string(code), std::move(message)));
}

std::unexpected<ErrorEnvelope> copy_failed(const fs::path& source, int err) {
  return import_failure(kImportFailed, fmt::format(fmt::runtime(kCopyFailedMessage), source.string(), platform::os_error_text(err)));
}

bool is_regular_followed(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whole-content equality of a source file and a regular file (by its own type) already there.
bool same_bytes(const fs::path& source, const fs::path& existing) {
  struct stat a{}, b{};
  if (::stat(source.c_str(), &a) != 0 || ::lstat(existing.c_str(), &b) != 0) return false;
  // Files of different size are unequal without being read, and so is anything but a regular file
  // at the target, a link included.
  if (!S_ISREG(b.st_mode) || a.st_size != b.st_size) return false;
  const int fa = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  const int fb = ::open(existing.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  bool equal = fa >= 0 && fb >= 0;
  std::string ba(kCompareChunk, '\0'), bb(kCompareChunk, '\0');
  // A read error ends in unequal, which makes place_copy try another name rather than share a file
  // it could not compare. Two empty files are equal: the first read returns 0 and the loop ends.
  while (equal) {
    const ssize_t na = ::read(fa, ba.data(), ba.size());
    if (na < 0) {
      equal = false;
      break;
    }
    std::size_t got = 0;
    // read may return less than asked, so the second file is read until it has as much as the
    // first one's chunk: for 65536 bytes it may take 40000 and then 25536. Coming up short means
    // unequal.
    while (got < static_cast<std::size_t>(na)) {
      const ssize_t nb = ::read(fb, bb.data() + got, static_cast<std::size_t>(na) - got);
      if (nb <= 0) break;
      got += static_cast<std::size_t>(nb);
    }
    if (got != static_cast<std::size_t>(na) || ba.compare(0, got, bb, 0, got) != 0) equal = false;
    if (na == 0) break;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return equal;
}

// Copies into a file just created with O_EXCL; errno of the first failure, 0 on success.
int copy_into(const fs::path& source, int out) {
  // The caller owns out and closes it, since a failing close must count as a failed copy too.
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  std::string buf(kCompareChunk, '\0');
  int err = 0;
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      err = errno;
      break;
    }
    if (n == 0) break;
    // write may take part of the buffer, so off moves on by what was written. The break leaves
    // this loop alone; the err test after it ends the outer one.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w < 0) {
        err = errno;
        break;
      }
      off += w;
    }
    if (err != 0) break;
  }
  struct stat st{};
  // Carries over the source's permission bits. A failure here is ignored: the bytes are complete,
  // and the copy keeps the mode it was created with.
  if (err == 0 && ::fstat(in, &st) == 0) ::fchmod(out, st.st_mode & 07777);
  ::close(in);
  return err;
}

struct NameParts {
  std::string stem;
  std::string extension;
};

// Drops the folders and splits at the last dot: "a/photo.tar.gz" gives "photo.tar" and "gz". A
// leading dot is part of the stem, so ".scan" gives ".scan" and the fallback "jpg"; an empty path
// gives "image" and "jpg".
NameParts name_parts(std::string_view record_path) {
  const fs::path last = fs::path(std::string(record_path)).filename();
  const std::string& name = last.native();
  NameParts out;
  const bool normal = !name.empty() && name != "." && name != "..";
  std::optional<std::string> stem, ext;
  if (normal) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) {
      stem = name;
    } else {
      stem = name.substr(0, dot);
      ext = name.substr(dot + 1);
    }
  }
  out.stem = stem && platform::utf8::is_valid(*stem) ? *stem : "image";
  out.extension = ext && platform::utf8::is_valid(*ext) ? *ext : "jpg";
  return out;
}

// Folds A to Z and no other letters, whatever the locale: "Car" equals "CAR", while "É" and "é"
// stay different.
bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

project_store::project::ProjectSource source_of(const ImportIntoOpenRequest& r) {
  project_store::project::ProjectSource s;
  s.root = ".";
  s.format = r.format;
  s.images_path = r.images_path;
  s.labels_path = r.labels_path;
  s.coco_path = r.coco_path;
  s.yaml_path = r.yaml_path;
  return s;
}

bool same_path(const fs::path& a, const fs::path& b) {
  return domain::layout::path_components(a.native()) == domain::layout::path_components(b.native());
}

}  // namespace

Json ImportIntoOpenOutcome::to_json() const {
  Json j = Json::object();
  j["imagesImported"] = images_imported;
  j["annotationsImported"] = annotations_imported;
  j["classesAdded"] = classes_added;
  j["summary"] = summary.to_json();
  return j;
}

ImportProgress::ImportProgress(std::shared_ptr<run::AppHandle> app, std::string job_id)
    : app_(std::move(app)), job_id_(std::move(job_id)) {}

void ImportProgress::operator()(std::string_view phase, std::uint64_t done, std::uint64_t total) {
  if (!throttle_.due(phase, done, total)) return;
  throttle_.reported(phase, done);
  Json payload = Json::object();
  payload["jobId"] = job_id_;
  payload["phase"] = std::string(phase);
  payload["done"] = done;
  payload["total"] = total;
  jobs::emit(*app_, kProgressEvent, payload, kLogTarget);
}

CopiedFiles::~CopiedFiles() {
  for (const auto& file : files_) {
    std::error_code ec;
    // remove returns false without an error when the file is already gone, and that case gets no
    // warning.
    if (!fs::remove(file, ec) && ec)
      platform::log::warn(kLogTarget, kRemoveWarning, {{"error", ec.message()}, {"path", file.string()}});
  }
}

// Chooses a free name and returns it as the record's new relative path. For "a/cat.jpg" it tries
// cat.jpg, then cat_1.jpg, then cat_2.jpg, until one can be created or already holds the same
// bytes. The folder is dropped, so "b/cat.jpg" in the same import moves on to the next number.
std::expected<std::string, ErrorEnvelope> place_copy(const fs::path& source_file, std::string_view record_path,
                                                    const fs::path& images_dir, std::unordered_set<std::string>& in_use,
                                                    CopiedFiles& copied) {
  const NameParts parts = name_parts(record_path);
  std::string candidate = fmt::format("{}.{}", parts.stem, parts.extension);
  for (std::uint64_t k = 1;; ++k) {
    // Names already given to a record are skipped without comparing, so a new record does not take
    // over another record's file even when the bytes are equal.
    if (!in_use.contains(candidate)) {
      const fs::path target = images_dir / candidate;
      struct stat st{};
      bool taken = false;
      if (::lstat(target.c_str(), &st) != 0) {
        if (errno != ENOENT) return copy_failed(source_file, errno);
        // O_EXCL creates the file only if nothing has appeared since the lstat; EEXIST is then no
        // failure but leads to the comparison below.
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (out >= 0) {
          // Listed before the first byte is copied, so that a half-written file is removed as
          // well.
          copied.add(target);
          const int err = copy_into(source_file, out);
          // close can be the first to report a failed write, so its errno counts when the copy
          // itself had none.
          const int closed = ::close(out) == 0 ? 0 : errno;
          if (err != 0 || closed != 0) return copy_failed(source_file, err != 0 ? err : closed);
          taken = true;
        } else if (errno != EEXIST) {
          return copy_failed(source_file, errno);
        }
      }
      // Something is there (or appeared meanwhile): only the same bytes may be taken over.
      if (!taken) taken = same_bytes(source_file, target);
      // A file taken over for its equal bytes was not added to copied: this import did not create
      // it, so a failed import must not delete it.
      if (taken) {
        in_use.insert(candidate);
        return candidate;
      }
    }
    candidate = fmt::format("{}_{}.{}", parts.stem, k, parts.extension);
  }
}

std::expected<void, ErrorEnvelope> guard_import_fits(const editing::OpenProject& project, const fs::path& dataset,
                                                    const project_store::project::ProjectSource& source) {
  if (project.remote_root) return import_failure(kImportOnLocalCopy, std::string(kImportOnLocalCopyMessage));
  if (capabilities_for(project.project.source.format) != capabilities_for(source.format))
    return import_failure(kImportIncompatible, fmt::format(fmt::runtime(kIncompatibleFormatMessage),
                                                 project.project.source.format, source.format));
  auto schema = formats::import::pose_schema_for(dataset, source);
  if (!schema) return std::unexpected(std::move(schema.error()));
  // Counts are compared when both sides have a schema, so 17 keypoints against 21 is refused while
  // a schema on one side alone passes.
  if (*schema && project.project.pose_schema &&
      (*schema)->keypoint_count != project.project.pose_schema->keypoint_count)
    return import_failure(kImportIncompatible, fmt::format(fmt::runtime(kIncompatibleKeypointsMessage),
                                                 project.project.pose_schema->keypoint_count,
                                                 (*schema)->keypoint_count));
  return {};
}

std::expected<ImportIntoOpenOutcome, ErrorEnvelope> import_into_open(ImportIntoOpenRequest request,
                                                                    state::AppState& state,
                                                                    const ProgressReporter& report,
                                                                    const state::CancelFlag& cancel) {
  const fs::path dataset(request.path);
  struct stat st{};
  if (::stat(request.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return import_failure(kInvalidPath, fmt::format(fmt::runtime(kInvalidPathMessage), request.path));
  const auto source = source_of(request);
  std::unordered_set<std::string> in_use;
  fs::path root, images_dir;
  {
    // This lock ends with the block. What is needed later is copied out, because the reference to
    // the open project must not be used once the lock is released.
    auto slot = state.open_project.lock_recover();
    if (!slot->has_value()) return import_failure(kNoProjectOpen, std::string(kNoProjectOpenMessage));
    const editing::OpenProject& open = **slot;
    if (auto fits = guard_import_fits(open, dataset, source); !fits) return std::unexpected(std::move(fits.error()));
    // The project file may come from another machine: its images path must stay inside the root.
    if (domain::image::path_escapes_root(open.project.source.images_path))
      return import_failure(kImportFailed, fmt::format(fmt::runtime(kImagesOutsideMessage), open.project.source.images_path));
    in_use.reserve(open.image_records.size());
    for (const auto& r : open.image_records) in_use.insert(r.relative_path);
    root = open.root;
    images_dir = root / open.project.source.images_path;
  }

  const domain::UserId creator = state.identity.lock_recover()->user_id;
  platform::work::Controls controls{[&] { return cancel->load(std::memory_order_relaxed); },
                                    [&](const platform::work::Progress& p) { report(kPhaseRead, p.done, p.total); }};
  auto imported = formats::import::import_with_progress(dataset, source, creator, controls);
  if (!imported) return std::unexpected(std::move(imported.error()));
  // A cancelled read comes back as a value with its flag set, not as an error; the second test
  // catches a cancel that arrived after it.
  if (imported->cancelled || cancel->load()) return import_failure(kCancelledCode, std::string(kImportCancelledMessage));

  std::error_code ec;
  fs::create_directories(images_dir, ec);
  if (ec)
    return import_failure(kImportFailed, fmt::format(fmt::runtime(kCreateImagesDirMessage), platform::os_error_text(ec.value())));
  const auto status = request.target_workflow_status.value_or(domain::WorkflowStatus::Unreviewed);
  const auto split = request.target_split.value_or(domain::DatasetSplit::Unassigned);
  const fs::path source_images = dataset / request.images_path;
  // Declared before the second lock is taken, so an early return under that lock releases it first
  // and deletes the files afterwards.
  CopiedFiles copied;
  std::vector<domain::ImageRecord> new_records;
  std::map<domain::ImageId, domain::ImageId> new_id_of;
  const std::uint64_t n = imported->images.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    if (cancel->load()) return import_failure(kCancelledCode, std::string(kImportCancelledMessage));
    report(kPhaseCopy, i, n);
    const domain::ImageRecord& engine = imported->images[i];
    fs::path file = source_images / engine.relative_path;
    if (!is_regular_followed(file)) file = dataset / engine.relative_path;
    // An image whose file is in neither place is left out without an error. It gets no entry in
    // new_id_of, and that is what drops its annotations later.
    if (!is_regular_followed(file)) continue;
    auto name = place_copy(file, engine.relative_path, images_dir, in_use, copied);
    if (!name) return std::unexpected(std::move(name.error()));
    domain::ImageRecord r;
    r.id = domain::ImageId::generate();
    r.relative_path = std::move(*name);
    r.width = engine.width;
    r.height = engine.height;
    r.content_hash = engine.content_hash;
    r.perceptual_hash = engine.perceptual_hash;
    r.split = split;
    r.workflow_status = status;
    if (status == domain::WorkflowStatus::Approved) r.approved_at = platform::time::now();
    new_id_of.emplace(engine.id, r.id);
    new_records.push_back(std::move(r));
  }
  report(kPhaseFinish, n, n);

  // The project file, the new images' index rows and the review-set file are written under the
  // lock: the window's calls wait for it off the UI thread.
  const state::LongHold::Scope long_hold(state.open_project_long_hold);
  auto slot = state.open_project.lock_recover();
  // The project may have been closed or replaced while the files were copied, so presence, root
  // and fit are checked again. From here on the cancel flag is no longer asked.
  if (!slot->has_value()) return import_failure(kNoProjectOpen, std::string(kNoProjectOpenMessage));
  editing::OpenProject& open = **slot;
  if (!same_path(open.root, root)) return import_failure(kImportFailed, std::string(kAnotherProjectMessage));
  if (auto fits = guard_import_fits(open, dataset, source); !fits) return std::unexpected(std::move(fits.error()));

  // Classes by name, ASCII case ignored; new ones take ids above the largest.
  std::vector<domain::ClassDef> classes = open.project.classes;
  const std::size_t existing_classes = classes.size();
  std::map<domain::ClassId, domain::ClassId> class_of;
  for (const auto& c : imported->classes) {
    // The list searched includes the classes added by this loop, so "Van" and "van" in one import
    // become a single new class.
    auto same = std::find_if(classes.begin(), classes.end(), [&](const auto& p) { return iequals_ascii(p.name, c.name); });
    if (same != classes.end()) {
      class_of[c.id] = same->id;
      continue;
    }
    // One above the largest id: 0, 1 and 5 give 6, not the gap at 2, and an empty list gives 0.
    domain::ClassId next = 0;
    for (const auto& p : classes) next = std::max<domain::ClassId>(next, p.id + 1);
    classes.push_back(domain::ClassDef{next, c.name, c.color});
    class_of[c.id] = next;
  }
  std::vector<domain::Annotation> taken;
  for (const auto& a : imported->annotations) {
    auto image = new_id_of.find(a.image_id);
    auto cls = class_of.find(a.class_id);
    if (image == new_id_of.end() || cls == class_of.end()) continue;
    domain::Annotation copy = a;
    copy.id = domain::AnnotationId::generate();
    copy.image_id = image->second;
    copy.class_id = cls->second;
    taken.push_back(std::move(copy));
  }

  // A copy is changed and written, and open.project follows once the write has succeeded, so a
  // failed write leaves the open project unchanged.
  project_store::project::ProjectFile file = open.project;
  file.classes = classes;
  if (auto written = project_store::project::write_project_file(open.root, file); !written)
    return import_failure(kImportFailed, written.error().to_string());
  // The new files now belong to the project. No return below this point is an error, and a new
  // step added there must not fail the import either.
  copied.disarm();

  open.project.classes = std::move(classes);
  for (auto& r : new_records) {
    const domain::ImageId id = r.id;
    // The size before the push is the position the record is about to get, so this line has to
    // come first.
    open.image_positions.insert(id, open.image_records.size());
    open.image_records.push_back(r);
    open.annotations_by_image[id];
    open.set_base_revision(id, 0);
    open.touch_image(id);
  }
  for (const auto& a : taken) open.annotations_by_image[a.image_id].push_back(a);
  // The project file received the class list; the new records and annotations have so far been
  // added in memory, which is why the project counts as changed.
  open.has_uncommitted_changes = true;

  if (open.index) {
    // The statistics count per class from the index's class rows: new classes need theirs.
    const auto& all = open.project.classes;
    // New classes were appended, so everything from existing_classes on is new: with 3 before and
    // 5 now, indexes 3 and 4.
    const std::span<const domain::ClassDef> added(all.begin() + static_cast<std::ptrdiff_t>(existing_classes), all.end());
    if (auto indexed = project_store::index::ProjectIndex::add_classes(open.index->db_path, added); !indexed)
      platform::log::warn(kLogTarget, kIndexWarning, {{"error", indexed.error().to_string()}});
    std::vector<project_store::index::ImageProjection> rows;
    rows.reserve(new_records.size());
    for (const auto& r : new_records) {
      const auto* current = open.record(r.id);
      auto annotations = open.annotations_of(r.id);
      rows.emplace_back(*current, std::vector<domain::Annotation>(annotations.begin(), annotations.end()));
    }
    if (auto indexed = project_store::index::ProjectIndex::update_images_projection(open.index->db_path, rows); !indexed)
      platform::log::warn(kLogTarget, kIndexWarning, {{"error", indexed.error().to_string()}});
  }
  if (request.target_review_set_id) {
    std::vector<domain::ImageId> ids;
    for (const auto& r : new_records) ids.push_back(r.id);
    // Works on a copy, so a failed write leaves the open review sets as they were; after a
    // successful one the written value replaces them.
    auto sets = open.review_sets.sets;
    if (auto added = project_store::review_sets::add_images_to_set(sets, *request.target_review_set_id, ids); !added)
      platform::log::warn(kLogTarget, kReviewSetWarning, {{"error", added.error().to_string()}});
    auto written = project_store::review_sets::write_review_sets(open.root, std::move(sets), open.review_sets.revision);
    if (!written) {
      platform::log::warn(kLogTarget, kReviewSetWarning, {{"error", written.error().to_string()}});
    } else {
      open.set_review_sets(*written);
      if (open.index)
        (void)project_store::index::ProjectIndex::set_review_set_membership(open.index->db_path, written->membership());
    }
  }

  ImportIntoOpenOutcome outcome;
  outcome.images_imported = new_records.size();
  outcome.annotations_imported = taken.size();
  outcome.classes_added = open.project.classes.size() - existing_classes;
  // The summary describes the whole project, so the annotations of every image are added up, not
  // just the imported ones.
  std::uint64_t annotation_total = 0;
  for (const auto& [id, list] : open.annotations_by_image) annotation_total += list.size();
  outcome.summary = summary_of(open.project, open.root.string(), open.image_records.size(), annotation_total);
  outcome.summary.sync_mode = open.sync_mode;
  outcome.summary.diagnostics = std::move(imported->diagnostics);
  return outcome;
}

}  // namespace kestrova::desktop::commands::project

namespace kestrova::desktop::commands {
std::expected<project::ImportIntoOpenRequest, std::string> ArgParser<project::ImportIntoOpenRequest>::parse(
    const Json& v) {
  auto parsed = platform::json::from_value<project::ImportIntoOpenRequest>(v);
  if (!parsed) return std::unexpected(parsed.error().text());
  return std::move(*parsed);
}
}  // namespace kestrova::desktop::commands
