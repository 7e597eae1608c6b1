// MailSpool: the durable copy of a mailbox session's requests between their retrieval from the
// POP3 server and their answer, with the state of each request.
//
// Each entry has a spool directory of its own, $ENVOY_ROOT/var/spool/envoyd/<SpoolDirectoryName
// of the entry's name>/, mode 0700. The mails of one poll go into one journal file,
// PPPPPPPPPPPPPPPPPPPP.tmp (P: the poll's number, 20 decimal digits, growing across runs, so
// the names sort in retrieval order). A mail is streamed into it line by line as the server
// sends it (BeginMail, AppendLine, EndMail); the POP3 client may send DELE for it once EndMail
// has returned. Each megabyte written is handed to the disk at once, so the commit has little
// left to wait for. Just before QUIT (the point at which the server commits the deletions) Commit
// syncs the journal's data, renames it PPPP.poll and syncs the directory: one sync point per
// poll, whatever the number of mails.
//
// Each mail in a journal is a record: a header line, then the mail's lines, each followed by
// CR LF (a mail's lines never contain CR LF, since the POP3 client splits on it). The names,
// the header's layout and the key codec are SpoolFormat.h's.
//
//   "envoy-mail 2 " STATE " " LINES " " BYTES " k" KEY "\n" LINE "\r\n" ...
//
// LINES and BYTES are 20 decimal digits (BYTES counts the bytes after the header line), KEY is
// the mail's ledger key (UidLedger.h; empty without one, at most kLongestKey bytes) with every
// byte outside '!'..'~' and '%' written as %XX. STATE is one byte, overwritten in place as the
// request goes on:
//
//   w  being written; never part of a committed journal
//   s  spooled, waiting to be processed
//   1  in hand: processing began (Mark before the pipeline runs)
//   2  in hand again: processing began after a restart found it in hand
//   a  answered: the SMTP server took the reply (or there was none to send)
//   q  its reply waits in the outbound queue (OutboundQueue.h), which owns it from then on
//   d  done: its transaction record is written
//   f  set aside: copied to PPPP-NNNNNN.failed (SetAside) for the administrator
//   x  dropped: not spooled after all (the POP3 client keeps it on the server); written only
//      by earlier versions, skipped by the reader
//
// A write that fails (a full disk, an I/O error) cuts the journal back to the end of the last
// mail ended in it, and the poll takes no more mail: the mails already ended stay whole and are
// committed as usual, the rest stay on the server. A mail that is dropped is cut off the same
// way. A journal that could not be cut back is never committed (so QUIT is withheld and the
// server keeps every mail of the poll).
//
// Marks cost no sync of their own: the new state is written in place (so it survives any crash
// of envoyd), and the answered mark also starts the data's writeback at once; SyncMarks (at
// the end of a processing run) makes the marks durable against a power loss. A journal whose
// records are all finished (q, d, f, x; a as found at a start) is removed.
//
// After a crash, Recover finds two kinds of leftovers. A .tmp journal belongs to a conversation
// that never reached QUIT, so its mails are still on the server: it is discarded. In a .poll
// journal, every record in state s, 1 or 2 is pending again, in retrieval order; one in state
// 1 is found in hand, one in state 2 found in hand a second time. Damage costs only what is
// damaged: a record whose header does not read back, or that runs past the end of the file, is
// skipped up to the next record that reads back whole (a header at the start of a line whose
// record is followed by the end of the journal or by another header), and the bytes between are
// copied to PPPP-OOOO.unreadable (O: their offset). A record in an unknown state (it may have
// been answered) is copied aside the same way and not processed. An empty journal is removed. Each of them is reported (SpoolDamage); the intact records before and
// after are taken up as usual, and the journal stays until they are finished (a later start
// finds the same damage, and reports the copy it made before).
//
// Threads: used by its session's step in hand only (one worker of the pool at a time, never two
// steps at once): the conversation writes the journal (Recover, BeginMail, AppendLine, EndMail,
// DropMail, Commit, Abandon) and the processing that follows in the same step reads and marks
// it (Read, Mark, SetAside, SyncMarks). The mutex over the committed journals is therefore
// never contended; it stays so that a reader on another thread would need no change here (the
// envoyctl listing reads the files, not this object).
// Failures return false with *err saying why (the system's error text, with the path).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/MessageLines.h"
#include "platform/FileSystem.h"
#include "platform/Metrics.h"
#include "session/SpoolFormat.h"

