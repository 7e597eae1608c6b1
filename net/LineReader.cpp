/*
 * Cuts the bytes of successive reads into reply lines. Append extends the pending text, searches
 * on from where the last call stopped, queues the finished lines and erases what they covered.
 * DropPending resets the text and the search position together, because the position is an index
 * into that text.
 */
#include "net/LineReader.h"

#include <cstring>

namespace envoy {

size_t LineReader::Append(const char* data, size_t length) {
  pending_.append(data, length);
  size_t queued = 0;
  size_t start = 0;  // start of the line being cut
  size_t position = scanned_;
  const char* base = pending_.data();
  while (position < pending_.size()) {
    const void* found = memchr(base + position, '\n', pending_.size() - position);
    if (found == nullptr) break;
    size_t lf = static_cast<size_t>(static_cast<const char*>(found) - base);
    position = lf + 1;
    // lf == start comes first: at offset 0 no byte precedes the LF.
    if (lf == start || base[lf - 1] != '\r') continue;  // a bare LF stays in the line
    std::string line(base + start, lf - 1 - start);
    start = lf + 1;
    if (drop_continuation_lines_ && line.size() >= 4 && line[3] == '-') continue;
    lines_.push_back(std::move(line));
    ++queued;
  }
  if (start == pending_.size()) {
    std::string().swap(pending_);  // nothing pending: release the buffer
    scanned_ = 0;
  } else {
    if (start > 0) pending_.erase(0, start);
    scanned_ = pending_.size();
  }
  return queued;
}

void LineReader::DropPending() {
  std::string().swap(pending_);
  scanned_ = 0;
}

}  // namespace envoy
