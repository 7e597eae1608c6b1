#include "session/AutomaticResponse.h"

#include <string>
#include <string_view>

namespace envoy {
namespace {

constexpr std::string_view kNotAnsweredAutoSubmitted[] = {"AUTO-REPLIED", "AUTO-NOTIFIED"};
constexpr std::string_view kNotAnsweredPrecedence[] = {"BULK", "JUNK", "LIST"};
constexpr std::string_view kReportType = "MULTIPART/REPORT";
constexpr std::string_view kNullPath = "<>";

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// True when `test` holds for any item of the field `name`: the field's value without comments
// (as it stands when they do not close), split at ',', each item cut at its first ';', trimmed
// and upper-cased.
template <typename Test>
bool AnyItem(const MimeMessage& message, const char* name, Test test) {
  const std::string* value = message.FindHeaderValue(name);
  if (value == nullptr) return false;
  std::string text = *value;
  StripComments(&text);  // leaves the text as it was when a comment or quote stays open
  UpperCaseAscii(&text);
  const std::string_view all = text;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view item = all.substr(start, end - start);
    item = item.substr(0, item.find(';'));
    while (!item.empty() && IsBlank(item.front())) item.remove_prefix(1);
    while (!item.empty() && IsBlank(item.back())) item.remove_suffix(1);
    if (test(item)) return true;
    start = end + 1;
  }
  return false;
}

bool IsNullPath(std::string_view item) {
  size_t matched = 0;
  for (char c : item) {
    if (IsBlank(c)) continue;
    if (matched == kNullPath.size() || c != kNullPath[matched]) return false;
    ++matched;
  }
  return matched == kNullPath.size();
}

}  // namespace

bool IsAutomaticResponse(const MimeMessage& message, const char** reason) {
  const char* found = nullptr;
  if (AnyItem(message, kHeaderAutoSubmitted, [](std::string_view item) {
        for (std::string_view prefix : kNotAnsweredAutoSubmitted) {
          if (item.starts_with(prefix)) return true;
        }
        return false;
      })) {
    found = kAutomaticReasonAutoSubmitted;
  } else if (AnyItem(message, kHeaderContentType,
                     [](std::string_view item) { return item == kReportType; })) {
    found = kAutomaticReasonReport;
  } else if (AnyItem(message, kHeaderReturnPath, IsNullPath)) {
    found = kAutomaticReasonNullSender;
  } else if (AnyItem(message, kHeaderPrecedence, [](std::string_view item) {
               for (std::string_view word : kNotAnsweredPrecedence) {
                 if (item == word) return true;
               }
               return false;
             })) {
    found = kAutomaticReasonPrecedence;
  }
  if (found == nullptr) return false;
  *reason = found;
  return true;
}

}  // namespace envoy
