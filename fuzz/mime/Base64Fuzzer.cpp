// DecodeBase64Body and Base64Codec::Decode on any text; the input as octets through the
// encoder and back.
#include <cstdlib>
#include <string>

#include "FuzzLines.h"
#include "mime/Base64Codec.h"

using namespace envoy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> lines = FuzzLines(data, size);
  std::string joined;
  for (const std::string& line : lines) joined += line;
  std::string from_lines = "x";
  std::string from_text = "x";
  const bool ok_lines = DecodeBase64Body(lines, &from_lines);
  const bool ok_text = Base64Codec::Decode(joined, &from_text);
  // The body decoder is the codec over the joined lines; a failure leaves the output alone.
  if (ok_lines != ok_text || from_lines != from_text) std::abort();
  if (!ok_lines && from_lines != "x") std::abort();
  if (from_lines.size() - 1 > Base64Codec::DecodedSizeBound(joined.size())) std::abort();

  const std::string octets(reinterpret_cast<const char*>(data), size);
  std::string encoded;
  EncodeBase64Body(octets, &encoded);
  std::vector<std::string> encoded_lines;
  for (size_t begin = 0; begin < encoded.size(); begin += 78) {
    encoded_lines.push_back(encoded.substr(begin, 76));
  }
  std::string again;
  if (!DecodeBase64Body(encoded_lines, &again) || again != octets) std::abort();
  return 0;
}
