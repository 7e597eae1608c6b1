/*
 * Loads a filter library, calls its entry point once and turns the outcome into a status with a
 * matching text. The answer arrives through a callback that fills a Result on the caller's stack,
 * so it is judged only after the entry point returns: first the return code, then whether the
 * callback ran.
 */
#include "filterhost/FilterLibrary.h"

#include <dlfcn.h>

#include <utility>

#include "envoy/filter.h"

namespace envoy {
namespace {

struct Result {
  // Separate from units because an answer of zero units still counts as an answer.
  bool answered = false;
  std::u16string units;
};

// The units may lie in the library's own memory; copying them here lets CallFilterLibrary unload
// it before reading the answer.
int CopyResult(void* context, const uint16_t* units, size_t count) {
  auto* result = static_cast<Result*>(context);
  result->answered = true;
  result->units.assign(reinterpret_cast<const char16_t*>(units), count);
  return 0;
}

void SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

}  // namespace

std::string FilterHostStatusText(int status) {
  switch (status) {
    case kFilterHostAnswered:
      return "filter answered";
    case kFilterHostFilterFailed:
      return "filter returned nonzero";
    case kFilterHostNoAnswer:
      return "filter answered no text";
    case kFilterHostBrokenAnswer:
      return "filter answered a broken surrogate pair";
    case kFilterHostCannotLoad:
      return "cannot load library";
    case kFilterHostNoEntryPoint:
      return "library has no entry point " ENVOY_FILTER_ENTRY_POINT;
    case kFilterHostBadInput:
      return "filter host was given text that is not UTF-8";
    case kFilterHostUsage:
      return "filter host was started wrongly";
    case kFilterHostWriteFailed:
      return "filter host could not write the answer";
    default:
      return "filter host exited with status " + std::to_string(status);
  }
}

FilterHostStatus CallFilterLibrary(const std::string& path, const std::u16string& units, bool input,
                                   std::u16string* answer, std::string* why) {
  // RTLD_NOW makes an unresolved function fail here, as kFilterHostCannotLoad, rather than in the
  // middle of the call.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    SetWhy(why, std::string("cannot load library: ") + (error ? error : path.c_str()));
    return kFilterHostCannotLoad;
  }
  auto entry = reinterpret_cast<EnvoyOnProcessMsgFunction>(dlsym(handle, ENVOY_FILTER_ENTRY_POINT));
  if (!entry) {
    dlclose(handle);
    SetWhy(why, "library has no entry point " ENVOY_FILTER_ENTRY_POINT ": " + path);
    return kFilterHostNoEntryPoint;
  }
  Result result;
  const int rc = entry(reinterpret_cast<const uint16_t*>(units.c_str()), units.size(),
                       input ? 1 : 0, &CopyResult, &result);
  dlclose(handle);
  // A nonzero return outranks an answer: a filter that calls back and then returns 3 yields
  // "filter returned 3", and *answer stays untouched.
  if (rc != 0) {
    SetWhy(why, "filter returned " + std::to_string(rc));
    return kFilterHostFilterFailed;
  }
  if (!result.answered) {
    SetWhy(why, "filter answered no text");
    return kFilterHostNoAnswer;
  }
  *answer = std::move(result.units);
  return kFilterHostAnswered;
}

}  // namespace envoy
