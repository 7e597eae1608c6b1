// MessageLines: one retrieved mail message as the POP3 client hands it over.
//
// One entry per line, in order, with the CR LF line end removed and POP3 dot-stuffing undone.
// The MIME parser unfolds header lines in place, so the sequence is owned and changed by the
// one thread that processes the message.
#pragma once

#include <string>
#include <vector>

namespace envoy {

using MessageLines = std::vector<std::string>;

}  // namespace envoy
