// MessageFilter: runs one message through a filter found by its ProgID.
//
// A filter is registered in the settings store under HKEY_CLASSES_ROOT\<ProgID> by one string
// value holding an absolute path:
//   "InprocServer"  a shared library exporting the entry point of include/envoy/filter.h. It is
//                   called in a process of its own, envoy-filter-host (filterhost/), which
//                   loads the library, makes the call and answers as an executable filter
//                   does; a crash or a hang of the library so ends that process only;
//   "LocalServer"   an executable, started for the call without a shell as
//                   `<path> --input` or `<path> --output`, in a process group of its own, given
//                   the message as UTF-8 on standard input and answering the new text as UTF-8
//                   on standard output with exit status 0. It inherits envoyd's environment and
//                   standard error, and no other open file.
// When both are present the library is used. Either kind gets a time limit: the default, or an
// optional "TimeLimit" value (seconds, a DWORD or a decimal string, at least 1). A filter
// process that has not finished by then has its process group killed.
//
// Bounds: a filter's answer may hold at most kFilterMaxOutputBytes; the reading stops at the
// first byte beyond and the filter is killed. While the filter runs, at most kFilterMemoryBytes
// of its answer are held in memory; the rest waits in an unnamed file in $TMPDIR (or /tmp, gone
// with its descriptor) and is read back whole only when the filter has succeeded. So a filter
// that prints without end costs about kFilterMemoryBytes of memory and the bound on disk, and
// a good answer costs its size once: it becomes the message without being copied or converted
// again. A file that cannot be made or written fails the step. A raised StopSignal
// (SetStopSignal) ends the wait for a filter at once: the filter is killed and the step fails.
//
// Text: the message is converted by TextToFilterUtf8 (from its declared charset; UTF-8 is
// passed as it is) on the way in and checked by FilterAnswerToText on the way out
// (session/FilterText.h), so the result is always UTF-8 without a byte-order mark.
//
// Nothing persists between calls: every Run reads the registration, starts the filter, calls it
// once and lets it go.
//
// Threads: Run may be called from several threads at once (each session's processing thread
// runs its own filters); the setters are for before the first Run.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

#include "net/HttpClient.h"

namespace envoy {

class StopSignal;

// The most bytes a filter may answer: as much as an HTTP response may bring, since an output
// filter is given such a response.
inline constexpr size_t kFilterMaxOutputBytes = kHttpMaxResponseBytes;

// The most bytes of a running filter's answer held in memory (above it, in a file).
inline constexpr size_t kFilterMemoryBytes = size_t{4} << 20;

class MessageFilter {
 public:
  // The time a filter gets when its registration sets none.
  static constexpr std::chrono::seconds kDefaultTimeLimit{20};

  // `store_path`: the settings store file that holds HKEY_CLASSES_ROOT.
  explicit MessageFilter(std::string store_path);

  // Watches `stop` (not owned; null: none) while a filter runs: once it is raised, the filter
  // is killed and Run returns false with *why "stopped". A Run that starts with the signal
  // raised starts no filter. The caller tells a stop from a failed filter by stop->Raised().
  void SetStopSignal(const StopSignal* stop) { stop_ = stop; }

  // The envoy-filter-host program that calls shared-library filters. By default
  // DefaultHostPath().
  void SetHostPath(std::string path) { host_path_ = std::move(path); }

  // Lowers the bound on a filter's answer (tests).
  void SetMaxOutputBytes(size_t bytes) { max_output_bytes_ = bytes; }

  // Runs the filter registered as `prog_id` over `*message`, declared in `charset`, as the
  // input filter (`input` true) or the output filter. true: the filter succeeded and *message
  // holds its result. false: the ProgID is empty, contains a '\', is not registered or has no
  // absolute path; the library cannot be loaded, lacks the entry point, crashed or hung; the
  // filter failed, exited nonzero or by a signal, answered no text, a text that is not valid
  // UTF-8 or more than the bound, or overran its time; the stop signal was raised; or the
  // message is not valid in its charset. *message is then unchanged, and *why (when not null)
  // says what happened, in one line, for tests and diagnostics.
  bool Run(const std::string& prog_id, const std::string& charset, bool input, std::string* message,
           std::string* why = nullptr) const;

  // Where envoyd finds envoy-filter-host: ../libexec/envoy/envoy-filter-host from the directory
  // of the running program when that file exists (an installed tree, wherever it was copied,
  // and the build tree), else the path under the install prefix the build was configured with.
  static const std::string& DefaultHostPath();

 private:
  std::string store_path_;
  std::string host_path_;
  const StopSignal* stop_ = nullptr;
  size_t max_output_bytes_ = kFilterMaxOutputBytes;
};

}  // namespace envoy
