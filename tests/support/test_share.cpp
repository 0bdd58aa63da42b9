// A shared folder for tests: a FUSE pass-through onto a scratch folder that stalls, slows down
// or fails calls on demand. No caching by default (zero entry, attribute and negative timeouts),
// so a rename on the share shows at once; "--cache" keeps entries and attributes for a second,
// as a network share's client does.
//
//   kestrova-test-share <folder> <mount point> <control file> [--cache]
//
// The control file is read before every call; each line is one rule for the paths (inside the
// mount, starting with "/") that match its pattern (fnmatch, "*" crosses "/"):
//   stall <pattern>                     no answer while the line stays; a stalled call that the
//                                       kernel interrupts (its caller got a signal, a process
//                                       that ends among them) answers EINTR, as a network file
//                                       system lets a killed process go
//   delay <ms> <pattern>                every call waits that long first
//   delay-rename <ms> <pattern>         renames only
//   fail <errno> <n> <pattern>          the next n calls fail ("always": until the line goes)
//   fail-open <errno> <n> <pattern>     the same for opens only, so n is the number of failed
//                                       opens whichever way the kernel looks names up
//   fail-link <errno> <n> <pattern>     the same for hard links only
//   clock-behind <s> <pattern>          a stamp asked for as "now" (futimens with no times) is
//                                       that many seconds early, as a client whose clock runs
//                                       behind the share's sets it
//   reread <from> <to> <pattern>        a read of bytes that the same open file has served
//                                       already gives every <from> in them as <to> (same
//                                       length): a share whose second read differs
//   unmounted                           every call answers ENOENT
// errno names: ECONNRESET, ETIMEDOUT, EIO, EACCES, ENOSPC, EROFS, EPERM, ENOENT, EAGAIN,
// ENOTCONN, ESTALE, EINVAL, EOPNOTSUPP.
// Ending the process (SIGTERM, SIGINT) unmounts.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_source;
std::string g_control;
bool g_cache = false;

struct Rule {
  std::string line;  // the rule's own text, which keys its count of failures
  std::string kind;
  std::string pattern;
  std::string from, to;  // reread
  int number = 0;  // ms or errno
  long count = -1;  // remaining failures; -1 always
};

std::mutex g_counts_mutex;
std::map<std::string, long> g_used;  // failures already given, by rule line

int errno_named(const std::string& name) {
  static const std::map<std::string, int> names = {
      {"ECONNRESET", ECONNRESET}, {"ETIMEDOUT", ETIMEDOUT}, {"EIO", EIO},       {"EACCES", EACCES},
      {"ENOSPC", ENOSPC},         {"EROFS", EROFS},         {"EPERM", EPERM},   {"ENOENT", ENOENT},
      {"EAGAIN", EAGAIN},         {"ENOTCONN", ENOTCONN},   {"ESTALE", ESTALE},  {"EINVAL", EINVAL},
      {"EOPNOTSUPP", EOPNOTSUPP}};
  auto it = names.find(name);
  return it == names.end() ? EIO : it->second;
}

std::vector<Rule> read_rules() {
  std::vector<Rule> rules;
  std::ifstream in(g_control);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Rule r;
    r.line = line;
    if (!(words >> r.kind)) continue;
    if (r.kind == "stall") {
      words >> r.pattern;
    } else if (r.kind == "delay" || r.kind == "delay-rename" || r.kind == "clock-behind") {
      words >> r.number >> r.pattern;
    } else if (r.kind == "fail" || r.kind == "fail-open" || r.kind == "fail-link") {
      std::string name, count;
      words >> name >> count >> r.pattern;
      r.number = errno_named(name);
      r.count = count == "always" ? -1 : std::stol(count);
    } else if (r.kind == "reread") {
      words >> r.from >> r.to >> r.pattern;
      if (r.from.empty() || r.from.size() != r.to.size()) continue;
    } else if (r.kind != "unmounted") {
      continue;
    }
    rules.push_back(std::move(r));
  }
  return rules;
}

bool matches(const Rule& r, const char* path) { return ::fnmatch(r.pattern.c_str(), path, 0) == 0; }

enum class Call { Other, Rename, Open, Link };

