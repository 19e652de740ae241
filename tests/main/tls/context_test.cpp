// The TLS context: the library-version rule and the trusted-certificate
// search over bundle files and directories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "fixture.hpp"
#include "main/tls/context.hpp"

namespace tls_test {
namespace {

TEST(TlsContext, LibraryVersionDecidesSuitesAndCurveSelection) {
  struct Case {
    unsigned long version;
    bool tls13Suites;
    bool automaticCurves;
  };
  // One case per line, the version's name beside it.
  // clang-format off
  const Case cases[] = {
      {0, false, true},            // version unknown
      {0x1000214f, false, true},   // 1.0.2
      {0x100FFFFF, false, true},   // last before 1.1.0
      {0x10100000, false, false},  // 1.1.0
      {0x10100fff, false, false},
      {0x10101000, true, false},   // 1.1.1
      {0x1fffffff, true, false},
      {0x20000000, false, true},   // LibreSSL
      {0x20000001, true, false},
      {0x30000130, true, false},   // 3.0
  };
  // clang-format on
  for (const Case& c : cases) {
    tls::context::VersionSettings s = tls::context::settingsForVersion(c.version);
    EXPECT_EQ(s.tls13Suites, c.tls13Suites) << std::hex << c.version;
    EXPECT_EQ(s.automaticCurves, c.automaticCurves) << std::hex << c.version;
  }
}

// Trusted means that a connection succeeds, NotTrusted that a context is made but the server's
// certificate fails verification, and NothingFound that makeContext itself raises.
enum class Trust { Trusted, NotTrusted, NothingFound };

// Files and directories of trusted certificates, good and bad.
struct TrustFixture {
  // Removed together with its files when the fixture goes. OpenSSL reads hashed directories during
  // verification, so the fixture must outlive the connections made with its contexts.
  TempDir dir;
  std::string bundle, crtBundle, otherBundle, garbage, caAsText, missingFile, missingDir;
  std::string hashedDir, misleadingHashedDir, plainDir, subdirDotZero, patternDir, emptyDir,
      garbageDir;

  TrustFixture() {
    Pki& p = pki();
    std::string ca = pemOf(p.ca.cert);
    const std::string junk = "not a certificate\n";
    bundle = dir.write("ca.pem", ca);
    crtBundle = dir.write("ca.crt", ca);
    otherBundle = dir.write("other.pem", pemOf(p.otherCa.cert));
    garbage = dir.write("garbage.pem", junk);
    caAsText = dir.write("ca.txt", ca);
    missingFile = dir.path() + "/missing.pem";
    missingDir = dir.path() + "/missing";
    hashedDir = dir.makeDir("hashed");
    // OpenSSL looks up a certificate in such a directory by the hash of its subject, with ".0" for
    // the first one of that hash.
    dir.write("hashed/" + subjectHash(p.ca.cert) + ".0", ca);
    // A "*.0" file makes the directory a hashed one, so its plain
    // certificate files are not loaded one by one.
    misleadingHashedDir = dir.makeDir("misleading");
    dir.write("misleading/00000000.0", junk);
    dir.write("misleading/ca.pem", ca);
    plainDir = dir.makeDir("plain");
    // README sorts before zz-ca, so a file that does not load comes first and must not end the
    // search.
    dir.write("plain/README", junk);
    dir.write("plain/zz-ca", ca);
    subdirDotZero = dir.makeDir("subdir");
    // The name fits "*.0", but only a regular file may mark the directory as hashed; otherwise the
    // certificate beside it would be missed.
    dir.makeDir("subdir/x.0");
    dir.write("subdir/ca", ca);
    // Taken as a pattern, this name would not match itself, since "[1]" stands for the single
    // character 1.
    patternDir = dir.makeDir("certs[1]*");
    dir.write("certs[1]*/ca", ca);
    emptyDir = dir.makeDir("empty");
    garbageDir = dir.makeDir("junk");
    dir.write("junk/a", junk);
    dir.write("junk/b.crt", junk);
  }
};

// Contexts live for the process; keep them reachable to its end.
std::vector<tls::Context*>& keptContexts = *new std::vector<tls::Context*>;

TEST(TlsContext, TrustedCertificateSearch) {
  TrustFixture f;
  struct Case {
    const char* label;
    std::vector<std::string> entries;
    Trust expected;
  };
  const Case cases[] = {
      {"bundle file", {f.bundle}, Trust::Trusted},
      {"bundle file ending in .crt", {f.crtBundle}, Trust::Trusted},
      {"missing bundle, then a good one", {f.missingFile, f.bundle}, Trust::Trusted},
      {"bundle that does not load, then a good one", {f.garbage, f.bundle}, Trust::Trusted},
      {"the first bundle that loads ends the search", {f.otherBundle, f.bundle}, Trust::NotTrusted},
      {"hashed directory", {f.hashedDir}, Trust::Trusted},
      {"hashed directory without the right hash", {f.misleadingHashedDir}, Trust::NotTrusted},
      {"plain directory, files tried in name order", {f.plainDir}, Trust::Trusted},
      {"a directory named *.0 is no hashed certificate", {f.subdirDotZero}, Trust::Trusted},
      {"directory name with pattern characters", {f.patternDir}, Trust::Trusted},
      {"a file not named .pem or .crt is no bundle", {f.caAsText}, Trust::NothingFound},
      {"nothing loads",
       {f.missingFile, f.missingDir, f.garbage, f.emptyDir, f.garbageDir, f.caAsText},
       Trust::NothingFound},
      {"no entries", {}, Trust::NothingFound},
  };
  Pki& p = pki();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    tls::Context* context = nullptr;
    try {
      context = tls::makeContext(c.entries);
    } catch (report::Failure& failure) {
      EXPECT_EQ(c.expected, Trust::NothingFound);
      EXPECT_EQ(failure.kind, report::Kind::IOError);
      EXPECT_EQ(failure.message, "No SSL/TLS CA certificates found.");
      continue;
    }
    keptContexts.push_back(context);
    ASSERT_NE(c.expected, Trust::NothingFound);
    Attempt a = attempt(context, p.localhost, "localhost");
    if (c.expected == Trust::Trusted) {
      EXPECT_FALSE(a.failure) << report::reportText(*a.failure);
    } else {
      ASSERT_TRUE(a.failure);
      EXPECT_NE(a.failure->message.find("certificate verify failed"), std::string::npos)
          << a.failure->message;
    }
  }
}

TEST(TlsContext, DefaultContextIsMadeOnce) {
  // This test does not go through pki(), which would otherwise have loaded the libraries.
  startUp();
  bool anyPresent = false;
  struct stat st;
  // One existing path is enough to run the test; without any, the machine offers nothing for a
  // default context to load.
  for (const std::string& entry : tls::context::systemTrustEntries())
    anyPresent = anyPresent || stat(entry.c_str(), &st) == 0;
  if (!anyPresent) GTEST_SKIP() << "no system certificates here";
  tls::Context* first = tls::defaultContext();
  EXPECT_NE(first, nullptr);
  // The same pointer shows that the second call reuses the first context instead of searching
  // again.
  EXPECT_EQ(tls::defaultContext(), first);
}

}  // namespace
}  // namespace tls_test
