// Shared set-up of the TLS tests: the libraries loaded once, a test CA with
// its server certificates, and one connection attempt against the loopback
// server with everything the test wants to look at afterwards.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "main/failure.hpp"
#include "main/tls/tls.hpp"
#include "pki.hpp"
#include "server.hpp"
#include "support/files.hpp"

namespace tls_test {

struct Pki {
  TempDir dir;
  Identity ca;
  Identity otherCa;         // trusted by nobody
  Identity localhost;       // CN and DNS name localhost
  Identity subjectOnly;     // CN localhost, no alternative names
  Identity untrusted;       // localhost, signed by otherCa
  Identity expired;         // localhost, expired yesterday
  Identity address;         // IP 127.0.0.1 and ::1
  Identity addressAsName;   // the text 127.0.0.1 as a DNS name
  std::string caFile;       // PEM bundle holding ca
  std::string otherCaFile;  // PEM bundle holding otherCa
  tls::Context* context;    // trusts ca

  Pki();
};

// Made on first use, kept for the test program's life.
Pki& pki();

// Loads and initialises the libraries once and ignores SIGPIPE, as the
// program's start-up does.
void startUp();

struct Attempt {
  std::optional<report::Failure> failure;  // set when setup or the exchange failed
  std::string greeting;                    // what the client read
  bool fdClosedAfterFailure = false;
  ServerLog server;
};

// Connects to a server presenting `identity`, sets up TLS for `host`, reads
// the greeting, writes "ping\n" and closes.
Attempt attempt(tls::Context* context, const Identity& identity, const std::string& host,
                int family = AF_INET);

// Whether fd, open on `opened` before, has been closed since.
bool fdIsClosed(int fd, testing_support::FileIdentity opened);

}  // namespace tls_test
