// Machine-scope protection of secrets (the mailbox password).
//
// A secret is sealed with authenticated encryption (AES-256-GCM) under a 256-bit machine key
// kept in machine.key beside the settings store (mode 0600), which is created on first use
// without a race. The protected form is base64 text, so it never contains ';'.
//
// Threads: all functions may be called from any thread.
#pragma once

#include <string>
#include <string_view>

namespace envoy {

// The machine key's file: machine.key in the settings store's directory.
std::string MachineKeyPath();

// Seals `secret`, creating the machine key when there is none. false, with *err saying why,
// when no key exists and none can be created, or sealing fails; *protected_text is then
// unchanged. A caller that cannot protect must not store the secret in the clear.
bool ProtectSecret(std::string_view secret, std::string* protected_text, std::string* err);

// Opens a protected form. false (and *secret unchanged) when `text` is not base64, has the
// wrong length, fails authentication, or no machine key exists: the caller then treats the
// text as the secret itself. Never creates a key.
bool UnprotectSecret(std::string_view text, std::string* secret);

}  // namespace envoy
