#pragma once
// The model downloader's HTTP(S) client on libcurl: proxy from the environment in a fixed
// order, HTTP and HTTPS only, redirects, gzip, certificate checks, and a body streamed through
// one bounded buffer as it is read.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrova/segmenter/download.hpp"

namespace kestrova::segmenter::download {

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_environment();

// The proxy the environment names (ALL_PROXY first), or "" for none.
std::string proxy_from_environment(const EnvLookup& env);
// The hosts that bypass it, comma-separated, from NO_PROXY or no_proxy; entries that do not
// parse are left out.
std::string no_proxy_from_environment(const EnvLookup& env);

struct HttpOptions {
  std::chrono::seconds connect_timeout{30};
  // A transfer below 1 byte/s for this long fails.
  std::chrono::seconds stall_time{60};
  // Seen while a read waits as well, so a stalled connection can be cancelled.
  const std::atomic<bool>* cancel = nullptr;
  EnvLookup env = process_environment();
};

class HttpFetcher final : public Fetcher {
 public:
  explicit HttpFetcher(HttpOptions options = {});
  ~HttpFetcher() override;
  HttpFetcher(const HttpFetcher&) = delete;
  HttpFetcher& operator=(const HttpFetcher&) = delete;

  std::expected<FetchResponse, FetchFailure> get(std::string_view url, std::uint64_t resume_offset) override;

 private:
  struct Shared;
  HttpOptions options_;
  std::string proxy_;
  std::string no_proxy_;
  std::shared_ptr<Shared> shared_;  // the connection pool, kept across files
};

}  // namespace kestrova::segmenter::download
