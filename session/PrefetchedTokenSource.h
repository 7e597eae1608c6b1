// PrefetchedTokenSource: a mailbox's sign-in token, had before its server's slot is held.
//
// The POP3 and IMAP clients fetch their OAuth token during the login (OAuthLogin::Prepare), with
// the connection open. A mailbox session holds its mail server's slot (SessionHost) from the
// start of its step, so a slow token endpoint would hold that slot, and keep the other mailboxes
// of the server waiting, for as long as the endpoint takes. This source stands between the
// retrieval's client and the entry's token source (shared by its connections, AccessTokenSource.h)
// and moves the fetch before the slot: TakeSlotWithToken, called where the conversation would
// begin, looks for a token the entry's source keeps (CachedToken, no request); when there is none,
// it gives the slot back, asks the source (a request, or a wait for another connection's request
// in hand) with the session's stop signal, and takes the slot again (waiting as a second
// conversation of a run does). The outcome, a token or the reason none could be had, answers the
// conversation's first Token call at once; a failure is so fetched once, not again under the slot.
//
// A token the server refuses (Rejected) is forgotten by the entry's source, and the client's one
// fetch-again goes to the entry's source during the conversation, with the slot held: the
// connection is open then, and the slot counts it.
//
// Threads: TakeSlotWithToken, Token and Rejected on the session's step thread, one at a time
// (the retrieval's client calls Token and Rejected during that step); CachedToken on any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/AccessTokenSource.h"
#include "session/PolledSession.h"

namespace envoy {

class PrefetchedTokenSource : public AccessTokenSource {
 public:
  // `source`: the entry's; `scope`: the mailbox sign-in's (empty: the entry's OAuthScope).
  PrefetchedTokenSource(std::shared_ptr<AccessTokenSource> source, std::string scope);

  // Before a conversation: the token (or the failure) for its login is in hand, and so is the
  // mailbox server's slot, taken through `host` for `session` (TakeServerSlot, waiting while
  // `stop` is not raised and until `deadline_after` from when the token is in hand). false: no
  // slot; make no connection. The slot is given back only when a request must be made.
  bool TakeSlotWithToken(SessionHost* host, PolledSession* session, const StopSignal* stop,
                         std::chrono::milliseconds deadline_after);

  // The outcome had by TakeSlotWithToken, once, for its scope; then (and for another scope) the
  // entry's source.
  bool Token(const std::string& scope, const StopSignal* stop, std::string* token,
             std::string* err) override;
  void Rejected(const std::string& token) override;
  bool CachedToken(const std::string& scope, std::string* token) override;

 private:
  const std::shared_ptr<AccessTokenSource> source_;
  const std::string scope_;
  // The step thread's: the outcome for the next Token call of scope_.
  bool in_hand_ = false;
  bool token_ok_ = false;
  std::string token_;
  std::string error_;
};

}  // namespace envoy
