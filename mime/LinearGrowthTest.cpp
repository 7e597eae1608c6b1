// Costs grow linearly: ten times the input must cost about ten times the time. A quadratic
// step would cost a hundred times; the bound of 30 leaves room for the sanitizers and for what
// the processor's caches still add at the larger size. The benchmark (bench/mime) prints the
// same cases' figures at larger sizes.
//
// What decides such a ratio, besides the code, and how each is kept out:
// - The machine's other work: the time measured is this thread's processor time, which does
//   not run on while the thread waits for a processor.
// - Fresh memory: glibc maps each block past 128 KiB afresh and unmaps it when freed, so every
//   run at a large size would pay for the first touch of each page and a small one never
//   would (hundreds of page faults a run against none). The heap is told to keep such blocks
//   and the first runs of each size are not counted.
// - The per-core cache: the smaller size of each case is already past it (about 1 MB of work).
//   The larger sizes stay under the heap's block limit (the quoted-printable encoding of
//   octets that all need escaping grows its output to five times the input).
// - Noise: only ever adds time, so a ratio over the bound is measured again (a few rounds) and
//   the lowest counts; a real quadratic step stays over it in every round.
#include <gtest/gtest.h>
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>

#include "mime/Base64Codec.h"
#include "mime/GrowthCases.h"
#include "mime/MimeMessage.h"
#include "mime/QuotedPrintable.h"
#include "mime/ReplyComposer.h"

namespace envoy {
namespace {

constexpr double kBound = 30.0;
constexpr int kWarmUpRuns = 2;
constexpr int kTimedRuns = 5;
constexpr int kRounds = 3;
// glibc's largest allowed threshold on a 64-bit machine; blocks up to it stay in the heap.
constexpr int kHeapBlockLimit = 32 << 20;

// Keeps freed blocks up to kHeapBlockLimit in the process heap (under the sanitizers, whose
// allocators ignore this, both sizes take fresh memory alike).
void KeepLargeBlocksInTheHeap() {
  static const bool done = [] {
    mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
    mallopt(M_TRIM_THRESHOLD, 4 * kHeapBlockLimit);
    return true;
  }();
  (void)done;
}

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The best of kTimedRuns runs of `work` on an input of size n, in seconds of this thread's
// processor time, after kWarmUpRuns runs that are not counted; each input is made outside the
// timing.
template <typename Input>
double BestTime(const std::function<Input(size_t)>& make, const std::function<void(Input&)>& work,
                size_t n) {
  double best = 1e30;
  for (int run = 0; run < kWarmUpRuns + kTimedRuns; ++run) {
    Input input = make(n);
    const double start = ThreadSeconds();
    work(input);
    const double took = ThreadSeconds() - start;
    if (run >= kWarmUpRuns) best = std::min(best, took);
  }
  return best;
}

template <typename Input>
void ExpectLinear(const char* what, size_t n, const std::function<Input(size_t)>& make,
                  const std::function<void(Input&)>& work) {
  SCOPED_TRACE(what);
  KeepLargeBlocksInTheHeap();
  std::ostringstream rounds;
  double lowest = 1e30;
  for (int round = 0; round < kRounds && lowest >= kBound; ++round) {
    const double small = BestTime(make, work, n);
    const double large = BestTime(make, work, 10 * n);
    const double ratio = large / std::max(small, 1e-6);
    lowest = std::min(lowest, ratio);
    rounds << (round == 0 ? "" : "; ") << small * 1e3 << " ms at n = " << n << ", "
           << large * 1e3 << " ms at 10 n (" << ratio << " times)";
  }
  EXPECT_LT(lowest, kBound) << what << ": expected ten times the input to cost under " << kBound
                            << " times the processor time, measured " << rounds.str();
}

// Collects a result from every timed piece of work, so that the calls have a use for what they
// compute.
size_t sink = 0;

TEST(LinearGrowthTest, HeaderBlockAndFieldParsers) {
  std::function<void(MessageLines&)> parse = [](MessageLines& m) {
    sink += ParseWholeMessage(std::move(m));
  };
  ExpectLinear<MessageLines>("long header line", 1000000, MakeLongHeaderLineMessage, parse);
  ExpectLinear<MessageLines>("many header lines", 20000, MakeManyHeaderLinesMessage, parse);
  ExpectLinear<MessageLines>("many folded lines", 40000, MakeFoldedLinesMessage, parse);
  ExpectLinear<std::string>("open parentheses", 1000000, MakeOpenParentheses,
                            [](std::string& text) { sink += StripComments(&text); });
  ExpectLinear<std::string>(
      "closed parentheses", 500000,
      [](size_t n) { return std::string(n, '(') + std::string(n, ')'); },
      [](std::string& text) { sink += StripComments(&text); });
  ExpectLinear<std::string>(
      "address in deep comment", 500000,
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
      "words to fold", 1000000,
      [](size_t n) {
        std::string line = "Subject:";
        while (line.size() < n) line += " word";
        return line;
      },
      fold);
  ExpectLinear<std::string>(
      "no blank to fold at", 1000000, [](size_t n) { return "Subject: " + std::string(n, 'x'); },
      fold);
  ExpectLinear<std::string>(
      "a blank near every limit", 1000000,
      [](size_t n) {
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
  ExpectLinear<MessageLines>(
      "quoted-printable request", 1000000, [](size_t n) { return MakeRequestMessage(n, false); },
      parse);
  ExpectLinear<MessageLines>(
      "base64 request", 1000000, [](size_t n) { return MakeRequestMessage(n, true); }, parse);
  ExpectLinear<std::string>(
      "quoted-printable encoding", 300000, [](size_t n) { return std::string(n, '\xe9'); },
      [](std::string& in) {
        std::string out;
        EncodeQuotedPrintable(in, &out);
        sink += out.size();
      });
  ExpectLinear<std::string>(
      "base64 encoding", 1000000, [](size_t n) { return std::string(n, 'x'); },
      [](std::string& in) {
        std::string out;
        EncodeBase64Body(in, &out);
        sink += out.size();
      });
}

}  // namespace
}  // namespace envoy