namespace envoy {

// The spool directory's name for an entry: the name with ASCII letters folded to lower case
// (the settings store treats names that differ only so as the same entry), then every byte
// other than a-z, 0-9, '-' and '_' written as %XX (upper-case hex). Distinct entry names give
// distinct directory names, and no result is empty, ".", ".." or contains '/'. The empty name
// gives "%". A result longer than 200 bytes is cut to its first 150 (never inside a %XX) and
// "~" plus the SHA-256 of the folded name in hex is appended ('~' never appears otherwise).
std::string SpoolDirectoryName(std::string_view entry_name);

// $ENVOY_ROOT/var/spool/envoyd: where every entry's spool directory is.
std::string DefaultSpoolRoot();

// $ENVOY_ROOT/var/spool/envoyd/<SpoolDirectoryName(entry_name)>
std::string DefaultSpoolDirectory(std::string_view entry_name);

// How Read's error starts when the record does not read back as written (damage, not a failure
// of the disk).
inline constexpr char kSpoolNotAsWritten[] = "not a spooled mail as written";

// Damage that Recover found in the spool.
struct SpoolDamage {
  std::string what;   // what was found, and where
  std::string aside;  // the copy of the damaged bytes; empty when none was made
  std::string error;  // why no copy was made (or the journal cannot be read), when so
};

// Where a spooled request is, and its state when it was last looked at.
struct SpooledMail {
  uint64_t poll = 0;    // the journal's number
  uint64_t offset = 0;  // of the record's header line in the journal
  uint64_t lines = 0;
  uint64_t bytes = 0;  // after the header line
  std::string key;     // ledger key; empty without one
  char state = 's';
};

class MailSpool {
 public:
  // The states of a record.
  static constexpr char kWriting = 'w';
  static constexpr char kSpooled = 's';
  static constexpr char kInHand = '1';
  static constexpr char kInHandAgain = '2';
  static constexpr char kAnswered = 'a';
  static constexpr char kQueued = 'q';
  static constexpr char kDone = 'd';
  static constexpr char kSetAside = 'f';
  static constexpr char kDropped = 'x';

  // The longest ledger key a mail may carry (longer than any line a POP3 server may send).
  static constexpr size_t kLongestKey = spool::kLongestKey;

  // `fs` (not owned) must outlive the spool.
  explicit MailSpool(std::string directory, FileSystem* fs = PosixFileSystem());
  ~MailSpool();
  MailSpool(const MailSpool&) = delete;
  MailSpool& operator=(const MailSpool&) = delete;

  // Keeps `metrics` (not owned; outlives the spool) told of the requests still to be answered
  // (records in state s, 1 or 2) and of the requests set aside (.failed files: counted by
  // Recover, and one more at each SetAside).
  void SetMetrics(MailboxMetrics* metrics);
  MailboxMetrics* metrics() const { return metrics_; }

  const std::string& directory() const { return directory_; }
  FileSystem* file_system() const { return fs_; }

  // Creates the directory when missing and takes up what it holds: removes every .tmp journal
  // (their paths go to *discarded), keeps the damage of journals aside (see above; each finding
  // goes to *damage) and fills *pending with the records still to process, in retrieval order.
  // *keys gets the ledger key of every record of every journal kept that is numbered above
  // `keys_after`. Later polls are numbered past every journal in the directory. false: the
  // directory cannot be made or read.
  bool Recover(std::vector<SpooledMail>* pending, std::vector<std::string>* keys,
               std::vector<std::string>* discarded, std::vector<SpoolDamage>* damage,
               std::string* err, uint64_t keys_after = 0);

  // The number of the last poll begun (0: none): every journal's number is at most this.
  uint64_t LastPoll() const { return next_poll_ - 1; }

  // Starts a new mail of the current poll (its journal is made with the first mail). false: the
  // key is longer than kLongestKey, the journal cannot be made, or an earlier write of this
  // poll failed.
  bool BeginMail(std::string_view key, std::string* err);
  // One line of the mail being written, without CR LF.
  bool AppendLine(std::string_view line, std::string* err);
  // The start of a long line, written as it arrives: AppendLine (maybe empty) ends it.
  bool AppendLinePiece(std::string_view piece, std::string* err);
  // The mail is complete: its record is filled in and marked spooled; *mail says where it is.
  bool EndMail(SpooledMail* mail, std::string* err);
  // The mail being written is not kept: the journal is cut back to the mails ended before it.
  void DropMail();

  // Makes every mail ended since the last Commit or Abandon durable: syncs the journal's data,
  // renames it, syncs the directory. false: none of them is kept (the journal is removed).
  bool Commit(std::string* err);
  // Removes every mail written since the last Commit or Abandon.
  void Abandon();
  // Whether mails were ended since the last Commit or Abandon.
  bool HasUncommitted() const { return writing_ != nullptr && ended_ > 0; }

  // Reads the lines of committed mail `mail` back. false: it cannot be read, or is not what was
  // written.
  bool Read(const SpooledMail& mail, MessageLines* message, std::string* err);

  // Gives committed mail `mail` the state `state` (see above). Removes its journal when every
  // record in it is finished.
  // mail->state becomes `state` (also when the mark could not be written).
  bool Mark(SpooledMail* mail, char state, std::string* err);

  // Copies committed mail `mail` to its own file PPPP-NNNNNNNNNNNNNNNNNNNN.failed (N: the
  // record's offset) and marks it set aside; *aside gets the file's path.
  bool SetAside(SpooledMail* mail, std::string* aside, std::string* err);

  // Makes the marks since the last SyncMarks durable.
  bool SyncMarks(std::string* err);

  // The path of journal `poll` once committed.
  std::string JournalPath(uint64_t poll) const;

