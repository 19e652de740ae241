// Details of the TLS context that tests look at.
#pragma once

#include <string>
#include <vector>

namespace tls::context {

// What the library's version number decides about a new context: whether
// the TLS 1.3 suites are set (1.1.1 and later), and whether automatic
// elliptic-curve selection must be switched on (before 1.1.0, where it is
// not the default, and LibreSSL, which reports 0x20000000).
struct VersionSettings {
  bool tls13Suites;
  bool automaticCurves;
};
VersionSettings settingsForVersion(unsigned long version);

// The fixed list of places searched for trusted certificates.
const std::vector<std::string>& systemTrustEntries();

}  // namespace tls::context