// Applies the rules before a call on `path` (and `other`, for a rename's target): 0 to go on,
// else the negative errno to answer.
int before(const char* path, Call call = Call::Other, const char* other = nullptr) {
  auto hit = [&](const Rule& r) { return matches(r, path) || (other != nullptr && matches(r, other)); };
  while (true) {
    bool stall = false;
    for (const Rule& r : read_rules())
      if (r.kind == "stall" && hit(r)) stall = true;
    if (!stall) break;
    if (fuse_interrupted() != 0) return -EINTR;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (const Rule& r : read_rules()) {
    if (r.kind == "unmounted") return -ENOENT;
    if (!hit(r)) continue;
    if (r.kind == "delay" || (r.kind == "delay-rename" && call == Call::Rename))
      std::this_thread::sleep_for(std::chrono::milliseconds(r.number));
    if (r.kind == "fail" || (r.kind == "fail-open" && call == Call::Open) ||
        (r.kind == "fail-link" && call == Call::Link)) {
      std::lock_guard lock(g_counts_mutex);
      long& used = g_used[r.line];
      if (r.count < 0 || used < r.count) {
        ++used;
        return -r.number;
      }
    }
  }
  return 0;
}

std::string real(const char* path) { return g_source + path; }

int result(int rc) { return rc < 0 ? -errno : rc; }

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (int e = before(path)) return e;
  if (fi != nullptr) return result(::fstat(static_cast<int>(fi->fh), st));
  return result(::lstat(real(path).c_str(), st));
}

