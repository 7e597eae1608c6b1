// FilterRegistration: the values of a message filter's key, HKEY_CLASSES_ROOT\<ProgID>, as the
// filter host reads them (session/MessageFilter.h) and the configuration check looks at them.
//
// Constants only.
#pragma once

namespace envoy {

inline constexpr char kFilterInprocServerValue[] = "InprocServer";  // a shared library's path
inline constexpr char kFilterLocalServerValue[] = "LocalServer";    // a program's path
inline constexpr char kFilterTimeLimitValue[] = "TimeLimit";        // seconds

}  // namespace envoy
