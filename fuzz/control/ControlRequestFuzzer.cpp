// What a client may send on the control socket: the bytes go to the reader in pieces (the first
// byte sets their size), the line it keeps is parsed, and a request that parses must read back
// the same once written by the client; the ids among its arguments are split too. The same bytes
// are read as an answer's head, as envoyctl reads them.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "service/ControlProtocol.h"
#include "session/SessionControl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  envoy::ControlRequestReader reader;
  auto state = envoy::ControlRequestReader::State::kNeedMore;
  for (size_t at = 0; at < bytes.size() && state == envoy::ControlRequestReader::State::kNeedMore;
       at += piece) {
    state = reader.Feed(bytes.substr(at, piece));
  }
  if (reader.line().size() > envoy::kLongestRequest) std::abort();
  if (state == envoy::ControlRequestReader::State::kComplete) {
    envoy::ControlRequest request;
    std::string error;
    if (envoy::ParseControlRequest(reader.line(), &request, &error)) {
      const std::string written = envoy::FormatControlRequest(request);
      envoy::ControlRequest again;
      if (!envoy::ParseControlRequest(written.substr(0, written.size() - 1), &again, &error) ||
          again.verb != request.verb || again.arguments != request.arguments) {
        std::abort();
      }
      for (const std::string& argument : request.arguments) {
        std::string spool;
        std::string item;
        (void)envoy::SplitItemId(argument, &spool, &item);
      }
    }
  }
  int code = 0;
  uint64_t length = 0;
  (void)envoy::ParseControlResponseHead(bytes.substr(0, bytes.find('\n')), &code, &length);
  return 0;
}
