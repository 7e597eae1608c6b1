// MessageFilter: runs one message through a filter found by its ProgID.
//
// A filter is registered in the settings store under HKEY_CLASSES_ROOT\<ProgID> by one string
// value holding an absolute path:
//   "InprocServer"  a shared library exporting the entry point of include/envoy/filter.h, loaded
//                   for the call and unloaded after it;
//   "LocalServer"   an executable, started for the call without a shell as
//                   `<path> --input` or `<path> --output`, in a process group of its own, given
//                   the message as UTF-8 on standard input and answering the new text as UTF-8
//                   on standard output with exit status 0. It inherits envoyd's environment and
//                   standard error, and no other open file. When it has not finished within its
//                   time limit its process group is killed.
// When both are present the library is used. An optional "TimeLimit" value (seconds, a DWORD or
// a decimal string, at least 1) replaces the default limit of an executable.
//
// Text: the message is converted by TextToFilterString (from its declared charset) on the way
// in and by FilterStringToText on the way out (session/FilterText.h), so the result is always
// UTF-8 without a byte-order mark.
//
// Nothing persists between calls: every Run reads the registration, starts the filter, calls it
// once and lets it go.
//
// Threads: Run may be called from several threads at once (each session's processing thread
// runs its own filters); a MessageFilter holds only constant settings.
#pragma once

#include <chrono>
#include <string>

namespace envoy {

class MessageFilter {
 public:
  // The time an executable filter gets when its registration sets none.
  static constexpr std::chrono::seconds kDefaultTimeLimit{20};

  // `store_path`: the settings store file that holds HKEY_CLASSES_ROOT.
  explicit MessageFilter(std::string store_path);

  // Runs the filter registered as `prog_id` over `*message`, declared in `charset`, as the
  // input filter (`input` true) or the output filter. true: the filter succeeded and *message
  // holds its result. false: the ProgID is empty, contains a '\', is not registered or has no
  // absolute path; the library cannot be loaded or lacks the entry point; the filter failed,
  // exited nonzero, answered no text or a text that is not valid UTF-8, or overran its time;
  // or the message is not valid in its charset. *message is then unchanged, and *why (when
  // not null) says what happened, in one line, for tests and diagnostics.
  bool Run(const std::string& prog_id, const std::string& charset, bool input, std::string* message,
           std::string* why = nullptr) const;

 private:
  std::string store_path_;
};

}  // namespace envoy
