// libcurl driven through its multi interface, so that a read of the body runs the transfer only
// as far as the reader's buffer reaches: further data waits in libcurl behind a paused write.

#include "kestrova/segmenter/http_fetcher.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kestrova/platform/utf8.hpp"

namespace kestrova::segmenter::download {
namespace {

constexpr long kNetworkReadBytes = 16384;

// curl_global_init must come before other libcurl use; the once flag lets several fetchers be
// constructed, even at the same time, with a single initialisation.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Leaves the judgement to libcurl's own URL parser. Guessing the scheme admits a bare host:port,
// and the non-support flag admits schemes this libcurl build does not know. A value that parses
// but has no host is still refused.
bool parses_as_proxy(const std::string& value) {
  CURLU* url = curl_url();
  if (url == nullptr) return false;
  bool ok = curl_url_set(url, CURLUPART_URL, value.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
  if (ok) {
    char* host = nullptr;
    ok = curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && host[0] != '\0';
    curl_free(host);
  }
  curl_url_cleanup(url);
  return ok;
}

// Checks characters only, not whether the entry is a real host or network. Letters, digits and the
// punctuation of names, IPv6 literals, prefixes and wildcards pass; an inner space or a non-ASCII
// byte rejects the entry.
bool parses_as_no_proxy_entry(std::string_view entry) {
  if (entry.empty()) return false;
  if (entry == "*") return true;
  for (char c : entry) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == ':' || c == '[' || c == ']' || c == '/' || c == '*';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// The order of the names is the precedence, with the ALL_PROXY pair first. A value that is not
// valid UTF-8 or does not parse is passed over and the search goes on, so a broken ALL_PROXY does
// not hide a usable HTTPS_PROXY.
std::string proxy_from_environment(const EnvLookup& env) {
  for (std::string_view name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    auto value = env(name);
    if (value && platform::utf8::is_valid(*value) && parses_as_proxy(*value)) return *value;
  }
  return "";
}

// The lower-case variable is consulted only when the upper-case one is unset or not valid UTF-8;
// the two lists are not merged. Entries that fail the check are dropped one by one: "alpha,b
// c,,beta" becomes "alpha,beta".
std::string no_proxy_from_environment(const EnvLookup& env) {
  auto list = env("NO_PROXY");
  if (!list || !platform::utf8::is_valid(*list)) list = env("no_proxy");
  if (!list || !platform::utf8::is_valid(*list)) return "";
  std::string out;
  std::string_view rest = *list;
  for (;;) {
    const std::size_t comma = rest.find(',');
    std::string_view entry = platform::utf8::trim(rest.substr(0, comma));
    if (parses_as_no_proxy_entry(entry)) {
      if (!out.empty()) out.push_back(',');
      out.append(entry);
    }
    // Without a further comma the substr above has already taken the whole remainder, so the last
    // entry is handled before the loop ends.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// Owns the multi handle. The fetcher and each body it hands out share it, so a body can still be
// read after its fetcher is gone.
struct HttpFetcher::Shared {
  CURLM* multi = nullptr;
  Shared() : multi(curl_multi_init()) {}
  ~Shared() { curl_multi_cleanup(multi); }
};

namespace {

// One transfer, used in the order configure(), start(), read(). libcurl's callbacks run only
// inside calls made by these methods and store what they learn in the members, which the loops in
// start() and read() test. Bytes go straight into the reader's buffer when one is set, otherwise
// into pending_.
class CurlBody final : public BodyStream {
 public:
  // Takes over the easy handle. The cancel flag is only borrowed and must outlive the body; null
  // means the transfer cannot be cancelled.
  CurlBody(std::shared_ptr<void> shared, CURLM* multi, CURL* easy, const std::atomic<bool>* cancel)
      : shared_(std::move(shared)), multi_(multi), easy_(easy), cancel_(cancel) {}
  ~CurlBody() override {
    // The easy handle has to leave the multi handle before it is cleaned up. Both happen in the
    // destructor's body, while shared_ still keeps the multi handle alive.
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_slist_free_all(headers_);
  }
  CurlBody(const CurlBody&) = delete;
  CurlBody& operator=(const CurlBody&) = delete;

  void configure(std::string_view url, std::uint64_t offset, const HttpOptions& options, const std::string& proxy,
                 const std::string& no_proxy) {
    url_ = std::string(url);
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    // A status of 400 or above ends the transfer with CURLE_HTTP_RETURNED_ERROR, which start()
    // relies on to report the status.
    curl_easy_setopt(easy_, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Set always: libcurl's own reading of the environment would look at HTTPS_PROXY first.
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    // Together with the next option this ends a transfer that stays below one byte per second for
    // stall_time; a slow but moving download goes on.
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_time.count()));
    // libcurl keeps what a paused write could not take, up to 64 MiB, and one network read of a
    // gzip body inflates up to about a thousandfold: reads of 16 KiB keep that within bounds, so
    // a body that inflates past the file's size ends at the size check, not in libcurl.
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, kNetworkReadBytes);
    if (offset > 0) {
      // An offset of 500 gives "500-", meaning from byte 500 to the end. At offset 0 no range is
      // sent and the whole file is requested.
      range_ = std::to_string(offset) + "-";
      curl_easy_setopt(easy_, CURLOPT_RANGE, range_.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlBody::on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlBody::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    // libcurl calls the progress function only when NOPROGRESS is off, and that function is how a
    // cancel reaches the transfer.
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &CurlBody::on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  }

  // Runs the transfer until the final response's headers are in; its status, or the failure.
  std::expected<long, FetchFailure> start() {
    curl_multi_add_handle(multi_, easy_);
    while (!headers_done_ && !done_) step(true);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    // A short response may be finished already at this point, which is no failure; error_ is set
    // only for a failed result. The status is passed on only for an HTTP error and is 0 for
    // others, such as a failed connection.
    if (done_ && !error_.empty())
      return std::unexpected(FetchFailure{error_, result_ == CURLE_HTTP_RETURNED_ERROR ? status : 0});
    return status;
  }

  // Hands out pending bytes first, then runs the transfer until the buffer is full or the transfer
  // ends. Bytes already gathered are returned ahead of an error, which the next call then reports.
  // With a non-empty buffer, 0 means the end of the body.
  std::expected<std::size_t, std::string> read(std::span<std::byte> out) override {
    std::size_t n = take_pending(out);
    while (n < out.size() && !done_) {
      target_ = out.data() + n;
      room_ = out.size() - n;
      written_ = 0;
      if (paused_) {
        // Cleared before the call because curl_easy_pause may run on_write at once, and that may
        // pause the transfer again.
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      // Resuming may already have delivered bytes, in which case there is no need to wait for the
      // socket.
      step(written_ == 0);
      n += written_;
      // The buffer belongs to the caller, so the pointer is dropped after each round; with no room
      // set, on_write cannot write into it.
      target_ = nullptr;
      room_ = 0;
    }
    if (n > 0) return n;
    if (!error_.empty()) return std::unexpected(error_);
    return 0;
  }

 private:
  // One round of the transfer; waits for the socket first when nothing came in.
  void step(bool wait) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    collect_done();
    if (done_ || !wait || written_ > 0) return;
    // Waits at most 1000 ms, so the loops regain control even when the network is silent.
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    curl_multi_perform(multi_, &running);
    collect_done();
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE || msg->easy_handle != easy_) continue;
      done_ = true;
      result_ = msg->data.result;
      if (msg->data.result != CURLE_OK)
        error_ = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(msg->data.result));
    }
  }

  // Moves a read position instead of erasing from the front: taking 30 of 100 bytes leaves the
  // position at 30. The vector is cleared once all is taken, because on_write reads an empty
  // pending_ as leave to store another block.
  std::size_t take_pending(std::span<std::byte> out) {
    const std::size_t n = std::min(out.size(), pending_.size() - pending_begin_);
    if (n > 0) std::memcpy(out.data(), pending_.data() + pending_begin_, n);
    pending_begin_ += n;
    if (pending_begin_ == pending_.size()) {
      pending_.clear();
      pending_begin_ = 0;
    }
    return n;
  }

  // Fills the reader's buffer and keeps the surplus: with room for 1000 bytes, a block of 16384
  // leaves 15384 in pending_. With no room and bytes still pending it pauses, and libcurl delivers
  // the same block again later. Order holds because read() offers room only after pending_ is
  // drained.
  static size_t on_write(char* data, size_t, size_t size, void* self_ptr) {
    auto* self = static_cast<CurlBody*>(self_ptr);
    self->headers_done_ = true;
    const std::size_t direct = std::min(size, self->room_);
    if (direct == 0 && !self->pending_.empty()) {
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (direct > 0) {
      std::memcpy(self->target_, data, direct);
      self->target_ += direct;
      self->room_ -= direct;
      self->written_ += direct;
    }
    const auto* rest = reinterpret_cast<const std::byte*>(data) + direct;
    self->pending_.insert(self->pending_.end(), rest, rest + (size - direct));
    return size;
  }

  static size_t on_header(char* data, size_t, size_t size, void* self_ptr) {
    auto* self = static_cast<CurlBody*>(self_ptr);
    const std::string_view line(data, size);
    // Header lines arrive one at a time and a blank line closes a block. An interim 1xx block also
    // ends this way, so a status below 200 does not count as the final response.
    if (line != "\r\n" && line != "\n") return size;
    long status = 0;
    curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &status);
    char* redirect = nullptr;
    curl_easy_getinfo(self->easy_, CURLINFO_REDIRECT_URL, &redirect);
    const bool followed = status >= 300 && status < 400 && redirect != nullptr;
    if (status >= 200 && !followed) self->headers_done_ = true;
    return size;
  }

  // A non-zero return makes libcurl abort the transfer, which then surfaces as an ordinary failed
  // result.
  static int on_progress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<CurlBody*>(self_ptr);
    return self->cancel_ != nullptr && self->cancel_->load() ? 1 : 0;
  }

  std::shared_ptr<void> shared_;
  CURLM* multi_;
  CURL* easy_;
  const std::atomic<bool>* cancel_;
  curl_slist* headers_ = nullptr;
  std::string url_;
  std::string range_;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::vector<std::byte> pending_;
  std::size_t pending_begin_ = 0;
  std::byte* target_ = nullptr;
  std::size_t room_ = 0;
  std::size_t written_ = 0;
  bool paused_ = false;
  bool headers_done_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string error_;
};

}  // namespace

// The proxy settings are read once here, so later changes to the environment do not affect this
// fetcher.
HttpFetcher::HttpFetcher(HttpOptions options) : options_(std::move(options)) {
  init_curl_once();
  proxy_ = proxy_from_environment(options_.env);
  no_proxy_ = no_proxy_from_environment(options_.env);
  shared_ = std::make_shared<Shared>();
}

HttpFetcher::~HttpFetcher() = default;

std::expected<FetchResponse, FetchFailure> HttpFetcher::get(std::string_view url, std::uint64_t resume_offset) {
  CURL* easy = curl_easy_init();
  if (easy == nullptr || shared_->multi == nullptr) return std::unexpected(FetchFailure{"could not start the HTTP client"});
  // From here the body owns the easy handle, so the early returns below release it too.
  auto body = std::make_unique<CurlBody>(shared_, shared_->multi, easy, options_.cancel);
  body->configure(url, resume_offset, options_, proxy_, no_proxy_);
  auto status = body->start();
  if (!status) return std::unexpected(std::move(status.error()));
  if (*status >= 400 && *status <= 599)
    return std::unexpected(FetchFailure{"The requested URL returned error: " + std::to_string(*status), *status});
  FetchResponse response;
  // Only a 206 means the server honoured the range. If 500 was asked for and a 200 comes back, the
  // body starts at byte 0 and the caller must not append it to what it has.
  response.resumed_from = *status == 206 ? resume_offset : 0;
  response.body = std::move(body);
  return response;
}

}  // namespace kestrova::segmenter::download
