/*
 * Keeps one scratch folder per process and aborts when a property or a needed disk step fails. A
 * driver first asks for the fresh folder, which clears what the last input left, then writes its
 * files below it. The folder is a function static that records its process, so a forked child gets
 * its own and only the owner removes it at exit.
 */
#include "scratch.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

namespace kestrova::fuzz {
namespace fs = std::filesystem;

namespace {

struct Folder {
  fs::path path;
  pid_t owner = 0;
  ~Folder() {
    // A forked child leaves its parent's folder alone.
    if (owner != ::getpid() || path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Folder& folder() {
  static Folder f;
  // The fork server starts children after the first use; each one takes a folder of its own.
  if (f.owner != ::getpid()) {
    const char* base = std::getenv("KESTROVA_FUZZ_TMP");
    std::error_code ec;
    const fs::path root = base != nullptr && *base != 0 ? fs::path(base) : fs::temp_directory_path(ec);
    f.path = root / ("kestrova-fuzz-" + std::to_string(::getpid()));
    f.owner = ::getpid();
  }
  return f;
}

}  // namespace

const fs::path& fresh_folder() {
  Folder& f = folder();
  std::error_code ec;
  fs::remove_all(f.path, ec);
  fs::create_directories(f.path, ec);
  if (ec) fail("cannot make the scratch folder", ec.message());
  return f.path;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error shows in the check below.
  out.close();
  if (!out) fail("cannot write a scratch file", path.native());
}

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz property failed: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  // Abort runs no destructors, so the failing input's folder stays on disk.
  std::abort();
}

}  // namespace kestrova::fuzz
