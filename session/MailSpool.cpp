#include "session/MailSpool.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/AsciiCase.h"
#include "platform/Paths.h"

namespace envoy {
namespace {

constexpr char kSpoolRoot[] = "/var/spool/envoyd";
constexpr char kMailSuffix[] = ".mail";
constexpr char kTemporarySuffix[] = ".tmp";
constexpr char kAsideSuffix[] = ".unreadable";
constexpr char kHeaderFormat[] = "envoy-spool 1 %zu %zu\n";
constexpr size_t kNumberDigits = 20;
constexpr size_t kLongestName = 200;
constexpr size_t kLongNamePrefix = 150;
constexpr size_t kSyncThreads = 8;

std::string ErrorText(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// The number and suffix of a spool directory's file name; false for any other name.
bool ParseName(const char* name, uint64_t* id, std::string* suffix) {
  size_t digits = 0;
  uint64_t value = 0;
  while (name[digits] >= '0' && name[digits] <= '9') {
    value = value * 10 + static_cast<uint64_t>(name[digits] - '0');
    ++digits;
  }
  if (digits != kNumberDigits) return false;
  *id = value;
  *suffix = name + digits;
  return *suffix == kMailSuffix || *suffix == kTemporarySuffix || *suffix == kAsideSuffix;
}

bool SyncDirectory(const std::string& directory, std::string* err) {
  int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *err = ErrorText("cannot open", directory);
    return false;
  }
  bool synced = fsync(fd) == 0;
  if (!synced) *err = ErrorText("cannot sync", directory);
  close(fd);
  return synced;
}

std::string Sha256Hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

// Syncs the data of every file in `paths`. Several are synced at once, on threads of their own:
// the file system then commits them together, in a fraction of the time one after another takes.
bool SyncFiles(const std::vector<std::string>& paths, std::string* err) {
  std::atomic<size_t> next{0};
  std::mutex lock;  // guards synced and *err
  bool synced = true;
  auto sync_some = [&] {
    for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
      int fd = open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0 && fdatasync(fd) == 0) {
        close(fd);
        continue;
      }
      std::string error = ErrorText(fd < 0 ? "cannot open" : "cannot sync", paths[i]);
      if (fd >= 0) close(fd);
      std::lock_guard<std::mutex> guard(lock);
      if (synced) *err = std::move(error);
      synced = false;
    }
  };
  std::vector<std::thread> helpers;
  try {
    while (helpers.size() + 1 < std::min(kSyncThreads, paths.size())) {
      helpers.emplace_back(sync_some);
    }
  } catch (const std::system_error&) {
    // Fewer helpers: the calling thread syncs what they would have.
  }
  sync_some();
  for (std::thread& helper : helpers) helper.join();
  return synced;
}

}  // namespace

std::string SpoolDirectoryName(std::string_view entry_name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string folded = AsciiLowered(entry_name);
  if (folded.empty()) return "%";
  std::string name;
  std::vector<size_t> boundaries;  // where each encoded byte starts
  for (char c : folded) {
    boundaries.push_back(name.size());
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '-' ||
        byte == '_') {
      name += c;
    } else {
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 15];
    }
  }
  if (name.size() <= kLongestName) return name;
  // Cut at the last encoded byte that starts within the prefix.
  size_t cut = *(std::upper_bound(boundaries.begin(), boundaries.end(), kLongNamePrefix) - 1);
  return name.substr(0, cut) + "~" + Sha256Hex(folded);
}

std::string DefaultSpoolDirectory(std::string_view entry_name) {
  return RootedPath(kSpoolRoot) + "/" + SpoolDirectoryName(entry_name);
}

MailSpool::MailSpool(std::string directory) : directory_(std::move(directory)) {}

std::string MailSpool::NameOf(uint64_t id, const char* suffix) const {
  char name[kNumberDigits + 16];
  std::snprintf(name, sizeof name, "%020" PRIu64 "%s", id, suffix);
  return directory_ + "/" + name;
}

std::string MailSpool::PathOf(uint64_t id) const { return NameOf(id, kMailSuffix); }

bool MailSpool::Recover(std::vector<uint64_t>* ids, std::vector<std::string>* discarded,
                        std::string* err) {
  ids->clear();
  if (!MakeDirectories(directory_, 0700, err)) return false;
  DIR* dir = opendir(directory_.c_str());
  if (dir == nullptr) {
    *err = ErrorText("cannot read", directory_);
    return false;
  }
  while (dirent* item = readdir(dir)) {
    uint64_t id = 0;
    std::string suffix;
    if (!ParseName(item->d_name, &id, &suffix)) continue;
    next_id_ = std::max(next_id_, id + 1);
    if (suffix == kMailSuffix) {
      ids->push_back(id);
    } else if (suffix == kTemporarySuffix) {
      std::string path = directory_ + "/" + item->d_name;
      if (unlink(path.c_str()) == 0) discarded->push_back(path);
    }
  }
  closedir(dir);
  std::sort(ids->begin(), ids->end());
  return true;
}