  // What the header lines of a set-aside request say, for the listing and the record.
  struct SetAsideHead {
    std::string sender;        // the From header's text (unfolded, as it stands); empty: none
    std::string message_id;    // likewise the Message-ID's
    uint64_t size = 0;         // of the mail
    int64_t set_aside_at = 0;  // the file's modification time (ReadSetAside only)
  };
  // The head of the mail text `mail` (its first 64 KiB are looked at).
  static SetAsideHead HeadOf(std::string_view mail);

  // The listing's readers: they read the spool of any session, running or stopped, and write
  // nothing. A file that is found damaged is read as far as it reads back.
  // Calls `visit` with the header of each record of the committed journal `path` (its poll
  // field unset), in file order, up to the first that does not read back whole. false: the
  // journal cannot be opened or read (*err says why).
  static bool ScanJournal(FileSystem* fs, const std::string& path,
                          const std::function<void(const SpooledMail&)>& visit, std::string* err);
  // The head of the set-aside request in file `path`. false: it cannot be read.
  static bool ReadSetAside(FileSystem* fs, const std::string& path, SetAsideHead* head,
                           std::string* err);

  // The administrator's changes to set-aside requests (SessionControl.h), made so that a
  // SIGKILL at any point loses nothing and spools nothing twice. Called by the session's step,
  // between conversations: a release writes a journal of its own, and fails (kFailed,
  // nothing changed) while a conversation's journal is open.
  enum class ItemChange { kDone, kNoSuchItem, kFailed };
  // Writes the transaction record of a dropped set-aside request.
  using SetAsideRecord = std::function<void(const SetAsideHead& head, const std::string& mail)>;
  // Drops PPPP-OOOO.failed: renamed PPPP-OOOO.failed-dropped (the directory synced: from then
  // on no start spools it), `record` called, the file removed. *head: what it was.
  ItemChange DropSetAside(uint64_t poll, uint64_t offset, const SetAsideRecord& record,
                          SetAsideHead* head, std::string* err);
  // Releases PPPP-OOOO.failed to be processed once more: renamed PPPP-OOOO.retrying (synced),
  // its mail spooled and committed as a journal of its own with the ledger key
  // spool::kReleasedKeyPrefix + "PPPP-OOOO", then the .retrying file removed. *spooled: the
  // new record, to be processed like any spooled one; *head: what it is. On kFailed the file is
  // back under its name.
  ItemChange Release(uint64_t poll, uint64_t offset, SpooledMail* spooled, SetAsideHead* head,
                     std::string* err);
  // At a start, finishes what a crash left of the changes above: a .failed-dropped file is
  // recorded and removed; a .retrying file is spooled again (to the front of *pending) unless
  // a journal holds a record with its key, then removed.
  void FinishAdministration(const SetAsideRecord& record, std::vector<SpooledMail>* pending);

 private:
  struct Journal {
    std::unique_ptr<File> file;
    size_t unfinished = 0;  // records in state s, 1, 2 (and a, when marked so in this run)
    bool marked = false;    // marks since the last SyncMarks
  };

  static bool Unfinished(char state) {
    return state == kSpooled || state == kInHand || state == kInHandAgain;
  }
  // An answered record keeps its journal until it is done.
  static bool Open(char state) { return Unfinished(state) || state == kAnswered; }

  static bool KnownState(char state);
  std::string SetAsidePath(uint64_t poll, uint64_t offset, const char* suffix) const;
  bool Respool(const std::string& path, uint64_t poll, uint64_t offset, SpooledMail* spooled,
               SetAsideHead* head, std::string* err);
  std::string NameOf(uint64_t poll, const char* suffix) const;
  bool TakeUp(uint64_t poll, std::vector<SpooledMail>* pending, std::vector<std::string>* keys,
              std::vector<SpoolDamage>* damage, std::string* err);
  // Copies bytes [from, to) of `journal` to their .unreadable file and reports them.
  void KeepAside(File* journal, uint64_t poll, uint64_t from, uint64_t to, std::string what,
                 std::vector<SpoolDamage>* damage);
  void WriteFailed();
  Journal* Find(uint64_t poll, std::string* err);  // guarded by mutex_

  const std::string directory_;
  FileSystem* const fs_;

  // The conversation's alone (BeginMail to Commit or Abandon).
  uint64_t next_poll_ = 1;
  std::unique_ptr<File> writing_;  // the current poll's .tmp journal
  uint64_t writing_poll_ = 0;
  size_t ended_ = 0;           // mails ended in it
  uint64_t written_back_ = 0;  // how much of it was handed to the disk
  uint64_t good_end_ = 0;      // where the last mail ended in it ends
  SpooledMail current_;        // the mail being written
  bool current_open_ = false;
  bool writing_broken_ = false;  // a write failed: no more mails this poll
  bool tail_unclean_ = false;    // ... and the journal could not be cut back to good_end_

  std::mutex mutex_;
  std::map<uint64_t, Journal> journals_;  // committed, guarded by mutex_
  uint64_t spooled_ = 0;                  // their records in state s, 1 or 2; guarded by mutex_
  MailboxMetrics* metrics_ = UnregisteredMailboxMetrics();
};

}  // namespace envoy
