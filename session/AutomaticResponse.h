// AutomaticResponse: tells mail that a program sent in answer to other mail (out-of-office
// notes, vacation messages, delivery status notifications, list traffic) from requests.
//
// The gateway answers every request by mail, so answering such mail would start a loop with
// the responder or the mail system that sent it. A mail is an automatic response when any of
// these holds (checked in this order; the first that holds gives the reason word):
//   AUTO-SUBMITTED  an Auto-Submitted value that begins with auto-replied or auto-notified
//                   (auto-generated is what a program sending requests by itself may set: such
//                   a mail is a request);
//   REPORT          a Content-Type of multipart/report;
//   NULL-SENDER     a Return-Path of <>;
//   PRECEDENCE      a Precedence of bulk, junk or list.
// Field names are matched as the header table holds them (upper-cased, exact). Each value is
// read with its comments removed (or as it stands when a comment is left open), as a list of
// comma-separated items, of which only the text before any ';' counts, blanks trimmed, letters
// compared ignoring ASCII case; a field that occurs more than once counts when any of its
// values does. Blanks inside the brackets of a Return-Path are ignored.
//
// The check reads a few header fields once each: its cost grows with their length only.
//
// Threads: a pure function of the message; callable from any thread.
#pragma once

#include "mime/MimeMessage.h"

namespace envoy {

// Header fields read by IsAutomaticResponse, as the header table holds their names.
inline constexpr char kHeaderAutoSubmitted[] = "AUTO-SUBMITTED";
inline constexpr char kHeaderReturnPath[] = "RETURN-PATH";
inline constexpr char kHeaderPrecedence[] = "PRECEDENCE";

// The reason words.
inline constexpr char kAutomaticReasonAutoSubmitted[] = "AUTO-SUBMITTED";
inline constexpr char kAutomaticReasonReport[] = "REPORT";
inline constexpr char kAutomaticReasonNullSender[] = "NULL-SENDER";
inline constexpr char kAutomaticReasonPrecedence[] = "PRECEDENCE";

// true when `message` (its header table filled by ParseHeaderBlock) is an automatic response;
// *reason then points at the reason word (one of the constants above). On false *reason is
// unchanged.
bool IsAutomaticResponse(const MimeMessage& message, const char** reason);

}  // namespace envoy
