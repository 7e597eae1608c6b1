#include "net/HttpResponseReader.h"

#include <cstring>
#include <limits>
#include <string_view>

#include "platform/AsciiCase.h"
#include "platform/AsciiText.h"

namespace envoy {
namespace {

}  // namespace

void HttpResponseReader::Reset() {
  major_ = 1;
  minor_ = 0;
  status_line_parsed_ = false;
  head_complete_ = false;
  status_code_text_.clear();
  header_lines_.clear();
  std::string().swap(received_);
  scanned_ = 0;
}

void HttpResponseReader::Append(const char* data, size_t length) {
  received_.append(data, length);
  if (!head_complete_) ReadHead();
}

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
  scanned_ -= taken;
  if (head_complete_) Unfold();
}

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
    if (EqualsIgnoringAsciiCase(line.substr(0, colon), name)) return line.substr(colon + 1);
  }
  return std::string();
}

}  // namespace envoy
