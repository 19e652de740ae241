// The TLS tests' names for the shared test certificates (support/pki.hpp).
#pragma once

#include "support/pki.hpp"

namespace tls_test {

using testing_support::CertificateFields;
using testing_support::Identity;
using testing_support::keyPemOf;
using testing_support::makeAuthority;
using testing_support::makeLeaf;
using testing_support::pemOf;
using testing_support::release;
using testing_support::subjectHash;
using testing_support::TempDir;

}  // namespace tls_test
