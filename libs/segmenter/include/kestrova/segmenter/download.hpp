#pragma once
// Installed model files: what is in place, how much it occupies, fetching the missing files
// (resumed, checked by size and SHA-256 before they take their final name), installing them
// from files at hand, and removal.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrova/segmenter/error.hpp"
#include "kestrova/segmenter/registry.hpp"

namespace kestrova::segmenter::download {

using error::SegmenterError;
using registry::ModelSpec;

inline constexpr std::size_t kBlockBytes = 262144;          // body reads and digest read-backs
inline constexpr std::uint64_t kProgressEveryBytes = 2097152;  // at most one report per 2 MiB per file
inline constexpr std::string_view kPartSuffix = ".part";
inline constexpr std::string_view kNotAModelFolder = "not a model folder";

bool is_installed(const std::filesystem::path& models_root, const ModelSpec& model);
// Finished and partial files together; never fails.
std::uint64_t installed_bytes(const std::filesystem::path& models_root, const ModelSpec& model);
std::string hex(const std::array<std::uint8_t, 32>& digest);
// One path component that stays inside its root: not empty, "." or "..", and without "/", "\\"
// or a NUL byte.
bool is_folder_name(std::string_view id);

// Deletes the model folder, a direct child of the models root named by `id`; an id that could
// name anything else deletes nothing and fails.
std::expected<void, SegmenterError> remove(const std::filesystem::path& models_root, std::string_view id);

// A response body, read in order.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // Up to out.size() bytes; 0 at the end of the body.
  virtual std::expected<std::size_t, std::string> read(std::span<std::byte> out) = 0;
};

struct FetchResponse {
  std::unique_ptr<BodyStream> body;
  std::uint64_t resumed_from = 0;  // where in the file the body begins
};

// A request that brought no body: its readable text, and the status when the server answered.
struct FetchFailure {
  std::string text;
  long status = 0;  // 0: no answer (name resolution, connection, proxy, TLS)
};

class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual std::expected<FetchResponse, FetchFailure> get(std::string_view url, std::uint64_t resume_offset) = 0;
};

using ProgressReport = std::function<void(std::uint64_t done, std::uint64_t total)>;

std::expected<void, SegmenterError> download_model(Fetcher& fetcher, const std::filesystem::path& models_root,
                                                   const ModelSpec& model, const ProgressReport& progress,
                                                   const std::atomic<bool>& cancel);

std::expected<void, SegmenterError> install_from_files(const std::filesystem::path& models_root, const ModelSpec& model,
                                                       const std::vector<std::filesystem::path>& paths);

}  // namespace kestrova::segmenter::download
