// HttpResponseReader: assembles an HTTP/1.0 or HTTP/1.1 response from the octets of successive
// reads, and tells where it ends.
//
// The head is read as it arrives: the status line "HTTP/major.minor code [reason...]" (a line
// with a version and a code and no reason phrase is accepted), then header lines, each taken
// once its CR LF has arrived, up to the empty line; then folded lines (beginning with a space
// or a tab) are joined to the line before. Every octet after the head is body, NUL octets
// included. A response whose first line has no "HTTP/" in its first word, or whose status line
// cannot be read (one word only, or a version without '.'), is taken whole as the body, with
// no header lines and status code 0.
//
// Where the body ends (RFC 9112 section 6.3), decided once the head is read:
//  - no body: the answer to a HEAD request (SetHeadRequest), and 204 and 304 answers;
//  - "Transfer-Encoding: chunked" (as the last coding): the chunks are decoded as they arrive,
//    Body() holds their data, and the body ends after the last chunk and the trailer lines
//    (which are read and dropped);
//  - a valid Content-Length: the body ends after that many octets (octets after them stay in
//    Body(), and Surplus() says so);
//  - anything else (other transfer codings, no length, a 1xx answer, no status line): the body
//    ends when the server closes the connection.
// A chunk size that is not hexadecimal, or too long, a chunk not followed by CR LF, or two
// different Content-Length values make the response Broken(): nothing more is taken.
// Ended() says whether the end has been read; ConnectionReusable() whether the connection may
// carry another request after it (HTTP/1.1 or later, no "close" in Connection, an end that
// does not depend on the close, nothing after the end, not broken).
//
// Each Append looks only at the octets it adds, so a head that trickles in costs time linear in
// its size; after the head, Append appends (or decodes chunks) in time linear in what it adds.
//
// Threads: none of its own; owned by one HttpClient.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace envoy {

class HttpResponseReader {
 public:
  // Forgets everything of the previous response (the HEAD setting too).
  void Reset();
  // The response answers a HEAD request: it has no body, whatever its head says.
  void SetHeadRequest(bool head) { head_request_ = head; }
  void Append(const char* data, size_t length);

  // The body's end has been read (see above); never for a body that ends with the close.
  bool Ended() const { return ended_; }
  // The framing could not be read (see above); the response is not to be trusted further.
  bool Broken() const { return broken_; }
  // Octets came after the end of the response.
  bool Surplus() const { return surplus_; }
  // The connection may carry the next request (see above); false until Ended().
  bool ConnectionReusable() const;

  // The status code's leading digits as a number; 0 when there are none or no status line.
  int StatusCode() const;
  // The text after the first ':' of the first header line whose name (the text before that
  // ':') equals `name` ignoring ASCII case; the blank after the colon is kept. Empty when none.
  std::string ResponseHeader(const std::string& name) const;
  // After the head: the body so far (decoded, when chunked). Before it: the octets not yet
  // split into lines.
  const std::string& Body() const { return chunked_ ? decoded_ : received_; }
  const std::vector<std::string>& HeaderLines() const { return header_lines_; }
  int MajorVersion() const { return major_; }
  int MinorVersion() const { return minor_; }
  bool HeadComplete() const { return head_complete_; }

 private:
  void ReadHead();
  bool ParseStatusLine(const std::string& line);
  void Unfold();
  // After the head: how the body ends.
  void ChooseFraming();
  // Decodes chunked octets; sets ended_ or broken_.
  void DecodeChunks(const char* data, size_t length);
  void CheckLengthEnd();

  // Where a chunked body's decoding stands.
  enum class ChunkState { kSize, kExtension, kSizeLf, kData, kDataCr, kDataLf, kTrailer, kDone };

  int major_ = 1;
  int minor_ = 0;
  bool status_line_parsed_ = false;
  bool head_complete_ = false;
  std::string status_code_text_;
  std::vector<std::string> header_lines_;
  std::string received_;
  size_t scanned_ = 0;  // received_ before this offset holds no LF still to be judged

  bool head_request_ = false;
  bool ended_ = false;
  bool broken_ = false;
  bool surplus_ = false;
  bool until_close_ = true;  // the body ends with the close
  bool close_asked_ = false;  // "Connection: close" (or an HTTP/1.0 answer)
  bool has_length_ = false;
  unsigned long long length_ = 0;  // Content-Length
  bool chunked_ = false;
  ChunkState chunk_state_ = ChunkState::kSize;
  unsigned long long chunk_left_ = 0;  // kSize: the size so far; kData: octets still to come
  int size_digits_ = 0;
  size_t line_length_ = 0;  // octets of the chunk-size or trailer line so far
  std::string decoded_;
};

}  // namespace envoy