int op_readlink(const char* path, char* buf, size_t size) {
  if (int e = before(path)) return e;
  const ssize_t n = ::readlink(real(path).c_str(), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int op_mknod(const char* path, mode_t mode, dev_t dev) {
  if (int e = before(path)) return e;
  if (S_ISFIFO(mode)) return result(::mkfifo(real(path).c_str(), mode));
  return result(::mknod(real(path).c_str(), mode, dev));
}

int op_mkdir(const char* path, mode_t mode) {
  if (int e = before(path)) return e;
  return result(::mkdir(real(path).c_str(), mode));
}

int op_unlink(const char* path) {
  if (int e = before(path)) return e;
  return result(::unlink(real(path).c_str()));
}

int op_rmdir(const char* path) {
  if (int e = before(path)) return e;
  return result(::rmdir(real(path).c_str()));
}

int op_symlink(const char* from, const char* to) {
  if (int e = before(to)) return e;
  return result(::symlink(from, real(to).c_str()));
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  if (flags != 0) return -EINVAL;
  if (int e = before(from, Call::Rename, to)) return e;
  return result(::rename(real(from).c_str(), real(to).c_str()));
}

int op_link(const char* from, const char* to) {
  if (int e = before(from, Call::Link, to)) return e;
  return result(::link(real(from).c_str(), real(to).c_str()));
}

int op_chmod(const char* path, mode_t mode, fuse_file_info*) {
  if (int e = before(path)) return e;
  return result(::chmod(real(path).c_str(), mode));
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info*) {
  if (int e = before(path)) return e;
  return result(::lchown(real(path).c_str(), uid, gid));
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (int e = before(path)) return e;
  if (fi != nullptr) return result(::ftruncate(static_cast<int>(fi->fh), size));
  return result(::truncate(real(path).c_str(), size));
}

// Seconds early that a stamp asked for as "now" is set, by the rules for `path`.
long clock_behind(const char* path) {
  for (const Rule& r : read_rules())
    if (r.kind == "clock-behind" && matches(r, path)) return r.number;
  return 0;
}

int op_utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (int e = before(path)) return e;
  struct timespec times[2] = {tv[0], tv[1]};
  if (const long behind = clock_behind(path); behind != 0) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec -= behind;
    for (auto& t : times)
      if (t.tv_nsec == UTIME_NOW) t = now;
  }
  if (fi != nullptr) return result(::futimens(static_cast<int>(fi->fh), times));
  return result(::utimensat(AT_FDCWD, real(path).c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int op_open(const char* path, fuse_file_info* fi) {
  if (int e = before(path, Call::Open)) return e;
  const int fd = ::open(real(path).c_str(), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = 1;  // every read reaches the rules
  return 0;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  if (int e = before(path, Call::Open)) return e;
  const int fd = ::open(real(path).c_str(), fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  fi->direct_io = 1;
  return 0;
}

std::mutex g_served_mutex;
std::map<uint64_t, off_t> g_served;  // how far each open file has been read

// Applies a "reread" rule to bytes at `offset` that this open file has served before.
void reread(const char* path, char* buf, size_t n, off_t offset, uint64_t fh) {
  bool again = false;
  {
    std::lock_guard lock(g_served_mutex);
    off_t& end = g_served[fh];
    again = offset < end;
    end = std::max(end, offset + static_cast<off_t>(n));
  }
  if (!again) return;
  for (const Rule& r : read_rules()) {
    if (r.kind != "reread" || !matches(r, path)) continue;
    for (char* at = buf; (at = static_cast<char*>(::memmem(at, n - (at - buf), r.from.data(), r.from.size())));
         at += r.from.size())
      std::memcpy(at, r.to.data(), r.to.size());
  }
}

int op_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  if (int e = before(path)) return e;
  const ssize_t n = ::pread(static_cast<int>(fi->fh), buf, size, offset);
  if (n < 0) return -errno;
  reread(path, buf, static_cast<size_t>(n), offset, fi->fh);
  return static_cast<int>(n);
}

int op_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  if (int e = before(path)) return e;
  const ssize_t n = ::pwrite(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int op_statfs(const char* path, struct statvfs* st) {
  if (int e = before(path)) return e;
  return result(::statvfs(real(path).c_str(), st));
}

int op_flush(const char* path, fuse_file_info*) { return before(path); }

int op_release(const char*, fuse_file_info* fi) {
  {
    std::lock_guard lock(g_served_mutex);
    g_served.erase(fi->fh);
  }
  ::close(static_cast<int>(fi->fh));
  return 0;
}

int op_fsync(const char* path, int datasync, fuse_file_info* fi) {
  if (int e = before(path)) return e;
  const int fd = static_cast<int>(fi->fh);
  return result(datasync ? ::fdatasync(fd) : ::fsync(fd));
}

int op_opendir(const char* path, fuse_file_info* fi) {
  if (int e = before(path, Call::Open)) return e;
  DIR* dir = ::opendir(real(path).c_str());
  if (dir == nullptr) return -errno;
  fi->fh = reinterpret_cast<uint64_t>(dir);
  return 0;
}

int op_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  if (int e = before(path)) return e;
  DIR* dir = reinterpret_cast<DIR*>(fi->fh);
  ::rewinddir(dir);
  while (dirent* entry = ::readdir(dir)) {
    struct stat st {};
    st.st_ino = entry->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(entry->d_type));
    if (fill(buf, entry->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) break;
  }
  return 0;
}

int op_releasedir(const char*, fuse_file_info* fi) {
  ::closedir(reinterpret_cast<DIR*>(fi->fh));
  return 0;
}

int op_access(const char* path, int mask) {
  if (int e = before(path)) return e;
  return result(::access(real(path).c_str(), mask));
}

void* op_init(fuse_conn_info*, fuse_config* cfg) {
  cfg->entry_timeout = g_cache ? 1.0 : 0;
  cfg->attr_timeout = g_cache ? 1.0 : 0;
  cfg->negative_timeout = 0;
  cfg->use_ino = 1;
  cfg->direct_io = 1;
  cfg->kernel_cache = 0;
  cfg->intr = 1;  // the kernel's interrupts reach the stall
  cfg->intr_signal = SIGUSR1;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[4], "--cache") == 0) g_cache = true;
  else if (argc != 4) {
    std::fprintf(stderr, "usage: %s <folder> <mount point> <control file> [--cache]\n", argv[0]);
    return 2;
  }
  char* source = ::realpath(argv[1], nullptr);
  if (source == nullptr) {
    std::perror(argv[1]);
    return 2;
  }
  g_source = source;
  std::free(source);
  g_control = argv[3];

  fuse_operations ops{};
  ops.init = op_init;
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.truncate = op_truncate;
  ops.utimens = op_utimens;
  ops.open = op_open;
  ops.create = op_create;
  ops.read = op_read;
  ops.write = op_write;
  ops.statfs = op_statfs;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.access = op_access;

  std::vector<char*> args = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-o"),
                             const_cast<char*>("fsname=kestrova-test-share,max_threads=128")};
  return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
