// UidLedger: the keys of the mails a mailbox session has already taken from its server, so that
// a mail the server offers again is deleted without being answered a second time.
//
// A key is an opaque byte string that names one mail on its server for as long as the server
// keeps it: the POP3 unique id of UIDL, or for a mailbox that numbers its mail otherwise any
// text of its own (for example UIDVALIDITY and UID). A mail whose key is in the ledger has been
// spooled (and maybe answered) already: the server still offers it because a DELE was refused,
// QUIT never got through, or the server restored it.
//
// The ledger lives in the session's spool directory as the file "ledger": the line
// "envoy-ledger 2 " SETTLED (20 digits), then one key per line with every byte outside '!'..'~'
// and '%' written as %XX (the layout and the codec are SpoolFormat.h's). SETTLED is the number of the last poll (MailSpool.h) whose deletions
// the server is known to have committed or refused: the keys of journals up to it are all in
// the file already, so only later journals add theirs when the session takes up the spool.
// Save replaces the file whole (written aside, synced, renamed, the directory synced), so a
// crash leaves the old ledger or the new one. Keys of mails that are still in the spool are
// also in their journal (MailSpool.h), so a crash between the spool's commit and Save loses
// none: the session adds them again when it takes up the spool. A ledger written as
// "envoy-ledger 1" (no SETTLED) reads as settled up to 0.
//
// Damage costs only what is damaged: Load keeps every key that reads back, fails with the
// reason, and marks the ledger changed, so that the next Save writes it anew whole. Something
// other than a regular file in the ledger's place (a directory, a link, a pipe), found by Load
// or by Save, is renamed "ledger.broken-" UTC time (YYYYmmddTHHMMSSZ, "-2" and on when that
// name is taken) and left there for the administrator; moved_aside() names it. Load then fails
// with the ledger empty and changed; Save goes on and writes the file in its place.
//
// Threads: used by its session's step in hand only (one worker at a time), during the POP3
// conversation.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "platform/FileSystem.h"

namespace envoy {

class UidLedger {
 public:
  // `fs` (not owned) must outlive the ledger.
  UidLedger(std::string directory, FileSystem* fs = PosixFileSystem());

  // Reads the ledger file; a missing file is an empty ledger. false: it cannot be read (the
  // ledger is then empty), or it is damaged or not a file (*err says how; the keys that read
  // back are kept, and changed() is true).
  bool Load(std::string* err);

  bool Contains(std::string_view key) const { return keys_.count(std::string(key)) != 0; }
  // Adds `key` in memory; true when it was not there yet.
  bool Add(std::string_view key) {
    const bool added = keys_.insert(std::string(key)).second;
    changed_ = changed_ || added;
    return added;
  }
  void Remove(std::string_view key) {
    changed_ = keys_.erase(std::string(key)) > 0 || changed_;
  }
  // The last poll whose deletions are settled (see above).
  uint64_t settled() const { return settled_; }
  void SetSettled(uint64_t poll);
  // Keeps only the keys in `listed` (what the server offers now), in memory.
  void KeepOnly(const std::set<std::string>& listed);
  // Whether the keys in memory differ from the file's since Load or Save.
  bool changed() const { return changed_; }
  size_t size() const { return keys_.size(); }

  // Writes the keys in memory durably.
  bool Save(std::string* err);

  // Whether something other than a file stands in the ledger's place now (put there while the
  // ledger is in use: the next Save moves it aside).
  bool Displaced() const;
  // Where the last Load or Save moved what stood in the ledger's place; empty when it did not.
  const std::string& moved_aside() const { return moved_aside_; }

  const std::string& path() const { return path_; }

 private:
  // Moves what is in the ledger's place aside (moved_aside_ names where).
  bool MoveAside(std::string* err);

  const std::string directory_;
  const std::string path_;
  FileSystem* const fs_;
  std::set<std::string> keys_;
  uint64_t settled_ = 0;
  bool changed_ = false;
  std::string moved_aside_;
};

}  // namespace envoy
