/*
 * Turns successive reads into header lines and a body, and works out where the response ends.
 * Append feeds ReadHead until the empty line arrives; ReadHead then calls Unfold and
 * ChooseFraming, in that order, so that the framing is chosen from joined header values.
 * ChooseFraming also handles the body octets that came along with the head; later ones go from
 * Append to DecodeChunks for a chunked body and to received_ otherwise. SetHeadRequest therefore
 * has to come after Reset, which clears it, and before the octet that completes the head.
 */
#include "net/HttpResponseReader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/AsciiCase.h"
#include "platform/AsciiText.h"

namespace envoy {
namespace {

// A chunk size of more hexadecimal digits than this cannot be meant (2^60 octets).
constexpr int kMaxChunkSizeDigits = 15;
// The longest chunk-size line (with its extensions) or trailer line taken.
constexpr size_t kMaxChunkLineBytes = 64 * 1024;

// Text of blanks alone returns early, so find_last_not_of is sure to find something. For " 5 "
// both positions are 1 and the result is one character long.
std::string Trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end + 1 - begin);
}

// The comma-separated elements of `value`, trimmed, in lower case.
std::vector<std::string> ListElements(const std::string& value) {
  std::vector<std::string> elements;
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    // For the last element comma is npos, and the huge count this gives is cut off by substr at
    // the end of the value.
    std::string element = Trimmed(value.substr(start, comma - start));
    for (char& c : element) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // Empty elements are dropped, so "chunked," still has "chunked" as its last element.
    if (!element.empty()) elements.push_back(std::move(element));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return elements;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Puts every member back to its initial value in the class; a new member needs a line here too, or
// it carries over into the next response.
void HttpResponseReader::Reset() {
  major_ = 1;
  minor_ = 0;
  status_line_parsed_ = false;
  head_complete_ = false;
  status_code_text_.clear();
  header_lines_.clear();
  // Swapping with a temporary gives the buffer's memory back, where clear() would normally keep
  // the capacity of a large body.
  std::string().swap(received_);
  scanned_ = 0;
  head_request_ = false;
  ended_ = false;
  broken_ = false;
  surplus_ = false;
  until_close_ = true;
  close_asked_ = false;
  has_length_ = false;
  length_ = 0;
  chunked_ = false;
  chunk_state_ = ChunkState::kSize;
  chunk_left_ = 0;
  size_digits_ = 0;
  line_length_ = 0;
  std::string().swap(decoded_);
}

void HttpResponseReader::Append(const char* data, size_t length) {
  if (!head_complete_) {
    received_.append(data, length);
    ReadHead();
    return;
  }
  // Once the chunk framing is lost, data and sizes cannot be told apart, so later octets are
  // dropped; what was decoded before stays in Body().
  if (broken_) return;
  if (chunked_) {
    DecodeChunks(data, length);
    return;
  }
  received_.append(data, length);
  // An end without a length or chunks was set by ChooseFraming for HEAD, 204 or 304, so there any
  // further octet is surplus.
  if (has_length_) {
    CheckLengthEnd();
  } else if (ended_ && length > 0) {
    surplus_ = true;
  }
}

bool HttpResponseReader::ConnectionReusable() const {
  return ended_ && !broken_ && !surplus_ && !until_close_ && !close_asked_ &&
         (major_ > 1 || (major_ == 1 && minor_ >= 1));
}

// Compares all of received_ with length_, so the way the body was split makes no difference. With
// a length of 2 and "hello" received, 5 is above 2 and both flags are set. A length of 0 ends the
// response with its head, as ChooseFraming calls this too.
void HttpResponseReader::CheckLengthEnd() {
  if (received_.size() >= length_) ended_ = true;
  if (received_.size() > length_) surplus_ = true;
}

// The first rule that fits wins: interim answer, no body, transfer coding, then length. The
// returns that find no usable end leave until_close_ true.
void HttpResponseReader::ChooseFraming() {
  if (major_ <= 0) return;  // no status line: everything until the close is the body
  close_asked_ = major_ == 1 && minor_ == 0;
  std::vector<std::string> codings;
  std::vector<std::string> lengths;
  // Lines of the same name add up: codings keeps the order over all lines, and lengths gets one
  // entry per line for the comparison below.
  for (const std::string& line : header_lines_) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(colon + 1);
    if (EqualsIgnoringAsciiCase(name, "Connection")) {
      for (const std::string& option : ListElements(value)) {
        if (option == "close") close_asked_ = true;
      }
    } else if (EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) {
      for (std::string& coding : ListElements(value)) codings.push_back(std::move(coding));
    } else if (EqualsIgnoringAsciiCase(name, "Content-Length")) {
      lengths.push_back(Trimmed(value));
    }
  }
  const int code = StatusCode();
  if (code >= 100 && code < 200) return;  // an interim answer taken as the answer: until close
  // Checked before the lengths, because such an answer may state the length of a body that is not
  // sent, and the reader would wait for it in vain.
  if (head_request_ || code == 204 || code == 304) {
    until_close_ = false;
    ended_ = true;
    surplus_ = !received_.empty();
    return;
  }
  if (!codings.empty()) {
    // A length beside a transfer coding may be a smuggling attempt: never reused.
    if (!lengths.empty()) close_asked_ = true;
    if (codings.back() != "chunked") return;  // a coding of unknown end: until close
    chunked_ = true;
    until_close_ = false;
    // The octets behind the head are still in chunk syntax. They are moved out of received_ and
    // decoded, as Body() returns decoded_ from now on.
    std::string rest;
    rest.swap(received_);
    DecodeChunks(rest.data(), rest.size());
    return;
  }
  if (lengths.empty()) return;
  for (const std::string& text : lengths) {
    // Digits only, the same in every line, and not absurdly long; else the close ends it.
    if (text.empty() || text.size() > 18 ||
        text.find_first_not_of("0123456789") != std::string::npos || text != lengths[0]) {
      close_asked_ = true;
      return;
    }
  }
  // At most 18 digits fit an unsigned long long, so stoull cannot throw here.
  length_ = std::stoull(lengths[0]);
  has_length_ = true;
  until_close_ = false;
  CheckLengthEnd();
}

