// Speed of the transfer encodings and the MIME parser (bytes_per_second is printed as MB/s),
// and the growth of the parser at the large sizes: each growth case runs at n and 10 n and
// reports its fitted complexity (expected: N, linear).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "mime/Base64Codec.h"
#include "mime/GrowthCases.h"
#include "mime/MimeMessage.h"
#include "mime/QuotedPrintable.h"
#include "mime/ReplyComposer.h"

namespace envoy {
namespace {

// Binary: 1,048,576 octets, so the 64 * kMegabyte cases below work on 67,108,864.
constexpr int64_t kMegabyte = 1 << 20;

// Each line mixes plain ASCII with UTF-8 pairs, a lone octet E9, an equals sign and a tab, so the
// codec meets both octets it can copy and octets it must escape. A line has 103 octets, so the 128
// spare ones hold the overshoot without a reallocation. The final cut to exactly `n` may fall
// inside a line.
std::string MailText(size_t n) {
  std::string text;
  text.reserve(n + 128);
  while (text.size() < n) {
    text +=
        "<soap:Envelope><m:GetQuote xmlns:m=\"urn:x\">r\xc3\xa9sum\xc3\xa9 caf\xe9 = 1.0\t"
        "price of the quote request</m:GetQuote>\n";
  }
  text.resize(n);
  return text;
}

// Cuts at CR LF only; a lone LF stays in its line. "a\r\n\r\nb" gives "a", "" and "b". A last line
// without CR LF is kept, and a CR LF at the very end adds no empty line.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text, begin, end - begin);
    begin = end + 2;
  }
  return lines;
}

