// ParseHeaderBlock, every field parser on every header value, and DecodeBody.
#include <cstdlib>
#include <string>

#include "FuzzLines.h"
#include "mime/MimeMessage.h"

using namespace envoy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MessageLines lines = FuzzLines(data, size);
  const size_t original = lines.size();
  MimeMessage message;
  const size_t body = message.ParseHeaderBlock(&lines);
  if (body > lines.size() || lines.size() > original) std::abort();
  for (const auto& [name, value] : message.headerTable) {
    std::string address;
    if (ExtractAddress(value, &address)) {
      // No octet of an accepted address may end a line or a command.
      for (char c : address) {
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7F) std::abort();
      }
    }
    std::string id;
    ExtractMessageId(value, &id);
    IsSupportedMimeVersion(value);
    std::string type;
    ParameterTable parameters;
    ParseContentType(value, &type, &parameters);
    std::string encoding;
    ParseTransferEncoding(value, &encoding);
    if (!message.FindHeader(name, nullptr)) std::abort();
  }
  message.DecodeBody(body, lines);
  return 0;
}
