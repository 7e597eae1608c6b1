// Wiping a secret held in a string (a password, a token, a client secret) before its memory is
// given back, so that freed memory holds no copy of it.
#pragma once

#include <cstddef>
#include <string>

namespace envoy {

// Overwrites every octet of `*secret` through a volatile pointer (the compiler may not drop the
// stores as dead), then empties it.
inline void WipeSecret(std::string* secret) {
  volatile char* p = secret->data();
  for (size_t i = 0; i < secret->size(); ++i) p[i] = '\0';
  secret->clear();
}

}  // namespace envoy
