// Fuzzes the streaming readers of the network clients: the reply-line assembly, the HTTP
// response reader and the SMTP wire text. A reader fed the input in two pieces (split where the
// first octet says) must end exactly as one fed it whole; the wire text must be CR LF lines
// only, with no end-of-data line before its own end marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "net/HttpResponseReader.h"
#include "net/LineReader.h"
#include "net/SmtpClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = data[0] % size;
  const char* text = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  const size_t first = cut < length ? cut : length;

  for (bool smtp : {false, true}) {
    envoy::LineReader whole(smtp), split(smtp);
    whole.Append(text, length);
    split.Append(text, first);
    split.Append(text + first, length - first);
    if (whole.LineCount() != split.LineCount() || whole.Pending() != split.Pending()) abort();
    while (whole.HasLine()) {
      if (whole.Front() != split.Front()) abort();
      whole.PopFront();
      split.PopFront();
    }
  }

  envoy::HttpResponseReader whole, split;
  whole.Append(text, length);
  split.Append(text, first);
  split.Append(text + first, length - first);
  if (whole.StatusCode() != split.StatusCode() || whole.HeaderLines() != split.HeaderLines() ||
      whole.Body() != split.Body() || whole.HeadComplete() != split.HeadComplete()) {
    abort();
  }

  const std::string wire = envoy::SmtpWireText(std::string(text, length));
  for (size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == '\r' && (i + 1 >= wire.size() || wire[i + 1] != '\n')) abort();
    if (wire[i] == '\n' && (i == 0 || wire[i - 1] != '\r')) abort();
  }
  const size_t end = wire.find("\r\n.\r\n");
  if (wire.rfind(".\r\n", 0) == 0 && wire.size() != 3) abort();
  if (end != std::string::npos && end + 5 != wire.size()) abort();
  return 0;
}
