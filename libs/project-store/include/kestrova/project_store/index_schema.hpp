#pragma once
// The local index database: its schema, file names, connections and the error it reports.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kestrova/project_store/error.hpp"
#include "kestrova/project_store/sqlite.hpp"

namespace kestrova::project_store::index {

inline constexpr std::uint32_t kSchemaVersion = 4;
// The source generation of a project still in the older materialised layout.
inline constexpr std::string_view kLegacySourceGeneration = "legacy-materialized-v1";

inline constexpr std::string_view kIndexesFolder = "indexes";
inline constexpr std::string_view kIndexExtension = ".sqlite";
inline constexpr std::string_view kWalSuffix = "-wal";
inline constexpr std::string_view kShmSuffix = "-shm";

// The batch a build runs on its new, empty file: three pragmas and the five tables.
extern const std::string_view kSchemaSql;
// The secondary indexes, created after the bulk load.
extern const std::string_view kIndexesSql;
// What every `connect` runs before it hands the connection out.
extern const std::string_view kConnectPragmas;

template <class T>
using Result = std::expected<T, ProjectStoreError>;

// The index error of an SQLite failure: "local project index failed: {message}".
ProjectStoreError index_error(const sqlite::Error& e);
ProjectStoreError index_error(std::string message);

// The path with the suffix appended to its text (not an extension change).
std::filesystem::path sidecar(const std::filesystem::path& path, std::string_view suffix);

// "{project id}.sqlite" inside `indexes` of the application data folder.
std::filesystem::path index_path_for(const std::filesystem::path& app_data_dir, std::string_view project_id_text);
// The index path with its extension replaced by "building.sqlite".
std::filesystem::path building_path(const std::filesystem::path& index_path);
// ... by "corrupt-{ULID}.sqlite" / "stale-{ULID}.sqlite", each with a new ULID.
std::filesystem::path quarantine_path(const std::filesystem::path& index_path);
std::filesystem::path stale_path(const std::filesystem::path& index_path);

// Opens a connection as every index operation does, without the pragmas (the build's own
// connection, and the read of a previous revision).
Result<sqlite::Connection> open_plain(const std::filesystem::path& path);

// Runs the secondary-index batch inside the build's transaction.
Result<void> create_indexes(sqlite::Transaction& tx);

// "SELECT projection_revision FROM metadata WHERE singleton = 1" on the given connection, in
// whatever transaction it has open. A missing row is an error.
Result<std::uint64_t> revision_in(sqlite::Connection& connection);

}  // namespace kestrova::project_store::index
