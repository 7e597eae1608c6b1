/*
 * Checks the line cutting, queue counts, continuation dropping and cost of LineReader. Each table
 * case feeds its reads to one reader and the same bytes singly to another, then compares the
 * drained lines and the text still pending, so the result may not depend on where the reads are
 * split.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/LineReader.h"

namespace envoy {
namespace {

struct Case {
  const char* why;
  std::vector<std::string> reads;
  std::vector<std::string> lines;
  std::string pending;
};

// Copies each line before PopFront destroys it, since Front returns a reference into the queue.
// The pending text is left alone.
std::vector<std::string> Drain(LineReader& reader) {
  std::vector<std::string> lines;
  while (reader.HasLine()) {
    lines.push_back(reader.Front());
    reader.PopFront();
  }
  return lines;
}

TEST(LineReaderTest, CutsLinesAtCrLfOnly) {
  const std::vector<Case> cases = {
      {"one line with its CR LF", {"+OK ready\r\n"}, {"+OK ready"}, ""},
      {"line split over two reads", {"+OK re", "ady\r\n"}, {"+OK ready"}, ""},
      {"two lines and the start of a third", {"a\r\nb\r\nc"}, {"a", "b"}, "c"},
      {"a CR at the end waits for its LF", {"a\r"}, {}, "a\r"},
      {"CR and LF in separate reads", {"a\r", "\nb"}, {"a"}, "b"},
      {"LFs without CR queue nothing", {"a\nb\n"}, {}, "a\nb\n"},
      {"a bare LF stays inside the line", {"a\nb\r\n"}, {"a\nb"}, ""},
      {"a bare CR stays inside the line", {"a\rb\r\n"}, {"a\rb"}, ""},
      {"empty lines", {"\r\n\r\n"}, {"", ""}, ""},
      {"NUL bytes are kept", {std::string("a\0b\r\n", 5)}, {std::string("a\0b", 3)}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    LineReader reader;
    for (const std::string& read : c.reads) reader.Append(read.data(), read.size());
    EXPECT_EQ(Drain(reader), c.lines);
    EXPECT_EQ(reader.Pending(), c.pending);

    // The same bytes one at a time give the same lines.
    std::string all;
    for (const std::string& read : c.reads) all += read;
    LineReader bytewise;
    for (char ch : all) bytewise.Append(&ch, 1);
    EXPECT_EQ(Drain(bytewise), c.lines);
    EXPECT_EQ(bytewise.Pending(), c.pending);
  }
}

TEST(LineReaderTest, AppendCountsQueuedLinesAndKeepsOrder) {
  LineReader reader;
  EXPECT_EQ(reader.Append("x", 1), 0u);
  // The pending x joins the 1, so this read completes x1 and x2 and leaves its last x for the next
  // one.
  EXPECT_EQ(reader.Append("1\r\nx2\r\nx", 8), 2u);
  EXPECT_EQ(reader.Append("3\r\n", 3), 1u);
  EXPECT_EQ(Drain(reader), (std::vector<std::string>{"x1", "x2", "x3"}));
  reader.Append("half", 4);
  // Without this drop the next line would come out as halfnew.
  reader.DropPending();
  reader.Append("new\r\n", 5);
  EXPECT_EQ(Drain(reader), (std::vector<std::string>{"new"}));
}

TEST(LineReaderTest, DropsContinuationLinesWhenAsked) {
  LineReader reader(/*drop_continuation_lines=*/true);
  // 22 and - are too short to have a fourth character, so they are queued; the two 220- lines are
  // neither queued nor counted.
  const std::string greeting = "220-first\r\n220-second\r\n22\r\n-\r\n220 final\r\n";
  size_t queued = 0;
  for (char ch : greeting) queued += reader.Append(&ch, 1);
  EXPECT_EQ(queued, 3u);
  EXPECT_EQ(Drain(reader), (std::vector<std::string>{"22", "-", "220 final"}));
}

TEST(LineReaderTest, LongLineInSmallReadsIsLinear) {
  // 32 MB in 4096-byte reads: a reader that rescans its pending text takes minutes here.
  LineReader reader;
  std::string chunk(4096, 'x');
  // There is no LF in these 8192 * 4096 = 33554432 bytes, so the pending text only grows until the
  // CR LF arrives.
  for (int i = 0; i < 8192; ++i) reader.Append(chunk.data(), chunk.size());
  reader.Append("\r\n", 2);
  ASSERT_TRUE(reader.HasLine());
  EXPECT_EQ(reader.Front().size(), 8192u * 4096u);
}

}  // namespace
}  // namespace envoy
