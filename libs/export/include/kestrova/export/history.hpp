#pragma once
// Changes to a dataset's export history, each a read, a change and a whole-file write, made one
// at a time in this process so that none overwrites another.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "kestrova/export/manifest.hpp"
#include "kestrova/project_store/exports.hpp"
#include "kestrova/project_store/identity.hpp"

namespace kestrova::export_ {

using project_store::exports::ExportHistory;
using project_store::exports::ExportRecord;

inline constexpr std::string_view kHistoryNotRecorded = "could not record this export in the dataset's history";

// What a change gives back: the history to write, or none to leave the file alone.
using HistoryChange = std::function<std::optional<ExportHistory>(ExportHistory)>;

struct HistoryOutcome {
  ExportHistory history;  // as written, or as read when nothing was written
  bool usable = true;     // false: the file could not be read; nothing was changed
  std::optional<project_store::ProjectStoreError> write_error;
  std::optional<std::string> read_problem;
};

// Under the process's history lock: reads, changes and writes. A history the store cannot read
// is passed to nobody: it answers the empty history, unusable, and the file is left alone.
HistoryOutcome change_history(const std::filesystem::path& dataset_root, const HistoryChange& change);

// The revision raised by one, staying at the largest value.
std::uint64_t next_revision(std::uint64_t revision);

// The history record of a finished export written to `output`.
ExportRecord history_record(const ExportManifest& manifest, const std::filesystem::path& output,
                            const project_store::identity::UserIdentity& identity);

// The job's append: the record first, at most 100 kept. Answers the reason when nothing was
// recorded.
std::optional<std::string> append_export_record(const std::filesystem::path& dataset_root, ExportRecord record);

}  // namespace kestrova::export_
