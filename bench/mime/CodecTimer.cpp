// mime_codec_timer OPERATION FILE [REPEATS]
//
// Reads FILE, prepares the input of OPERATION outside the timing (decoders get the file cut
// into lines at LF, with a CR before it removed, as the POP3 client would hand them over), then
// runs the operation REPEATS times (default 3) and prints the best time in seconds and the
// speed in MB/s of the file's size. OPERATION: base64-decode, base64-encode, qp-decode,
// qp-encode.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mime/Base64Codec.h"
#include "mime/QuotedPrintable.h"

namespace {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    size_t stop = end;
    if (stop > begin && text[stop - 1] == '\r') --stop;
    lines.emplace_back(text, begin, stop - begin);
    begin = end + 1;
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s base64-decode|base64-encode|qp-decode|qp-encode FILE [N]\n",
                 argv[0]);
    return 2;
  }
  const std::string op = argv[1];
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[2]);
    return 2;
  }
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  const bool decode = op.ends_with("decode");
  const std::vector<std::string> lines = decode ? SplitLines(data) : std::vector<std::string>();

  double best = 1e30;
  size_t out_size = 0;
  // The output string is kept from one run to the next, as a session keeps its working
  // strings, so the best run measures the codec rather than the kernel's first touch of fresh
  // pages; set ENVOY_FRESH_OUTPUT=1 to allocate anew for every run.
  const bool fresh = std::getenv("ENVOY_FRESH_OUTPUT") != nullptr;
  std::string out;
  for (int r = 0; r < repeats; ++r) {
    if (fresh) std::string().swap(out);
    out.clear();
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    if (op == "base64-decode") {
      ok = envoy::DecodeBase64Body(lines, &out);
    } else if (op == "base64-encode") {
      envoy::EncodeBase64Body(data, &out);
    } else if (op == "qp-decode") {
      ok = envoy::DecodeQuotedPrintable(lines, &out);
    } else if (op == "qp-encode") {
      envoy::EncodeQuotedPrintable(data, &out);
    } else {
      std::fprintf(stderr, "%s: unknown operation %s\n", argv[0], op.c_str());
      return 2;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!ok) {
      std::fprintf(stderr, "%s: %s failed\n", argv[0], op.c_str());
      return 1;
    }
    if (took.count() < best) best = took.count();
    out_size = out.size();
  }
  std::printf("%s %.4f s %.0f MB/s (in %zu, out %zu)\n", op.c_str(), best,
              static_cast<double>(data.size()) / 1e6 / best, data.size(), out_size);
  return 0;
}
