// NetErrors: the error numbers that the network clients record in LastError.
//
// The socket layer keeps the numbering of the event model it was designed around, so that a
// value seen in a trace means the same on every platform. Errors reported by the operating
// system (connect refused, reset, ...) are recorded as its own errno values; the constants below
// are the ones the clients set themselves.
#pragma once

#include <cstdint>

namespace envoy {

// No network event arrived within one wait period.
inline constexpr int32_t kErrorWaitTimeout = 258;
// A send or receive would have blocked.
inline constexpr int32_t kErrorWouldBlock = 10035;
// A host name did not resolve to an IPv4 address (or the port cannot exist).
inline constexpr int32_t kErrorAddressNotAvailable = 10049;
// The network is down.
inline constexpr int32_t kErrorNetworkDown = 10050;
// A conversation is already running on this object.
inline constexpr int32_t kErrorIsConnected = 10056;
// The socket layer did not start.
inline constexpr int32_t kErrorVersionNotSupported = 10092;
inline constexpr int32_t kErrorNotInitialised = 10093;
// The TLS handshake failed, or a TLS record could not be read or written.
inline constexpr int32_t kErrorTlsHandshake = 10900;  // outside the socket numbers
// The session's stop signal was raised: the conversation was abandoned.
inline constexpr int32_t kErrorStopped = 10901;

}  // namespace envoy
