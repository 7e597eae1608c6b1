// SignInRefusal: why a mailbox client reached its server but could not sign in. The POP3 and
// IMAP clients set one of these texts when the server refused the mailbox, the password or the
// token, or when no credential could be sent at all; the session shows it as its state and
// counts it among the connection failures (kSignInFailureReason).
//
// Threads: constants only.
#pragma once

namespace envoy {

inline constexpr char kSignInMailboxRejected[] = "mailbox rejected";
inline constexpr char kSignInPasswordRejected[] = "password rejected";
inline constexpr char kSignInTokenRejected[] = "access token rejected";
inline constexpr char kSignInNoMechanism[] = "no usable sign-in mechanism";
inline constexpr char kSignInNoToken[] = "no access token";
inline constexpr char kSignInNeedsTls[] = "an access token is not sent in the clear";

// The reason label of envoy_connection_failures_total for a sign-in that failed.
inline constexpr char kSignInFailureReason[] = "signin";

}  // namespace envoy
