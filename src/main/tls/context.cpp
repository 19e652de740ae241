/*
 * Builds the TLS context that connections are made from. makeContext gets the protocol method,
 * creates the library's context and passes it to configure, which sets ciphers, version-dependent
 * options and peer verification before trusting the first entry that loads. When a step raises,
 * makeContext frees the half-made context and passes the failure on. defaultContext does this over
 * the system list and keeps the result for the process.
 */
#include "main/tls/context.hpp"

#include <glob.h>
#include <sys/stat.h>

#include <string_view>

#include "main/failure.hpp"
#include "main/tls/binding.hpp"
#include "main/tls/tls.hpp"

namespace tls {

namespace context {

// 0x1010107F gives the suites and no curve switch, 0x100020FF the reverse, and 0x10100000 neither.
// LibreSSL's fixed number is greater than both bounds, so each test has to name it.
VersionSettings settingsForVersion(unsigned long version) {
  constexpr unsigned long kLibreSsl = 0x20000000;
  return VersionSettings{
      version >= 0x10101000 && version != kLibreSsl,
      version <= 0x100FFFFF || version == kLibreSsl,
  };
}

// The order matters, since the search stops at the first entry that loads: the directory
// /etc/pki/tls/certs is reached only when the bundle file inside it did not load.
const std::vector<std::string>& systemTrustEntries() {
  static const std::vector<std::string> entries = {
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/ssl/ca-bundle.pem",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/usr/share/ssl/certs/ca-bundle.crt",
      "/etc/pki/tls/certs",
      "/data/data/com.termux/files/usr/etc/tls/cert.pem",
      "/system/etc/security/cacerts",
  };
  return entries;
}

}  // namespace context

namespace {

using namespace binding;

constexpr const char* kCipherList =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

constexpr int kCtrlSetEcdhAuto = 94;
constexpr int kCtrlMode = 33;
constexpr long kModeAutoRetry = 4;
constexpr int kVerifyPeer = 1;

constexpr const char* kNoContext = "Failed to create TLS context";
constexpr const char* kNoCertificates = "No SSL/TLS CA certificates found.";

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

bool isRegularFile(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool isDirectory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The directory's name as a pattern that matches only itself.
std::string literalPattern(std::string_view dir) {
  // Without the escapes glob would read a directory called a[1] as a pattern for a1; it becomes
  // a\[1]. A lone closing bracket needs none.
  std::string pattern;
  for (char c : dir) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// The names matching a pattern, in name order.
std::vector<std::string> expand(const std::string& pattern) {
  std::vector<std::string> names;
  glob_t found{};
  // No match is a nonzero result and leaves the list empty; found starts zeroed, so it can be
  // freed on either path.
  if (glob(pattern.c_str(), 0, nullptr, &found) == 0) {
    for (std::size_t i = 0; i < found.gl_pathc; ++i) names.emplace_back(found.gl_pathv[i]);
  }
  globfree(&found);
  return names;
}

bool loadFile(SSL_CTX* ctx, const std::string& file) {
  return api.SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) == 1;
}

// A directory of hashed certificates (any "*.0" file in it) is handed to the
// library as a whole; otherwise its files are tried one by one.
bool loadDirectory(SSL_CTX* ctx, const std::string& dir) {
  std::string prefix = literalPattern(dir) + "/";
  for (const std::string& name : expand(prefix + "*.0")) {
    if (!isRegularFile(name.c_str())) continue;
    if (api.SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str()) == 1) return true;
    // One regular file is enough to try the directory: the call takes dir and not the name, so a
    // second try would only repeat it. After a failure the files are tried singly.
    break;
  }
  for (const std::string& name : expand(prefix + "*")) {
    if (isRegularFile(name.c_str()) && loadFile(ctx, name)) return true;
  }
  return false;
}

bool loadEntry(SSL_CTX* ctx, const std::string& entry) {
  if (endsWith(entry, ".pem") || endsWith(entry, ".crt"))
    return isRegularFile(entry.c_str()) && loadFile(ctx, entry);
  return isDirectory(entry.c_str()) && loadDirectory(ctx, entry);
}

void loadTrustedCertificates(SSL_CTX* ctx, const std::vector<std::string>& entries) {
  ROUTINE("loadTrustedCertificates");
  for (const std::string& entry : entries)
    if (loadEntry(ctx, entry)) return;
  report::raise(report::Kind::IOError, kNoCertificates);
}

const SSL_METHOD* protocolMethod() {
  ROUTINE("protocolMethod");
  void* p = findLate(Library::Ssl, {"TLS_method", "SSLv23_method"});
  if (!p) report::raise(report::Kind::LibraryError, "Could not load TLS_method nor SSLv23_method");
  return reinterpret_cast<const SSL_METHOD* (*)()>(p)();
}

unsigned long libraryVersion() {
  void* p = findLate(Library::Crypto, {"OpenSSL_version_num", "SSLeay"});
  return p ? reinterpret_cast<unsigned long (*)()>(p)() : 0;
}

void setTls13Suites(SSL_CTX* ctx) {
  ROUTINE("setTls13Suites");
  void* p = findLate(Library::Ssl, {"SSL_CTX_set_ciphersuites"});
  if (!p) report::raiseMissingSymbol("SSL_CTX_set_ciphersuites");
  if (reinterpret_cast<int (*)(SSL_CTX*, const char*)>(p)(ctx, kTls13Suites) != 1)
    report::raise(report::Kind::SslError, libraryErrorText());
}

void configure(SSL_CTX* ctx, const std::vector<std::string>& trustedEntries) {
  ROUTINE("configure");
  if (api.SSL_CTX_set_cipher_list(ctx, kCipherList) != 1)
    report::raise(report::Kind::SslError, libraryErrorText());
  context::VersionSettings settings = context::settingsForVersion(libraryVersion());
  if (settings.tls13Suites) AT_LINE(), setTls13Suites(ctx);
  if (settings.automaticCurves && api.SSL_CTX_ctrl(ctx, kCtrlSetEcdhAuto, 1, nullptr) != 1)
    report::raise(report::Kind::SslError, libraryErrorText());
  // With this the handshake itself fails on an untrusted chain; checkPeer in connection.cpp
  // compares only the host or address.
  api.SSL_CTX_set_verify(ctx, kVerifyPeer, nullptr);
  // A blocking read goes on by itself after a record without application data; otherwise it could
  // stop with a want-read result, which judge in connection.cpp reports as a failure.
  api.SSL_CTX_ctrl(ctx, kCtrlMode, kModeAutoRetry, nullptr);
  AT_LINE(), loadTrustedCertificates(ctx, trustedEntries);
}

// Contexts live for the whole process; only one that failed to be made is
// given back to the library.
void discard(SSL_CTX* ctx) {
  if (void* p = findLate(Library::Ssl, {"SSL_CTX_free"}))
    reinterpret_cast<void (*)(SSL_CTX*)>(p)(ctx);
}

}  // namespace

Context* makeContext(const std::vector<std::string>& trustedEntries) {
  ROUTINE("makeContext");
  AT_LINE();
  const SSL_METHOD* method = protocolMethod();
  if (!method) report::raise(report::Kind::SslError, kNoContext);
  SSL_CTX* ctx = api.SSL_CTX_new(method);
  if (!ctx) report::raise(report::Kind::SslError, kNoContext);
  try {
    AT_LINE(), configure(ctx, trustedEntries);
  } catch (report::Failure&) {
    discard(ctx);
    throw;
  }
  return new Context{ctx};
}

Context* defaultContext() {
  ROUTINE("defaultContext");
  static Context* context = nullptr;
  // The pointer is set only after makeContext returns, so a failure leaves it null and the next
  // call tries again.
  if (!context) AT_LINE(), context = makeContext(context::systemTrustEntries());
  return context;
}

}  // namespace tls
