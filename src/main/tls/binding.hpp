// The binding to OpenSSL: the libraries are opened by file name at start-up
// and every function is called through a pointer found with dlsym. Nothing
// here includes OpenSSL's headers; the few types are declared opaque and the
// constants are written out where they are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace tls::binding {

struct SSL_CTX;
struct SSL;
struct SSL_METHOD;
struct X509;

// The functions needed from the start, found by loadFrom. The two optional
// handshake tests may be null.
struct Api {
  // crypto library
  unsigned long (*ERR_peek_last_error)() = nullptr;
  char* (*ERR_error_string)(unsigned long code, char* buf) = nullptr;
  void (*ERR_clear_error)() = nullptr;
  // TLS library, in the order they are looked up
  SSL_CTX* (*SSL_CTX_new)(const SSL_METHOD* method) = nullptr;
  int (*SSL_CTX_set_cipher_list)(SSL_CTX* ctx, const char* list) = nullptr;
  long (*SSL_CTX_ctrl)(SSL_CTX* ctx, int cmd, long larg, void* parg) = nullptr;
  void (*SSL_CTX_set_verify)(SSL_CTX* ctx, int mode, int (*callback)(int, void*)) = nullptr;
  int (*SSL_CTX_use_certificate_chain_file)(SSL_CTX* ctx, const char* file) = nullptr;
  int (*SSL_CTX_use_PrivateKey_file)(SSL_CTX* ctx, const char* file, int type) = nullptr;
  int (*SSL_CTX_check_private_key)(const SSL_CTX* ctx) = nullptr;
  int (*SSL_CTX_load_verify_locations)(SSL_CTX* ctx, const char* file, const char* dir) = nullptr;
  int (*SSL_shutdown)(SSL* ssl) = nullptr;
  int (*SSL_get_error)(const SSL* ssl, int result) = nullptr;
  void (*SSL_free)(SSL* ssl) = nullptr;
  SSL* (*SSL_new)(SSL_CTX* ctx) = nullptr;
  int (*SSL_set_fd)(SSL* ssl, int fd) = nullptr;
  long (*SSL_ctrl)(SSL* ssl, int cmd, long larg, void* parg) = nullptr;
  int (*SSL_connect)(SSL* ssl) = nullptr;
  int (*X509_check_host)(X509* cert, const char* name, std::size_t length, unsigned int flags,
                         char** peerName) = nullptr;
  void (*X509_free)(X509* cert) = nullptr;
  int (*SSL_accept)(SSL* ssl) = nullptr;
  int (*SSL_write)(SSL* ssl, const void* buf, int size) = nullptr;
  int (*SSL_pending)(const SSL* ssl) = nullptr;
  int (*SSL_read)(SSL* ssl, void* buf, int size) = nullptr;
  // optional
  int (*SSL_in_init)(const SSL* ssl) = nullptr;
  int (*SSL_state)(const SSL* ssl) = nullptr;
};

extern Api api;

// The candidate file names of a library: base + each suffix, in order. The
// message for a library that does not load names them as a pattern,
// base + "(" + the suffixes joined by "|" + ")".
struct LibraryNames {
  std::string base;
  std::vector<std::string> suffixes;
};

const LibraryNames& cryptoNames();
const LibraryNames& sslNames();
std::string namePattern(const LibraryNames& names);

// Opens the crypto library, then the TLS library, and finds the functions of
// Api. A library that does not load or a function that is missing writes its
// message to standard error (after writing out pending standard output) and
// exits with status 1. Right after it is opened, and where it lets them be
// replaced, the crypto library's allocations are routed through functions
// that take the out-of-memory stop when memory cannot be had.
void loadFrom(const LibraryNames& crypto, const LibraryNames& ssl);

// Functions looked up when first needed: in the library (opened once more by
// its usual names, the first time), then among the program's own global
// symbols; the names are tried in order. Null when none is found.
enum class Library { Crypto, Ssl };
void* findLate(Library library, std::initializer_list<const char*> names);

// The library's text for its last queued error: "No error reported." when
// none is queued, with a hint to upgrade for the two errors of libraries that
// lack the protocols.
std::string libraryErrorText();

}  // namespace tls::binding

namespace tls {

// The handle behind tls::Context.
struct Context {
  binding::SSL_CTX* handle;
};

}  // namespace tls