void BM_Base64DecodeBody(benchmark::State& state) {
  std::string random(static_cast<size_t>(state.range(0)), '\0');
  // The product is formed first, then shifted, and the cast keeps its low eight bits: i = 1 gives
  // 2654435761 >> 13 = 324027, whose low octet is 187. The octets vary, yet are the same on every
  // run.
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<char>(i * 2654435761u >> 13);
  std::string text;
  EncodeBase64Body(random, &text);
  const std::vector<std::string> lines = SplitCrLf(text);
  // Kept across passes and only cleared, so later passes can reuse its memory and the codec is
  // measured more than the allocation.
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(DecodeBase64Body(lines, &out));
  }
  // The rate counts the encoded text, line ends included, not the decoded octets; the encoders
  // count their raw input instead.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_Base64EncodeBody(benchmark::State& state) {
  const std::string input(static_cast<size_t>(state.range(0)), 'x');
  std::string out;
  for (auto _ : state) {
    out.clear();
    EncodeBase64Body(input, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_QuotedPrintableDecode(benchmark::State& state) {
  std::string text;
  EncodeQuotedPrintable(MailText(static_cast<size_t>(state.range(0))), &text);
  const std::vector<std::string> lines = SplitCrLf(text);
  std::string out;
  for (auto _ : state) {
    out.clear();
    benchmark::DoNotOptimize(DecodeQuotedPrintable(lines, &out));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_QuotedPrintableEncode(benchmark::State& state) {
  const std::string input = MailText(static_cast<size_t>(state.range(0)));
  std::string out;
  for (auto _ : state) {
    out.clear();
    EncodeQuotedPrintable(input, &out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// ParseHeaderBlock, the field parsers and DecodeBody on a whole request; the message is copied
// outside the timing, since unfolding changes it.
void ParseLargeMessage(benchmark::State& state, bool base64) {
  const MessageLines message = MakeRequestMessage(static_cast<size_t>(state.range(0)), base64);
  int64_t bytes = 0;
  // The 2 stands for the CR LF that is not stored with the line, so an empty line still counts 2
  // octets.
  for (const std::string& line : message) bytes += static_cast<int64_t>(line.size()) + 2;
  for (auto _ : state) {
    state.PauseTiming();
    MessageLines copy = message;
    state.ResumeTiming();
    // The parser is handed the copy, so `message` stays whole for the next pass.
    benchmark::DoNotOptimize(ParseWholeMessage(std::move(copy)));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
void BM_ParseQuotedPrintableMessage(benchmark::State& s) { ParseLargeMessage(s, false); }
void BM_ParseBase64Message(benchmark::State& s) { ParseLargeMessage(s, true); }

// Growth cases: the input is made outside the timing.
template <typename Input, Input (*Make)(size_t)>
void Growth(benchmark::State& state, void (*work)(Input&)) {
  // `Make` is a template argument and `work` an ordinary one. `work` takes its input by non-const
  // reference and may use it up, so each pass makes a new one while the clock is stopped.
  const auto n = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Input input = Make(n);
    state.ResumeTiming();
    work(input);
  }
  // The fit is made against this n, whose unit is whatever `Make` takes it to be.
  state.SetComplexityN(state.range(0));
}

void ParseMessage(MessageLines& m) { benchmark::DoNotOptimize(ParseWholeMessage(std::move(m))); }
void Strip(std::string& text) { benchmark::DoNotOptimize(StripComments(&text)); }
// Fixes the second argument, since `Growth` needs a maker that takes a size alone.
MessageLines QuotedPrintableRequest(size_t n) { return MakeRequestMessage(n, false); }

void BM_GrowthLongHeaderLine(benchmark::State& s) {
  Growth<MessageLines, MakeLongHeaderLineMessage>(s, ParseMessage);
}
void BM_GrowthHeaderLines(benchmark::State& s) {
  Growth<MessageLines, MakeManyHeaderLinesMessage>(s, ParseMessage);
}
void BM_GrowthFoldedLines(benchmark::State& s) {
  Growth<MessageLines, MakeFoldedLinesMessage>(s, ParseMessage);
}
void BM_GrowthOpenParentheses(benchmark::State& s) {
  Growth<std::string, MakeOpenParentheses>(s, Strip);
}
// Grows in steps of five octets, so the line may pass n by up to four: for n = 20 it goes 8, 13,
// 18, 23. The spaces are spread evenly through the whole line.
std::string LongSubjectLine(size_t n) {
  std::string line = "Subject:";
  while (line.size() < n) line += " word";
  return line;
}
// `out` is new on each call, so its growth and release are part of the time.
void Fold(std::string& line) {
  std::string out;
  benchmark::DoNotOptimize(AppendFoldedHeaderLine(line, &out));
}
void BM_GrowthHeaderFolding(benchmark::State& s) { Growth<std::string, LongSubjectLine>(s, Fold); }

void BM_GrowthBody(benchmark::State& s) {
  Growth<MessageLines, QuotedPrintableRequest>(s, ParseMessage);
}

}  // namespace

BENCHMARK(BM_Base64DecodeBody)->Arg(64 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Base64EncodeBody)->Arg(64 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuotedPrintableDecode)->Arg(64 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuotedPrintableEncode)->Arg(64 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseQuotedPrintableMessage)->Arg(64 * kMegabyte)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseBase64Message)->Arg(64 * kMegabyte)->Unit(benchmark::kMillisecond);

// `Complexity()` without an argument lets the library pick the curve that fits best, so growth
// worse than linear can show up as another one.
BENCHMARK(BM_GrowthLongHeaderLine)
    ->Arg(kMegabyte)
    ->Arg(10 * kMegabyte)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowthHeaderLines)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowthFoldedLines)
    ->Arg(10000)
    ->Arg(100000)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
// The division drops the fraction: 1,048,576 / 10 is 104,857, so the step is very slightly more
// than tenfold.
BENCHMARK(BM_GrowthOpenParentheses)
    ->Arg(kMegabyte / 10)
    ->Arg(kMegabyte)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrowthHeaderFolding)
    ->Arg(kMegabyte)
    ->Arg(10 * kMegabyte)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);
// The multiplication comes first, so the small case is 67,108,864 / 10 = 6,710,886.
BENCHMARK(BM_GrowthBody)
    ->Arg(64 * kMegabyte / 10)
    ->Arg(64 * kMegabyte)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

}  // namespace envoy

// Stands outside the namespace because it defines the program's `main`.
BENCHMARK_MAIN();
