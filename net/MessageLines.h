// MessageLines and RetrievedMessages: the messages a POP3 conversation retrieved.
//
// A retrieved message is its sequence of lines (header lines, the empty separator line, body
// lines), each without its CR LF and with POP3 dot-stuffing undone; neither the RETR status
// line nor the terminating "." line is part of it. RetrievedMessages lists the messages in the
// order of their numbers on the server.
#pragma once

#include <string>
#include <vector>

namespace envoy {

using MessageLines = std::vector<std::string>;
using RetrievedMessages = std::vector<MessageLines>;

}  // namespace envoy
