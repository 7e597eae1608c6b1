/*
 * Forks a Python launcher, waits for the line in which it reports its port, and later ends it with
 * its process group; helpers beside it drop messages into a maildir, make certificates and read
 * files. Start and Stop share pid_, where a value of zero or less means that no child is held, so
 * a repeated Stop returns at once. Start calls Stop first, and again when the launcher reports no
 * usable port.
 */
#include "tests/peers/PeerProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace envoy::testing {

std::string PeersDirectory() {
  const char* source = getenv("ENVOY_SOURCE_DIR");
  // An empty variable counts as unset; otherwise the result would be "/tests/peers".
  std::string top = source != nullptr && *source != '\0' ? source : ENVOY_SOURCE_TREE;
  return top + "/tests/peers";
}

bool PeerProcess::Start(const std::string& script, const std::string& directory,
                        const std::vector<std::string>& arguments, std::string* error,
                        int timeout_ms) {
  Stop();
  int out[2];
  // O_CLOEXEC closes both pipe ends at exec, so the launcher keeps only the copy that dup2 makes
  // as its standard output.
  if (pipe2(out, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return false;
  }
  std::string path = PeersDirectory() + "/" + script;
  std::vector<std::string> words = {"/usr/bin/python3", path, directory};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of words, so words must not change between here and the
  // exec.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  // Parent and child both set the group, so it exists whichever runs first; the kill(-pid_) calls
  // in Stop depend on it.
  setpgid(pid, pid);
  // While the parent held the write end, read could not report end of file, and a launcher that
  // died early would cost the whole timeout.
  close(out[1]);
  pid_ = pid;

  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Each poll gets only the time left, so the deadline covers the whole line and not each byte.
  while (line.empty() || line.back() != '\n') {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (read(out[0], &c, 1) != 1) break;
    line.push_back(c);
  }
  close(out[0]);
  int port = 0;
  if (sscanf(line.c_str(), "READY %d", &port) != 1 || port <= 0) {
    *error = script + " did not become ready: '" + line + "'";
    Stop();
    return false;
  }
  port_ = port;
  return true;
}

void PeerProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // 100 tries 50 ms apart give the launcher about five seconds to clean up before the whole group
  // is killed.
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      kill(-pid_, SIGKILL);  // anything the launcher left in its group
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool AddMaildirMessage(const std::string& maildir, const std::string& data) {
  static int counter = 0;
  char name[64];
  // The zero-padded counter keeps names in writing order: _00000009 sorts before _00000010, while
  // 9 and 10 without padding would not.
  snprintf(name, sizeof name, "1000000000.%d_%08d.envoytest", static_cast<int>(getpid()),
           ++counter);
  std::string temporary = maildir + "/tmp/" + name;
  {
    std::ofstream file(temporary, std::ios::binary);
    if (!file) return false;
    file.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!file) return false;
  }
  chmod(temporary.c_str(), 0666);
  // The message is complete before the rename puts it in new, so a mail server scanning that
  // folder cannot pick up half a file.
  return rename(temporary.c_str(), (maildir + "/new/" + name).c_str()) == 0;
}

bool MakeTestCertificates(const std::string& directory) {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::string script = PeersDirectory() + "/test_ca.py";
    execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), directory.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace envoy::testing
