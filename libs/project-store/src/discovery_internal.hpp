#pragma once
// Internal: one folder listing as the detection walks see it, and the COCO candidates.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrova/project_store/discovery.hpp"

namespace kestrova::project_store::discovery::detail {

enum class EntryKind : unsigned char { Directory, File, Link, Other };

struct Entry {
  std::string name;
  EntryKind kind;  // the entry's own type; links are not followed
};

// While one lives, every folder is read from the disk once on this thread and its listing kept:
// a detection's phases (images, labels, description, COCO files) walk the same folders. One made
// while another lives uses the other's.
class ListingCache {
 public:
  ListingCache();
  ~ListingCache();
  ListingCache(const ListingCache&) = delete;
  ListingCache& operator=(const ListingCache&) = delete;

 private:
  std::unordered_map<std::string, std::vector<Entry>> listings_;
  bool owner_ = false;
};

// Calls `fn(name, kind)` for each entry in listing order, with the same skips as list_folder;
// the name is valid only during the call.
void for_each_entry(const std::string& folder, const std::function<void(std::string_view, EntryKind)>& fn);


// The folder's entries in listing order, "." and ".." left out; an unlistable folder is empty
// and an entry whose type cannot be told is skipped.
std::vector<Entry> list_folder(const std::string& folder);

// `folder` joined with `name`.
std::string join(std::string_view folder, std::string_view name);

bool is_hidden(std::string_view name);

// A regular file after following links.
bool is_regular_followed(const std::string& path);
bool is_dir_followed(const std::string& path);

// The COCO candidates of a scanned folder, each a copy of `common` (images folder, counts and
// splits) with its format, confidence, reason and annotation file filled in; why COCO files
// found are not read goes to `refusals`.
std::vector<DetectionCandidate> coco_candidates(const std::filesystem::path& root, const DetectionCandidate& common,
                                                std::vector<std::string>& refusals);

}  // namespace kestrova::project_store::discovery::detail
