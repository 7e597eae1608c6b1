// envoy-filter-host: makes one call of a shared-library filter on behalf of envoyd, so that a
// crash or a hang of the library ends this process and not the daemon. The protocol is in
// filterhost/FilterLibrary.h.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "filterhost/FilterLibrary.h"
#include "platform/FilterText.h"

namespace {

bool ReadAll(int fd, std::string* text) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text->append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

bool WriteAll(int fd, std::string_view text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Writes `units` as UTF-8 in pieces, so that the answer is never held twice. At a broken
// surrogate pair the writing stops; envoyd takes nothing of an answer whose status is not 0.
envoy::FilterHostStatus WriteAnswer(int fd, std::u16string_view units) {
  using namespace envoy;
  constexpr size_t kPieceUnits = 32768;
  std::string bytes;
  for (size_t at = 0; at < units.size();) {
    size_t count = std::min(kPieceUnits, units.size() - at);
    // A pair is never split between two pieces.
    if (at + count < units.size() && units[at + count - 1] >= 0xD800 &&
        units[at + count - 1] <= 0xDBFF) {
      --count;
    }
    if (!Utf16ToUtf8(units.substr(at, count), &bytes)) return kFilterHostBrokenAnswer;
    if (!WriteAll(fd, bytes)) return kFilterHostWriteFailed;
    at += count;
  }
  return kFilterHostAnswered;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace envoy;
  if (argc != 3 ||
      (std::strcmp(argv[1], "--input") != 0 && std::strcmp(argv[1], "--output") != 0)) {
    return kFilterHostUsage;
  }
  const bool input = std::strcmp(argv[1], "--input") == 0;
  // The answer travels on a descriptor of its own; whatever the library prints goes to
  // standard error, where it cannot be taken for the answer.
  const int answer_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (answer_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return kFilterHostWriteFailed;

  // The units are made at their exact size from the whole text: the text and its units are
  // held once each, never a growing copy of the units.
  std::string text;
  std::u16string units;
  if (!ReadAll(STDIN_FILENO, &text) || !Utf8ToUtf16(text, &units)) return kFilterHostBadInput;
  std::string().swap(text);

  std::u16string answer;
  FilterHostStatus status = CallFilterLibrary(argv[2], units, input, &answer, nullptr);
  if (status != kFilterHostAnswered) return status;
  std::u16string().swap(units);

  status = WriteAnswer(answer_fd, answer);
  if (status != kFilterHostAnswered) return status;
  return close(answer_fd) == 0 ? kFilterHostAnswered : kFilterHostWriteFailed;
}

#if defined(__SANITIZE_ADDRESS__)
// In a sanitizer build, memory a filter library does not free is the library's affair: it must
// not turn a good answer into a failed step. A crash of the library ends the host by its signal,
// as in any other build.
extern "C" const char* __asan_default_options() { return "detect_leaks=0:handle_segv=0"; }
#endif