// Keeps its whole position in members, so a chunk may be cut anywhere between two calls. A size
// line "1A;n=v" with CR LF passes through kSize, kExtension and kSizeLf to kData; the CR LF after
// the data leads back to kSize. A break after setting broken_ only leaves the switch, and the loop
// condition then stops the decoding.
void HttpResponseReader::DecodeChunks(const char* data, size_t length) {
  size_t i = 0;
  while (i < length && !broken_) {
    const char c = data[i];
    switch (chunk_state_) {
      case ChunkState::kSize: {
        ++line_length_;
        const int digit = HexDigit(c);
        if (digit >= 0) {
          // Fifteen digits stay below 2^60, so the multiplication by 16 cannot overflow. Leading
          // zeros count as digits too.
          if (++size_digits_ > kMaxChunkSizeDigits) {
            broken_ = true;
            break;
          }
          // For "1A" this gives 1, then 1 * 16 + 10 = 26.
          chunk_left_ = chunk_left_ * 16 + static_cast<unsigned>(digit);
        } else if (size_digits_ == 0) {
          broken_ = true;
        } else if (c == ';' || c == ' ' || c == '\t') {
          chunk_state_ = ChunkState::kExtension;
        } else if (c == '\r') {
          chunk_state_ = ChunkState::kSizeLf;
        } else if (c == '\n') {
          // A size of zero marks the last chunk, which has no data: trailer lines come next.
          chunk_state_ = chunk_left_ == 0 ? ChunkState::kTrailer : ChunkState::kData;
          line_length_ = 0;
        } else {
          broken_ = true;
        }
        ++i;
        break;
      }
      case ChunkState::kExtension:
        if (c == '\r') {
          chunk_state_ = ChunkState::kSizeLf;
        } else if (c == '\n') {
          chunk_state_ = chunk_left_ == 0 ? ChunkState::kTrailer : ChunkState::kData;
          line_length_ = 0;
        } else if (++line_length_ > kMaxChunkLineBytes) {
          broken_ = true;
        }
        ++i;
        break;
      case ChunkState::kSizeLf:
        if (c != '\n') {
          broken_ = true;
          break;
        }
        chunk_state_ = chunk_left_ == 0 ? ChunkState::kTrailer : ChunkState::kData;
        line_length_ = 0;
        ++i;
        break;
      case ChunkState::kData: {
        // At least 1, since kData is entered only with a size above zero, so the loop moves on.
        // The minimum is taken before the cast, so a size wider than size_t is not cut.
        const size_t take =
            static_cast<size_t>(std::min<unsigned long long>(chunk_left_, length - i));
        decoded_.append(data + i, take);
        chunk_left_ -= take;
        i += take;
        if (chunk_left_ == 0) chunk_state_ = ChunkState::kDataCr;
        break;
      }
      case ChunkState::kDataCr:
        if (c == '\r') {
          chunk_state_ = ChunkState::kDataLf;
        } else if (c == '\n') {
          chunk_state_ = ChunkState::kSize;
        } else {
          broken_ = true;
          break;
        }
        // chunk_left_ is already 0 here, so with these two resets the next size line starts
        // afresh.
        size_digits_ = 0;
        line_length_ = 0;
        ++i;
        break;
      case ChunkState::kDataLf:
        if (c != '\n') {
          broken_ = true;
          break;
        }
        chunk_state_ = ChunkState::kSize;
        ++i;
        break;
      case ChunkState::kTrailer:
        // Trailer lines are read and dropped; the empty line ends the body.
        if (c == '\n') {
          // A CR is not counted in line_length_, so both CR LF and a lone LF read as the empty
          // line.
          if (line_length_ == 0) {
            chunk_state_ = ChunkState::kDone;
            ended_ = true;
          }
          line_length_ = 0;
        } else if (c != '\r' && ++line_length_ > kMaxChunkLineBytes) {
          broken_ = true;
        }
        ++i;
        break;
      case ChunkState::kDone:
        surplus_ = true;
        return;
    }
  }
}

