// envoy-namespace-rewrite: a shared-library message filter that moves messages from one XML
// namespace to another, so that clients and a SOAP service that speak different versions of a
// message dialect can talk through the gateway.
//
// Rules come from $ENVOY_ROOT/etc/envoy/namespace-rewrite.conf, read on every call. Each line
// is "input FROM TO" or "output FROM TO"; blank lines and lines starting with '#' are ignored.
// For the direction of the call, every quoted attribute value that equals FROM exactly
// ("FROM" or 'FROM', as namespace declarations are written) becomes TO. Rules apply in file
// order, each to the result of the one before. URIs are ASCII and contain no blanks or quotes.
//
// The call fails (and the gateway answers with its filter error) when the file cannot be read
// or holds a line that is not a rule, so that a broken setup never passes messages unchanged.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "envoy/filter.h"

namespace {

struct Rule {
  std::u16string from;
  std::u16string to;
};

bool IsUriText(const std::string& text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'') return false;
  }
  return !text.empty();
}

std::u16string Widen(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

bool ReadRules(bool input, std::vector<Rule>* rules) {
  const char* root = std::getenv("ENVOY_ROOT");
  std::string path = root ? root : "";
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/etc/envoy/namespace-rewrite.conf";
  std::ifstream file(path);
  if (!file) return false;
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::vector<std::string> words;
    size_t at = first;
    while (at != std::string::npos && at < line.size()) {
      const size_t end = line.find_first_of(" \t", at);
      words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
      at = end == std::string::npos ? end : line.find_first_not_of(" \t", end);
    }
    if (words.size() != 3 || (words[0] != "input" && words[0] != "output") ||
        !IsUriText(words[1]) || !IsUriText(words[2])) {
      return false;
    }
    if ((words[0] == "input") == input) rules->push_back({Widen(words[1]), Widen(words[2])});
  }
  return !file.bad();
}

// One pass over the text: every quoted value equal to rule.from is replaced.
std::u16string Apply(const std::u16string& text, const Rule& rule) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char16_t c = text[i];
    if ((c == u'"' || c == u'\'') && text.compare(i + 1, rule.from.size(), rule.from) == 0 &&
        i + 1 + rule.from.size() < text.size() && text[i + 1 + rule.from.size()] == c) {
      out += c;
      out += rule.to;
      out += c;
      i += rule.from.size() + 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace

extern "C" int EnvoyOnProcessMsg(const uint16_t* message, size_t count, int is_input_msg,
                                 EnvoyFilterSetResult set_result, void* context) {
  std::vector<Rule> rules;
  if (!ReadRules(is_input_msg != 0, &rules)) return 1;
  std::u16string text(reinterpret_cast<const char16_t*>(message), count);
  for (const Rule& rule : rules) text = Apply(text, rule);
  return set_result(context, reinterpret_cast<const uint16_t*>(text.data()), text.size());
}
