// DecodeQuotedPrintable on any body lines; the input as octets through the encoder and back.
#include <cstdlib>
#include <string>

#include "FuzzLines.h"
#include "mime/QuotedPrintable.h"

using namespace envoy;

namespace {

// Line breaks as the encoder reads them (CR LF, LF CR, CR, LF), written as CR LF; the decoder
// also ends the last line with CR LF.
std::string Canonical(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\r' || in[i] == '\n') {
      if (i + 1 < in.size() && (in[i + 1] == '\r' || in[i + 1] == '\n') && in[i + 1] != in[i]) {
        ++i;
      }
      out += "\r\n";
    } else {
      out.push_back(in[i]);
    }
  }
  if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> lines = FuzzLines(data, size);
  std::string decoded;
  if (!DecodeQuotedPrintable(lines, &decoded)) std::abort();
  size_t bound = 0;
  for (const std::string& line : lines) bound += line.size() + 2;
  if (decoded.size() > bound) std::abort();

  const std::string octets(reinterpret_cast<const char*>(data), size);
  std::string encoded;
  EncodeQuotedPrintable(octets, &encoded);
  std::vector<std::string> encoded_lines;
  size_t begin = 0;
  while (begin < encoded.size()) {
    size_t end = encoded.find("\r\n", begin);
    if (end == std::string::npos) end = encoded.size();
    if (end - begin > 74) std::abort();
    encoded_lines.push_back(encoded.substr(begin, end - begin));
    begin = end + 2;
  }
  std::string again;
  if (!DecodeQuotedPrintable(encoded_lines, &again) || again != Canonical(octets)) std::abort();
  return 0;
}
