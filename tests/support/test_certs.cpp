// Writes a set of test certificates for a loopback HTTPS server into a
// directory, for the scripts that start one (tests/e2e/run-case.sh and its
// callers):
//
//   test_certs <dir> <name>=<alt>[,<alt>...] ...
//
// <alt> is DNS:<host name> or IP:<address>; the first one's value is also the
// certificate's common name. The directory gets ca.pem, other-ca.pem and
// <name>.pem with <name>.key for each server certificate.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "support/pki.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: test_certs <dir> <name>=<alt>[,<alt>...] ...\n"
      "  <alt>: DNS:<host name> or IP:<address>\n",
      stderr);
  return 2;
}

// "<name>=<alt>,<alt>" into a leaf; false when it is not of that form.
bool parseLeaf(const std::string& arg, testing_support::LeafFile& leaf) {
  std::size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size()) return false;
  leaf.name = arg.substr(0, eq);
  if (leaf.name.find('/') != std::string::npos) return false;
  std::size_t at = eq + 1;
  while (at <= arg.size()) {
    std::size_t comma = arg.find(',', at);
    if (comma == std::string::npos) comma = arg.size();
    std::string alt = arg.substr(at, comma - at);
    if (alt.rfind("DNS:", 0) != 0 && alt.rfind("IP:", 0) != 0) return false;
    if (alt.size() == alt.find(':') + 1) return false;
    leaf.fields.altNames.push_back(alt);
    at = comma + 1;
  }
  const std::string& first = leaf.fields.altNames.front();
  leaf.fields.commonName = first.substr(first.find(':') + 1);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string dir = argv[1];
  std::vector<testing_support::LeafFile> leaves;
  for (int i = 2; i < argc; ++i) {
    testing_support::LeafFile leaf;
    if (!parseLeaf(argv[i], leaf)) return usage();
    leaves.push_back(std::move(leaf));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "test_certs: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  try {
    testing_support::writeCertificateSet(dir, leaves);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test_certs: %s\n", e.what());
    return 1;
  }
  return 0;
}
