// An executable filter for tests. Its behaviour is chosen by the name it was started under
// when that name contains "probe-" (probe-fail, probe-hang, ...: links made by a test), and
// otherwise by how the message starts:
//   "fail"    exits with status 3;
//   "hang"    never answers (sleeps, keeping its output open);
//   "binary"  answers bytes that are not UTF-8;
//   "nul"     answers a text with a NUL byte in it;
//   "bytes"   answers the bytes it received, as hexadecimal numbers separated by blanks;
//   "flag"    answers its first argument;
//   "fds"     answers the numbers of its open file descriptors;
//   "upper"   answers the message with ASCII letters in upper case;
//   "skip"    answers "skipped" without reading its input;
//   "endless" answers without end, without reading its input;
//   otherwise it answers the message unchanged.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  std::string mode;
  const char* name = std::strstr(argv[0], "probe-");
  if (name) mode = name + std::strlen("probe-");
  if (mode == "endless") {
    const std::string chunk(65536, 'e');
    for (;;) {
      if (write(1, chunk.data(), chunk.size()) < 0) return 1;
    }
  }
  if (mode == "skip") {
    std::cout << "skipped";
    return 0;
  }
  std::string message((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto is = [&](const char* what) {
    return mode.empty() ? message.rfind(what, 0) == 0 : mode == what;
  };
  if (is("fail")) return 3;
  if (is("hang")) {
    for (;;) pause();
  }
  if (is("binary")) {
    std::cout << "ab\xFF\xFE"
              << "cd";
  } else if (is("nul")) {
    std::cout << std::string("ab\0cd", 5);
  } else if (is("bytes")) {
    char buffer[4];
    for (size_t i = 0; i < message.size(); ++i) {
      std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(message[i]));
      std::cout << (i ? " " : "") << buffer;
    }
  } else if (is("flag")) {
    std::cout << (argc > 1 ? argv[1] : "");
  } else if (is("fds")) {
    DIR* dir = opendir("/proc/self/fd");
    std::string list;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
      list += list.empty() ? "" : " ";
      list += entry->d_name;
    }
    closedir(dir);
    std::cout << list;
  } else if (is("upper")) {
    for (char& c : message) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    std::cout << message;
  } else {
    std::cout << message;
  }
  return 0;
}
