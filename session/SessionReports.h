// SessionReports: the texts a mailbox session writes to the system log (through its
// ReportLimiter), whichever stage writes them. Each names the mailbox; none names a password.
#pragma once

namespace envoy {

// The values fill the placeholders by position, here the mailbox and then the server. Both are
// strings, so swapped arguments would still compile and only the logged text would be wrong.
inline constexpr char kSessionBusy[] =
    "Busy; no connection attempted for mailbox <%s> on POP server <%s>.";
inline constexpr char kSessionPopFailed[] =
    "Failed to make POP connection for mailbox <%s> on server <%s>.";
// Right after kSessionPopFailed: why (PopFailureText).
inline constexpr char kSessionPopFailedBecause[] =
    "The POP connection of mailbox <%s> to server <%s> failed: %s.";
inline constexpr char kSessionSpoolUnusable[] =
    "Error: the spool of mailbox <%s> cannot be used (%s); messages stay on the server.";
// Takes the failed count first, then the number retrieved, then the mailbox and the reason: 2, 5
// gives "2 of 5 retrieved messages". Both counts are %d, so they must be passed as int; a size_t
// needs a cast.
inline constexpr char kSessionSpoolWriteFailed[] =
    "Error: %d of %d retrieved messages of mailbox <%s> could not be spooled (%s); they stay on "
    "the server.";
inline constexpr char kSessionSpoolCommitFailed[] =
    "Error: the spool of mailbox <%s> could not be synced (%s); no QUIT was sent, every message "
    "stays on the server.";
// The file comes before the mailbox here, the reverse of most texts in this header.
inline constexpr char kSessionSpoolDiscarded[] =
    "Discarded the unfinished spool file <%s> of mailbox <%s>; its message is still on the "
    "server.";
// The reason comes second and the new name last; kSessionSpoolUnreadableKept has the same first
// two values but ends in another reason.
inline constexpr char kSessionSpoolUnreadable[] =
    "Error: a spool file of mailbox <%s> cannot be read (%s); moved aside to <%s>.";
// Two reasons, in the order of the attempts: why the read failed, then why the move failed.
inline constexpr char kSessionSpoolUnreadableKept[] =
    "Error: a spool file of mailbox <%s> cannot be read (%s) nor moved aside (%s).";
// Directory first, then mailbox.
inline constexpr char kSessionSpoolRecreated[] =
    "The spool directory <%s> of mailbox <%s> had gone missing; it was made again.";
inline constexpr char kSessionSpoolMarkFailed[] =
    "Error: the state of a request of mailbox <%s> could not be written (%s); the request may be "
    "answered again after a restart.";
// The second value is the name the request was set aside under, whereas in kSessionSetAsideFailed
// it is a reason.
inline constexpr char kSessionSetAside[] =
    "Error: a request of mailbox <%s> was being processed at two crashes of envoyd; it is set "
    "aside as <%s>.";
inline constexpr char kSessionSetAsideFailed[] =
    "Error: a request of mailbox <%s> was being processed at two crashes of envoyd and cannot be "
    "set aside (%s); it stays spooled, for the next poll.";
inline constexpr char kSessionSpoolReadFailed[] =
    "Error: a request of mailbox <%s> cannot be read from the spool (%s); it stays spooled, for "
    "the next poll.";
inline constexpr char kSessionLedgerFailed[] =
    "Error: the message ledger of mailbox <%s> cannot be used (%s); a message the server offers "
    "again may be answered again.";
// Unlike kSessionLedgerFailed, part of the ledger survives: the ids that could be read stay in
// force.
inline constexpr char kSessionLedgerRepaired[] =
    "Error: the message ledger of mailbox <%s> is damaged (%s); the ids that read back are kept, "
    "and it is written anew.";
// The reason precedes the new name, as in kSessionSpoolUnreadable.
inline constexpr char kSessionLedgerMovedAside[] =
    "Error: the message ledger of mailbox <%s> is not a file (%s); it is moved aside as <%s>, "
    "and a new ledger is written.";
inline constexpr char kSessionSpoolUsableAgain[] =
    "The spool of mailbox <%s> takes mail again; retrieval goes on.";
// The message id comes first, the mailbox second.
inline constexpr char kSessionDeletedUnprocessed[] =
    "Message <%s> of mailbox <%s> was answered before, and the server offers it again (its "
    "deletion was refused or never committed); it is deleted without another answer.";
// The last value completes the sentence after "unique ids that", so it has to be a verb phrase and
// not a bare error text. The first is an int count.
inline constexpr char kSessionIdsNotUsable[] =
    "Note: %d messages of mailbox <%s> have unique ids that %s; they are retrieved without their "
    "ids (should one of them not be deleted, it may be answered again).";
// Takes the same three values as kSessionReplyNotQueuedSetAside; they differ in what becomes of
// the request, which here is processed again.
inline constexpr char kSessionReplyNotQueued[] =
    "Error: the reply of mailbox <%s> to <%s> could not be queued for another attempt (%s); the "
    "request is kept and processed again at a later poll.";
// For a request already set aside: no later poll retries it, so the reply is lost unless someone
// acts on the request.
inline constexpr char kSessionReplyNotQueuedSetAside[] =
    "Error: the reply of mailbox <%s> to <%s> could not be queued for another attempt (%s); it "
    "is not sent, and its request stays set aside.";
inline constexpr char kSessionQueueUnreadable[] =
    "Error: a queued reply of mailbox <%s> cannot be read (%s); it is kept aside as <%s>.";
// The read failure comes before the move failure, as in kSessionSpoolUnreadableKept.
inline constexpr char kSessionQueueUnreadableKept[] =
    "Error: a queued reply of mailbox <%s> cannot be read (%s) nor moved aside (%s); it is left "
    "in place until the next start.";
// The transaction record's summary of a request whose queued reply was damaged: what could be
// read of its summary, then this.
inline constexpr char kSessionReplyDamagedSummary[] = " ERROR: QUEUED REPLY DAMAGED, NOT SENT";
// The first reply of a mailbox that its SMTP server did not take for now (it is queued), and
// the first delivery after: once each while the failure lasts (%s: the reply codes or the
// reason, MailSender::LastFailureText).
inline constexpr char kSessionDeliveryFailing[] =
    "Error: replies of mailbox <%s> cannot be delivered to SMTP server <%s> for now (%s); they "
    "are queued and tried again.";
// Takes no reason, only the mailbox and the server, so the argument list of
// kSessionDeliveryFailing does not fit it.
inline constexpr char kSessionDeliveryWorks[] =
    "Replies of mailbox <%s> are delivered to SMTP server <%s> again.";
// The third value is the time limit already put into words, since its placeholder is %s and not a
// number.
inline constexpr char kSessionReplyGivenUp[] =
    "Error: the reply of mailbox <%s> to <%s> was not delivered within %s of its first attempt; "
    "it is given up.";

}  // namespace envoy
