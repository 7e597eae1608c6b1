// Fuzzes the streaming readers of the network clients: the reply-line assembly, the reply
// reader of the line-conversation layer (every framing, literals included), the HTTP response
// reader and the SMTP wire text. A reader fed the input in two pieces (split where the
// first octet says) must end exactly as one fed it whole; the wire text must be CR LF lines
// only, with no end-of-data line before its own end marker.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/HttpResponseReader.h"
#include "net/LineConversation.h"
#include "net/LineReader.h"
#include "net/SmtpClient.h"

namespace {

// A conversation without a socket that records what its reader hands over. In the custom
// framing, a line ending in "{n}" announces a literal of n (< 1000) bytes; "A OK" completes.
class Recorder : public envoy::LineConversation {
 public:
  explicit Recorder(Framing framing) : LineConversation({"x", "x+starttls", 1, 2}, 1000) {
    SetLineLimit(64);
    CollectContinuationLines(framing == Framing::kSmtpReply);
    framing_ = framing;
    Expect(framing);
  }
  void Give(const char* data, size_t length) {
    if (!Ending()) Feed(data, length);
  }
  std::vector<std::string> seen;

 protected:
  envoy::ReplyClass Classify(std::string_view line) const override {
    return !line.empty() && line[0] == '+' ? envoy::ReplyClass::kOk : envoy::ReplyClass::kError;
  }
  void OnReply(envoy::ReplyClass reply_class, const std::string& line) override {
    seen.push_back("reply " + std::to_string(static_cast<int>(reply_class)) + " " + line);
    for (const std::string& kept : ReplyLines()) seen.push_back("kept " + kept);
    Expect(framing_);  // the next reply, in the same framing
  }
  void OnReplyLine(std::string_view line) override { seen.push_back("line " + std::string(line)); }
  void OnCustomLine(std::string_view line) override {
    seen.push_back("custom " + std::string(line));
    size_t open = line.rfind('{');
    if (open != std::string_view::npos && line.back() == '}' && line.size() - open <= 5) {
      ReadLiteral(std::strtoull(std::string(line.substr(open + 1)).c_str(), nullptr, 10));
    }
    if (line == "A OK") CompleteReply(envoy::ReplyClass::kOk, std::string(line));
  }
  void OnLiteralBytes(std::string_view bytes) override {
    if (seen.empty() || seen.back().rfind("literal ", 0) != 0) seen.push_back("literal ");
    seen.back().append(bytes);
  }
  void OnLineTooLong() override { seen.push_back("too long"); }

 private:
  Framing framing_;
};

}  // namespace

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

  using Framing = envoy::LineConversation::Framing;
  for (Framing framing : {Framing::kSingleLine, Framing::kSmtpReply, Framing::kDotTerminated,
                          Framing::kCustom}) {
    Recorder whole(framing), split(framing);
    whole.Give(text, length);
    split.Give(text, first);
    split.Give(text + first, length - first);
    if (whole.seen != split.seen) abort();
  }

  envoy::HttpResponseReader whole, split;
  whole.Append(text, length);
  split.Append(text, first);
  split.Append(text + first, length - first);
  if (whole.StatusCode() != split.StatusCode() || whole.HeaderLines() != split.HeaderLines() ||
      whole.Body() != split.Body() || whole.HeadComplete() != split.HeadComplete() ||
      whole.Ended() != split.Ended() || whole.Broken() != split.Broken() ||
      whole.Surplus() != split.Surplus() ||
      whole.ConnectionReusable() != split.ConnectionReusable()) {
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
