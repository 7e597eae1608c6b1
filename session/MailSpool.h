// MailSpool: the durable copy of a mailbox session's requests between their retrieval from the
// POP3 server and their answer.
//
// Each entry has a spool directory of its own, $ENVOY_ROOT/var/spool/envoyd/<SpoolDirectoryName
// of the entry's name>/, mode 0700. A retrieved mail is written (Write) to a temporary file
// NNNNNNNNNNNNNNNNNNNN.tmp before the POP3 client may send DELE for it. Just before QUIT (the
// point at which the server commits the deletions) Commit syncs the data of every temporary
// file of the poll, renames each to its spool name NNNNNNNNNNNNNNNNNNNN.mail and syncs the
// directory: one sync point per poll. The number NNNN... (20 decimal digits) grows with
// every mail written, across runs, so the names sort in retrieval order. A mail's file is
// removed (Remove) once its transaction record has been written.
//
// After a crash, Recover finds two kinds of leftovers. A temporary file belongs to a conversation
// that never reached QUIT, so its mail is still on the server: it is discarded. A spool file
// whose contents do not read back as written (Read fails) is renamed NNNN....unreadable by
// SetAside and left for the administrator.
//
// File contents: the line "envoy-spool 1 <line count> <byte count>\n", then every line of the
// mail followed by CR LF; the byte count counts those bytes. A mail's lines never contain CR LF
// (the POP3 client splits on it), so the file gives the lines back exactly.
//
// Threads: Recover, Write, Commit and Abandon run on the run thread (inside Poll); Read, SetAside
// and Remove on the session's processing thread, only for committed mails. The two sets touch
// disjoint state (the run thread's sequence counter and uncommitted list; files by name), so
// there is no lock. Failures return false with *err saying why (the system's error text).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "net/MessageLines.h"

namespace envoy {

// The spool directory's name for an entry: the name with ASCII letters folded to lower case
// (the settings store treats names that differ only so as the same entry), then every byte
// other than a-z, 0-9, '-' and '_' written as %XX (upper-case hex). Distinct entry names give
// distinct directory names, and no result is empty, ".", ".." or contains '/'. The empty name
// gives "%". A result longer than 200 bytes is cut to its first 150 (never inside a %XX) and
// "~" plus the SHA-256 of the folded name in hex is appended ('~' never appears otherwise).
std::string SpoolDirectoryName(std::string_view entry_name);

// $ENVOY_ROOT/var/spool/envoyd/<SpoolDirectoryName(entry_name)>
std::string DefaultSpoolDirectory(std::string_view entry_name);

class MailSpool {
 public:
  explicit MailSpool(std::string directory);
  MailSpool(const MailSpool&) = delete;
  MailSpool& operator=(const MailSpool&) = delete;

  const std::string& directory() const { return directory_; }

  // Creates the directory when missing, removes every temporary file (their names go to
  // *discarded) and fills *ids with the numbers of the spool files, in retrieval order. Later
  // writes are numbered past every file in the directory. false: the directory cannot be made
  // or read (*ids empty).
  bool Recover(std::vector<uint64_t>* ids, std::vector<std::string>* discarded, std::string* err);

  // Writes `message` to a new temporary file (its data is synced by Commit); *id is its
  // number. false: nothing is left behind.
  bool Write(const MessageLines& message, uint64_t* id, std::string* err);

  // Makes every mail written since the last Commit or Abandon a spool file: syncs their data,
  // renames them, syncs the directory. false: none of them is kept (their files are removed).
  bool Commit(std::string* err);

  // Removes every mail written since the last Commit or Abandon.
  void Abandon();

  // Whether mails were written since the last Commit or Abandon.
  bool HasUncommitted() const { return !uncommitted_.empty(); }

  // Reads spool file `id` back. false: it cannot be opened or read, or is not what Write made.
  bool Read(uint64_t id, MessageLines* message, std::string* err) const;

  // Renames spool file `id` to its .unreadable name; *aside gets the new path.
  bool SetAside(uint64_t id, std::string* aside, std::string* err) const;

  // Removes spool file `id`.
  bool Remove(uint64_t id, std::string* err) const;

  // The path of spool file `id`.
  std::string PathOf(uint64_t id) const;

 private:
  std::string NameOf(uint64_t id, const char* suffix) const;

  const std::string directory_;
  uint64_t next_id_ = 1;
  std::vector<uint64_t> uncommitted_;  // temporary files of the current poll, in order
};

}  // namespace envoy
