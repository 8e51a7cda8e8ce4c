#pragma once
// The module of HTTPS: libcurl and the TLS, Kerberos and LDAP libraries it
// brings.
#include "platform/https.h"

namespace platform::https_module {

inline constexpr const char* kFile = "libvelk_https.so";
inline constexpr const char* kEntry = "velk_https_module";

struct Table {
  decltype(&https::get) get;
};

}  // namespace platform::https_module
