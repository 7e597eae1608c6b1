// Inputs of growing size for the parser and the codecs, shared by the growth test and the
// benchmark: long header lines, many header lines, many folded lines, deep comments and large
// bodies. Each maker builds an input of about `n` units; the runner does the work once.
//
// Threads: no state; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "mime/MessageLines.h"

namespace envoy {

// A message with one header line of n octets (a To field of many addresses).
MessageLines MakeLongHeaderLineMessage(size_t n);
// A message with n header lines, of a few hundred distinct names and of one repeated name.
MessageLines MakeManyHeaderLinesMessage(size_t n);
// A message whose Subject continues over n folded lines.
MessageLines MakeFoldedLinesMessage(size_t n);
// n octets of '('.
std::string MakeOpenParentheses(size_t n);
// A quoted-printable (or base64) request of about n body octets, with its header.
MessageLines MakeRequestMessage(size_t n, bool base64);

// Runs the request pipeline's parsing steps over `message`: ParseHeaderBlock, the field
// parsers on To, From, MIME-Version and Message-Id, and DecodeBody. Returns the decoded size
// (so the work cannot be optimised away).
size_t ParseWholeMessage(MessageLines message);

}  // namespace envoy
