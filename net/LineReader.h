// LineReader: assembles CR LF-terminated reply lines from the bytes of successive reads.
//
// Append adds the bytes of one read to the pending text and moves every complete line into a
// FIFO queue, without its CR LF. Only the pair CR LF ends a line: a bare LF or a bare CR stays
// inside the line's text, and a CR at the very end of the pending text waits for the next read.
// Each Append looks only at the bytes it adds (and the one byte before them), so a long line
// that arrives in many reads costs time linear in its length.
//
// With drop_continuation_lines (the SMTP client), a line whose fourth character is '-' (a
// continuation line of a multi-line reply) is dropped, so only final reply lines are queued.
//
// Threads: none of its own; the owning client guards it with its lock.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace envoy {

class LineReader {
 public:
  explicit LineReader(bool drop_continuation_lines = false)
      : drop_continuation_lines_(drop_continuation_lines) {}

  // Adds `length` bytes; returns how many lines it queued.
  size_t Append(const char* data, size_t length);

  bool HasLine() const { return !lines_.empty(); }
  size_t LineCount() const { return lines_.size(); }
  // The oldest queued line; only valid when HasLine().
  const std::string& Front() const { return lines_.front(); }
  std::string& Front() { return lines_.front(); }
  void PopFront() { lines_.pop_front(); }
  // Empties the line queue.
  void ClearLines() { lines_.clear(); }
  // Drops the pending text (an unfinished line).
  void DropPending();

  const std::string& Pending() const { return pending_; }

 private:
  bool drop_continuation_lines_;
  std::string pending_;
  // Where the next search for LF starts: everything before it holds no line end.
  size_t scanned_ = 0;
  std::deque<std::string> lines_;
};

}  // namespace envoy
