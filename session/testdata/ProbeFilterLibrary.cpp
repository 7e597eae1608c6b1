// A shared-library filter for tests. What it does depends on how the message starts:
//   "fail"    returns 3;
//   "silent"  returns 0 without an answer;
//   "lone"    answers a high surrogate without its partner;
//   "units"   answers the units it received, as hexadecimal numbers separated by blanks;
//   "flag"    answers "input" or "output";
//   "twice"   answers "first", then "second";
//   "chatty"  prints to standard output, then answers the message unchanged;
//   "crash"   writes through a null pointer (SIGSEGV);
//   "hang"    never returns;
//   otherwise it answers the message unchanged.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "envoy/filter.h"

namespace {

bool StartsWith(const uint16_t* message, size_t count, const char* prefix) {
  size_t i = 0;
  for (; prefix[i]; ++i) {
    if (i >= count || message[i] != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}

int Answer(EnvoyFilterSetResult set_result, void* context, const std::string& ascii) {
  std::u16string units(ascii.begin(), ascii.end());
  return set_result(context, reinterpret_cast<const uint16_t*>(units.data()), units.size());
}

// A store to an unmapped page, past the sanitizers' checks: a plain SIGSEGV in every build.
__attribute__((noinline, no_sanitize("address", "undefined"))) void Crash() {
  volatile uintptr_t where = 8;
  *reinterpret_cast<volatile int*>(where) = 1;
}

}  // namespace

extern "C" int EnvoyOnProcessMsg(const uint16_t* message, size_t count, int is_input_msg,
                                 EnvoyFilterSetResult set_result, void* context) {
  if (message[count] != 0) return 9;
  if (StartsWith(message, count, "fail")) return 3;
  if (StartsWith(message, count, "silent")) return 0;
  if (StartsWith(message, count, "lone")) {
    const uint16_t lone[] = {'a', 0xD83D, 'b'};
    return set_result(context, lone, 3);
  }
  if (StartsWith(message, count, "units")) {
    std::string hex;
    char buffer[8];
    for (size_t i = 0; i < count; ++i) {
      std::snprintf(buffer, sizeof buffer, "%s%04x", i ? " " : "", message[i]);
      hex += buffer;
    }
    return Answer(set_result, context, hex);
  }
  if (StartsWith(message, count, "flag")) {
    return Answer(set_result, context, is_input_msg ? "input" : "output");
  }
  if (StartsWith(message, count, "chatty")) {
    std::printf("noise from the library\n");
    std::fflush(stdout);
    return set_result(context, message, count);
  }
  if (StartsWith(message, count, "crash")) {
    Crash();
  }
  if (StartsWith(message, count, "hang")) {
    for (;;) pause();
  }
  if (StartsWith(message, count, "twice")) {
    Answer(set_result, context, "first");
    return Answer(set_result, context, "second");
  }
  return set_result(context, message, count);
}
