// RetrievedMessages: the messages a POP3 conversation retrieved.
//
// A retrieved message is its MessageLines (header lines, the empty separator line, body lines),
// each without its CR LF and with POP3 dot-stuffing undone; neither the RETR status line nor
// the terminating "." line is part of it. RetrievedMessages lists the messages in the order of
// their numbers on the server.
#pragma once

#include <vector>

#include "mime/MessageLines.h"

namespace envoy {

using RetrievedMessages = std::vector<MessageLines>;

}  // namespace envoy
