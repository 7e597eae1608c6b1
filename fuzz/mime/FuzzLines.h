// Cuts fuzz input into message lines at LF, as the POP3 client would hand them over (a CR
// before the LF is kept, so bare and paired CRs inside lines are exercised too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace envoy {

inline std::vector<std::string> FuzzLines(const uint8_t* data, size_t size) {
  std::vector<std::string> lines;
  const char* p = reinterpret_cast<const char*>(data);
  size_t begin = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || p[i] == '\n') {
      if (i < size || begin < size) lines.emplace_back(p + begin, i - begin);
      begin = i + 1;
    }
  }
  return lines;
}

}  // namespace envoy