bool MailSpool::Write(const MessageLines& message, uint64_t* id, std::string* err) {
  size_t bytes = 0;
  for (const std::string& line : message) bytes += line.size() + 2;
  char header[64];
  int header_length = std::snprintf(header, sizeof header, kHeaderFormat, message.size(), bytes);
  std::string contents;
  contents.reserve(static_cast<size_t>(header_length) + bytes);
  contents.append(header, static_cast<size_t>(header_length));
  for (const std::string& line : message) {
    contents += line;
    contents += "\r\n";
  }

  const uint64_t number = next_id_++;
  const std::string path = NameOf(number, kTemporarySuffix);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *err = ErrorText("cannot create", path);
    return false;
  }
  bool written = true;
  for (size_t done = 0; written && done < contents.size();) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      *err = ErrorText("cannot write", path);
      written = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // The data is synced at the commit; its writeback starts now, while the conversation goes on.
  if (written) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
  if (close(fd) != 0 && written) {
    *err = ErrorText("cannot write", path);
    written = false;
  }
  if (!written) {
    unlink(path.c_str());
    return false;
  }
  uncommitted_.push_back(number);
  *id = number;
  return true;
}

bool MailSpool::Commit(std::string* err) {
  std::vector<std::string> temporary;
  for (uint64_t number : uncommitted_) temporary.push_back(NameOf(number, kTemporarySuffix));
  bool committed = SyncFiles(temporary, err);
  for (size_t i = 0; committed && i < uncommitted_.size(); ++i) {
    const uint64_t number = uncommitted_[i];
    std::string from = NameOf(number, kTemporarySuffix);
    std::string to = NameOf(number, kMailSuffix);
    if (rename(from.c_str(), to.c_str()) != 0) {
      *err = ErrorText("cannot rename", from);
      committed = false;
      break;
    }
  }
  if (committed && !uncommitted_.empty()) committed = SyncDirectory(directory_, err);
  if (!committed) {
    Abandon();
    return false;
  }
  uncommitted_.clear();
  return true;
}

void MailSpool::Abandon() {
  for (uint64_t number : uncommitted_) {
    unlink(NameOf(number, kTemporarySuffix).c_str());
    unlink(NameOf(number, kMailSuffix).c_str());
  }
  uncommitted_.clear();
}

bool MailSpool::Read(uint64_t id, MessageLines* message, std::string* err) const {
  const std::string path = PathOf(id);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *err = ErrorText("cannot open", path);
    return false;
  }
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = ErrorText("cannot read", path);
      close(fd);
      return false;
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  close(fd);

  size_t line_count = 0;
  size_t bytes = 0;
  size_t header_end = contents.find('\n');
  char expected[64];
  bool good = header_end != std::string::npos &&
              std::sscanf(contents.c_str(), "envoy-spool 1 %zu %zu", &line_count, &bytes) == 2;
  if (good) {
    std::snprintf(expected, sizeof expected, kHeaderFormat, line_count, bytes);
    good = contents.compare(0, header_end + 1, expected) == 0 &&
           contents.size() - header_end - 1 == bytes;
  }
  MessageLines lines;
  for (size_t pos = header_end + 1; good && pos < contents.size();) {
    size_t end = contents.find("\r\n", pos);
    if (end == std::string::npos) {
      good = false;
      break;
    }
    lines.emplace_back(contents, pos, end - pos);
    pos = end + 2;
  }
  if (!good || lines.size() != line_count) {
    *err = "not a spool file as written: " + path;
    return false;
  }
  *message = std::move(lines);
  return true;
}

bool MailSpool::SetAside(uint64_t id, std::string* aside, std::string* err) const {
  std::string to = NameOf(id, kAsideSuffix);
  if (rename(PathOf(id).c_str(), to.c_str()) != 0) {
    *err = ErrorText("cannot rename", PathOf(id));
    return false;
  }
  *aside = to;
  return true;
}

bool MailSpool::Remove(uint64_t id, std::string* err) const {
  if (unlink(PathOf(id).c_str()) != 0) {
    *err = ErrorText("cannot remove", PathOf(id));
    return false;
  }
  return true;
}

}  // namespace envoy
