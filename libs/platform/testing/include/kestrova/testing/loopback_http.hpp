/*
 * Runs a local HTTP server for a test and kills it when the owning object goes. The constructor
 * forks a Python script with its standard output on a pipe, then blocks until the first line
 * arrives, which carries the port number; url() builds on that port afterwards. A separate helper
 * gives a port for the case where no server answers.
 */
#pragma once
// The loopback HTTP server of the download tests and benchmark
// (tests/scenarios/support/loopback_http.py under the source folder), run as a child process for
// the life of the object.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrova::test_support {

class LoopbackServer {
 public:
  LoopbackServer(const std::filesystem::path& source_dir, const std::filesystem::path& root,
                 const std::filesystem::path& log = {}, bool stall_connect = false) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const std::string script = (source_dir / "tests/scenarios/support/loopback_http.py").string();
    std::vector<std::string> args = {"/usr/bin/python3", script, root.string()};
    if (!log.empty()) args.insert(args.end(), {"--log", log.string()});
    if (stall_connect) args.push_back("--stall-connect");
    pid_ = ::fork();
    // In the child, standard output becomes the pipe's write end. If execv fails, _exit ends the
    // child without running the exit handlers copied from the parent.
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so a child that dies early ends this loop with an
    // empty line instead of a hang.
    std::string line;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    if (line.empty()) throw std::runtime_error("the loopback server did not start");
    port_ = std::stoi(line);
  }
  ~LoopbackServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // A copy would kill and reap the same child twice.
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // Nothing is escaped here, so callers pass parts already fit for a URL.
  std::string url(const std::string& mode, const std::string& file, const std::string& query = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + mode + "/" + file + (query.empty() ? "" : "?" + query);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on: bound once by the kernel's choice, then let go.
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to choose; getsockname reads the choice back in network byte
  // order.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("no loopback port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace kestrova::test_support