// Every single blank separates, so two in a row make an empty word. There is at least one word
// even for an empty line, which makes words[0] valid. The members are set only after both checks
// have passed.
bool HttpResponseReader::ParseStatusLine(const std::string& line) {
  std::vector<std::string> words;
  size_t start = 0;
  for (size_t blank; (blank = line.find(' ', start)) != std::string::npos; start = blank + 1) {
    words.push_back(line.substr(start, blank - start));
  }
  words.push_back(line.substr(start));
  size_t marker = words[0].find("HTTP/");
  if (marker == std::string::npos) return false;
  std::string version = words[0].substr(marker + 5);
  size_t dot = version.find('.');
  if (dot == std::string::npos || words.size() < 2) return false;
  major_ = LeadingNumber(version.substr(0, dot));
  minor_ = LeadingNumber(version.substr(dot + 1));
  status_code_text_ = words[1];
  return true;
}

void HttpResponseReader::ReadHead() {
  size_t taken = 0;  // octets of received_ split into lines on this pass
  if (!status_line_parsed_) {
    const char* lf = static_cast<const char*>(
        memchr(received_.data() + scanned_, '\n', received_.size() - scanned_));
    if (lf == nullptr) {
      scanned_ = received_.size();
      return;
    }
    size_t end = static_cast<size_t>(lf - received_.data());
    size_t line_end = end > 0 && received_[end - 1] == '\r' ? end - 1 : end;
    status_line_parsed_ = true;
    if (!ParseStatusLine(received_.substr(0, line_end)) || major_ <= 0) {
      // No readable status line: the whole response is the body.
      major_ = 0;
      minor_ = 9;
      status_code_text_.clear();
      // Nothing is erased and ChooseFraming is not called, so the first line stays in the body and
      // until_close_ stays true.
      head_complete_ = true;
      return;
    }
    taken = end + 1;
    scanned_ = taken;
  }
  for (;;) {
    const char* lf = static_cast<const char*>(
        memchr(received_.data() + scanned_, '\n', received_.size() - scanned_));
    if (lf == nullptr) {
      scanned_ = received_.size();
      break;
    }
    size_t end = static_cast<size_t>(lf - received_.data());
    scanned_ = end + 1;
    // The first test also guards the index: when end equals taken, the octet before belongs to the
    // previous line, or lies before the string if taken is 0.
    if (end == taken || received_[end - 1] != '\r') continue;  // a bare LF stays in the line
    std::string line = received_.substr(taken, end - 1 - taken);
    taken = end + 1;
    if (line.empty()) {
      head_complete_ = true;
      break;
    }
    header_lines_.push_back(std::move(line));
  }
  received_.erase(0, taken);
  // The offset moves with the erased octets; it is never below taken, so it cannot wrap.
  scanned_ -= taken;
  if (head_complete_) {
    Unfold();
    ChooseFraming();
  }
}

// Each line has a first character, since ReadHead stops at the empty line without storing it. A
// folded line keeps its leading blank when joined; a first line that begins with one has nothing
// to join and stands alone.
void HttpResponseReader::Unfold() {
  std::vector<std::string> unfolded;
  for (std::string& line : header_lines_) {
    if (!unfolded.empty() && (line[0] == ' ' || line[0] == '\t')) {
      unfolded.back() += line;
    } else {
      unfolded.push_back(std::move(line));
    }
  }
  header_lines_ = std::move(unfolded);
}

int HttpResponseReader::StatusCode() const {
  std::string_view text = status_code_text_;
  uint64_t code = 0;
  ConsumeDecimalSaturating(&text, std::numeric_limits<int>::max(), &code);
  return static_cast<int>(code);
}

std::string HttpResponseReader::ResponseHeader(const std::string& name) const {
  for (const std::string& line : header_lines_) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The name is compared with its blanks, so "X-Blank : hidden" is not found as "X-Blank".
    if (EqualsIgnoringAsciiCase(line.substr(0, colon), name)) return line.substr(colon + 1);
  }
  return std::string();
}

}  // namespace envoy
