// HttpResponseReader: assembles an HTTP/1.0 response from the octets of successive reads.
//
// The head is read as it arrives: the status line "HTTP/major.minor code [reason...]" (a line
// with a version and a code and no reason phrase is accepted), then header lines, each taken
// once its CR LF has arrived, up to the empty line; then folded lines (beginning with a space
// or a tab) are joined to the line before. Every octet after the head is body, NUL octets
// included. A response whose first line has no "HTTP/" in its first word, or whose status line
// cannot be read (one word only, or a version without '.'), is taken whole as the body, with
// no header lines and status code 0.
//
// Each Append looks only at the octets it adds, so a head that trickles in costs time linear in
// its size; after the head, Append only appends.
//
// Threads: none of its own; owned by one HttpClient.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace envoy {

class HttpResponseReader {
 public:
  // Forgets everything of the previous response.
  void Reset();
  void Append(const char* data, size_t length);

  // The status code's leading digits as a number; 0 when there are none or no status line.
  int StatusCode() const;
  // The text after the first ':' of the first header line whose name (the text before that
  // ':') equals `name` ignoring ASCII case; the blank after the colon is kept. Empty when none.
  std::string ResponseHeader(const std::string& name) const;
  // After the head: the body so far. Before it: the octets not yet split into lines.
  const std::string& Body() const { return received_; }
  const std::vector<std::string>& HeaderLines() const { return header_lines_; }
  int MajorVersion() const { return major_; }
  int MinorVersion() const { return minor_; }
  bool HeadComplete() const { return head_complete_; }

 private:
  void ReadHead();
  bool ParseStatusLine(const std::string& line);
  void Unfold();

  int major_ = 1;
  int minor_ = 0;
  bool status_line_parsed_ = false;
  bool head_complete_ = false;
  std::string status_code_text_;
  std::vector<std::string> header_lines_;
  std::string received_;
  size_t scanned_ = 0;  // received_ before this offset holds no LF still to be judged
};

}  // namespace envoy
