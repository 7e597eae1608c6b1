// Costs grow linearly: ten times the input must cost about ten times the time. A quadratic
// step would cost a hundred times; the bound of 30 leaves room for a busy machine and for the
// sanitizers. The benchmark (bench/mime) runs the same cases at the large sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "mime/Base64Codec.h"
#include "mime/GrowthCases.h"
#include "mime/MimeMessage.h"
#include "mime/QuotedPrintable.h"
#include "mime/ReplyComposer.h"

namespace envoy {
namespace {

constexpr double kBound = 30.0;

// The best of several runs of `work` on an input of size n, in seconds; the input is made
// outside the timing.
template <typename Input>
double BestTime(const std::function<Input(size_t)>& make, const std::function<void(Input&)>& work,
                size_t n) {
  // Larger than any real run time, so the first run replaces it.
  double best = 1e30;
  for (int run = 0; run < 5; ++run) {
    // A fresh input for every run, because the work may change or use up the one it gets.
    Input input = make(n);
    const auto start = std::chrono::steady_clock::now();
    work(input);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Other load on the machine can only add time, so the smallest value is nearest to the true
    // cost.
    best = std::min(best, took.count());
  }
  return best;
}

template <typename Input>
void ExpectLinear(const char* what, size_t n, const std::function<Input(size_t)>& make,
                  const std::function<void(Input&)>& work) {
  SCOPED_TRACE(what);
  const double small = BestTime(make, work, n);
  const double large = BestTime(make, work, 10 * n);
  // The floor of 10 microseconds keeps timer noise out of the ratio: if the small input took 2
  // microseconds, the large one may take 300, not 60.
  EXPECT_LT(large, kBound * std::max(small, 1e-5))
      << what << ": " << small * 1e3 << " ms at n = " << n << ", " << large * 1e3 << " ms at 10 n";
}

// Collects a result from every timed piece of work, so that the calls have a use for what they
// compute.
size_t sink = 0;

TEST(LinearGrowthTest, HeaderBlockAndFieldParsers) {
  std::function<void(MessageLines&)> parse = [](MessageLines& m) {
    // ParseWholeMessage takes its message by value; moving keeps a copy of all lines out of the
    // measured time.
    sink += ParseWholeMessage(std::move(m));
  };
  // The input type is spelled out because it can't be deduced from a function or lambda passed for
  // a std::function.
  ExpectLinear<MessageLines>("long header line", 100000, MakeLongHeaderLineMessage, parse);
  ExpectLinear<MessageLines>("many header lines", 5000, MakeManyHeaderLinesMessage, parse);
  ExpectLinear<MessageLines>("many folded lines", 5000, MakeFoldedLinesMessage, parse);
  // Nothing closes the comments, so StripComments reads to the end and returns false, adding 0 to
  // sink.
  ExpectLinear<std::string>("open parentheses", 100000, MakeOpenParentheses,
                            [](std::string& text) { sink += StripComments(&text); });
  // Here the depth climbs to n and returns to 0, so the input has 2 n octets and the call
  // succeeds.
  ExpectLinear<std::string>(
      "closed parentheses", 50000,
      [](size_t n) { return std::string(n, '(') + std::string(n, ')'); },
      [](std::string& text) { sink += StripComments(&text); });
  // The address stands before the comment, yet the whole comment is read, since ExtractAddress
  // strips comments before it looks for an address.
  ExpectLinear<std::string>(
      "address in deep comment", 100000,
      [](size_t n) { return "a@b " + std::string(n, '(') + std::string(n, ')'); },
      [](std::string& text) {
        std::string out;
        sink += ExtractAddress(text, &out);
      });
}

TEST(LinearGrowthTest, HeaderFolding) {
  const std::function<void(std::string&)> fold = [](std::string& line) {
    std::string out;
    sink += AppendFoldedHeaderLine(line, &out) + out.size();
  };
  ExpectLinear<std::string>(
      "words to fold", 100000,
      [](size_t n) {
        std::string line = "Subject:";
        while (line.size() < n) line += " word";
        return line;
      },
      fold);
  ExpectLinear<std::string>(
      "no blank to fold at", 100000, [](size_t n) { return "Subject: " + std::string(n, 'x'); },
      fold);
  ExpectLinear<std::string>(
      "a blank near every limit", 100000,
      [](size_t n) {
        // Each step adds 1102 octets: a blank, one 'y' and 1100 blanks. At n = 100000 that makes
        // 91 steps.
        std::string line = "Subject: x";
        while (line.size() < n) line += " " + std::string(1, 'y') + std::string(1100, ' ');
        return line;
      },
      fold);
}

TEST(LinearGrowthTest, Bodies) {
  std::function<void(MessageLines&)> parse = [](MessageLines& m) {
    sink += ParseWholeMessage(std::move(m));
  };
  // Unlike the header cases, whose messages have no Content-Type and leave DecodeBody at its first
  // check, these two reach the body decoders.
  ExpectLinear<MessageLines>(
      "quoted-printable request", 200000, [](size_t n) { return MakeRequestMessage(n, false); },
      parse);
  ExpectLinear<MessageLines>(
      "base64 request", 200000, [](size_t n) { return MakeRequestMessage(n, true); }, parse);
  // An octet above 0x7F can't stand for itself in quoted-printable; each becomes "=E9", three
  // characters for one.
  ExpectLinear<std::string>(
      "quoted-printable encoding", 200000, [](size_t n) { return std::string(n, '\xe9'); },
      [](std::string& in) {
        std::string out;
        EncodeQuotedPrintable(in, &out);
        sink += out.size();
      });
  ExpectLinear<std::string>(
      "base64 encoding", 200000, [](size_t n) { return std::string(n, 'x'); },
      [](std::string& in) {
        std::string out;
        EncodeBase64Body(in, &out);
        sink += out.size();
      });
}

}  // namespace
}  // namespace envoy
