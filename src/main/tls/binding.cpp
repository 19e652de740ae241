#include "main/tls/binding.hpp"

#include <dlfcn.h>

#include <cstdlib>

#include "main/failure.hpp"
#include "main/limits.hpp"
#include "main/tls/tls.hpp"

namespace tls::binding {

// The pointers are null until loadFrom has run, and libraryErrorText calls through them without a
// test.
Api api;

namespace {

// The order is the preference: libssl.so.3 is taken ahead of libssl.so.1.1 when both can be
// opened. The empty suffix at the end tries the plain name libssl.so.
const std::vector<std::string> kSuffixes = {
    ".3",  ".1.1", ".1.0.2", ".1.0.1", ".1.0.0", ".0.9.9", ".0.9.8", ".48", ".47",
    ".46", ".45",  ".44",    ".43",    ".41",    ".39",    ".38",    ".10", ""};

constexpr const char* kLoadHint =
    "(the OpenSSL shared libraries are needed; install them, for example the package libssl3)";

// RTLD_NOW makes a library with unresolved symbols fail here, not at a later call. RTLD_GLOBAL
// lets the look-up through the program's own handle in findLate see these libraries.
constexpr int kOpenFlags = RTLD_NOW | RTLD_GLOBAL;

// The start-up messages go straight to standard error; nothing has been
// printed yet, but pending output is written out first as on every exit.
[[noreturn]] void startUpStop(const std::string& message) { report::exitWithMessage(message); }

// Returns null when no name opens. The handle is not closed afterwards, which keeps the functions
// found through it valid.
void* openFirst(const LibraryNames& names) {
  for (const std::string& suffix : names.suffixes) {
    std::string file = names.base + suffix;
    if (void* handle = dlopen(file.c_str(), kOpenFlags)) return handle;
  }
  return nullptr;
}

void* openOrStop(const LibraryNames& names) {
  void* handle = openFirst(names);
  if (!handle) startUpStop("could not load: " + namePattern(names) + "\n" + kLoadHint + "\n");
  return handle;
}

// F is deduced from the slot, so the signature declared in Api alone decides how the function is
// called; dlsym cannot check it.
template <class F>
void import(void* handle, F& slot, const char* name) {
  void* p = dlsym(handle, name);
  if (!p) startUpStop(std::string("could not import: ") + name + "\n");
  slot = reinterpret_cast<F>(p);
}

// A missing symbol leaves the slot null, and callers must test it before the call.
template <class F>
void importOptional(void* handle, F& slot, const char* name) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
}

// The crypto library's allocations, once routed here: memory it cannot get
// ends the run with the out-of-memory stop, as it does for the program's own
// allocations, instead of coming back as a misleading library error (an
// empty trust store, a failed handshake). The source file and line that
// libraries since 1.1.0 pass are not read; older ones pass only the size and
// pointer, which leaves the unread arguments unused.
void* cryptoMalloc(std::size_t size, const char*, int) {
  void* block = std::malloc(size);
  if (!block && size != 0) report::outOfMemoryStop();
  return block;
}

void* cryptoRealloc(void* block, std::size_t size, const char*, int) {
  if (block && size == 0) {
    std::free(block);
    return nullptr;
  }
  void* moved = std::realloc(block, size);
  if (!moved && size != 0) report::outOfMemoryStop();
  return moved;
}

void cryptoFree(void* block, const char*, int) { std::free(block); }

// Must come before any other call into the library: it refuses once the
// library has allocated. A library without the function, or one that
// refuses, keeps its own allocator.
void routeAllocations(void* cryptoLib) {
  using MallocFn = void* (*)(std::size_t, const char*, int);
  using ReallocFn = void* (*)(void*, std::size_t, const char*, int);
  using FreeFn = void (*)(void*, const char*, int);
  int (*setMemFunctions)(MallocFn, ReallocFn, FreeFn) = nullptr;
  importOptional(cryptoLib, setMemFunctions, "CRYPTO_set_mem_functions");
  if (setMemFunctions) setMemFunctions(cryptoMalloc, cryptoRealloc, cryptoFree);
}

}  // namespace

// Copies kSuffixes on the first call, so do not call this from another file's static initialiser,
// which may run before kSuffixes is built.
const LibraryNames& cryptoNames() {
  static const LibraryNames names{"libcrypto.so", kSuffixes};
  return names;
}

const LibraryNames& sslNames() {
  static const LibraryNames names{"libssl.so", kSuffixes};
  return names;
}

// For the base libssl.so with the suffixes .3 and the empty one this gives libssl.so(.3|).
std::string namePattern(const LibraryNames& names) {
  std::string pattern = names.base + "(";
  for (std::size_t i = 0; i < names.suffixes.size(); ++i) {
    if (i > 0) pattern += '|';
    pattern += names.suffixes[i];
  }
  pattern += ')';
  return pattern;
}

void loadFrom(const LibraryNames& crypto, const LibraryNames& ssl) {
  Api found;
  void* cryptoLib = openOrStop(crypto);
  routeAllocations(cryptoLib);
  import(cryptoLib, found.ERR_peek_last_error, "ERR_peek_last_error");
  import(cryptoLib, found.ERR_error_string, "ERR_error_string");

  // A look-up in the TLS library also finds the crypto library's symbols.
  void* sslLib = openOrStop(ssl);
  import(sslLib, found.SSL_CTX_new, "SSL_CTX_new");
  import(sslLib, found.SSL_CTX_set_cipher_list, "SSL_CTX_set_cipher_list");
  import(sslLib, found.SSL_CTX_ctrl, "SSL_CTX_ctrl");
  import(sslLib, found.SSL_CTX_set_verify, "SSL_CTX_set_verify");
  import(sslLib, found.SSL_CTX_use_certificate_chain_file, "SSL_CTX_use_certificate_chain_file");
  import(sslLib, found.SSL_CTX_use_PrivateKey_file, "SSL_CTX_use_PrivateKey_file");
  import(sslLib, found.SSL_CTX_check_private_key, "SSL_CTX_check_private_key");
  import(sslLib, found.SSL_CTX_load_verify_locations, "SSL_CTX_load_verify_locations");
  import(cryptoLib, found.ERR_clear_error, "ERR_clear_error");
  import(sslLib, found.SSL_shutdown, "SSL_shutdown");
  import(sslLib, found.SSL_get_error, "SSL_get_error");
  import(sslLib, found.SSL_free, "SSL_free");
  import(sslLib, found.SSL_new, "SSL_new");
  import(sslLib, found.SSL_set_fd, "SSL_set_fd");
  import(sslLib, found.SSL_ctrl, "SSL_ctrl");
  import(sslLib, found.SSL_connect, "SSL_connect");
  import(sslLib, found.X509_check_host, "X509_check_host");
  import(sslLib, found.X509_free, "X509_free");
  import(sslLib, found.SSL_accept, "SSL_accept");
  import(sslLib, found.SSL_write, "SSL_write");
  import(sslLib, found.SSL_pending, "SSL_pending");
  import(sslLib, found.SSL_read, "SSL_read");
  importOptional(sslLib, found.SSL_in_init, "SSL_in_init");
  importOptional(sslLib, found.SSL_state, "SSL_state");
  api = found;
}

void* findLate(Library library, std::initializer_list<const char*> names) {
  // Opened once, the first time a late function is looked up in it; a
  // library that cannot be opened here is skipped.
  static void* handles[2] = {nullptr, nullptr};
  static bool opened[2] = {false, false};
  int which = library == Library::Crypto ? 0 : 1;
  if (!opened[which]) {
    // Set before the attempt, so a library that failed to open is not tried again on later calls.
    opened[which] = true;
    handles[which] = openFirst(library == Library::Crypto ? cryptoNames() : sslNames());
  }
  if (void* handle = handles[which]) {
    for (const char* name : names)
      if (void* p = dlsym(handle, name)) return p;
  }
  // A null file name gives the program's own handle. Its search covers libraries opened with
  // RTLD_GLOBAL too, so those opened by loadFrom are found even under other file names.
  static void* self = dlopen(nullptr, RTLD_NOW);
  if (self) {
    for (const char* name : names)
      if (void* p = dlsym(self, name)) return p;
  }
  return nullptr;
}

std::string libraryErrorText() {
  // Peeking leaves the error in the queue, so a second call gives the same text.
  unsigned long code = api.ERR_peek_last_error();
  if (code == 0) return "No error reported.";
  // With a null buffer the text sits in a static buffer that later calls overwrite, hence the copy
  // into a string.
  std::string text = api.ERR_error_string(code, nullptr);
  if (code == 0x14077410 || code == 0x1407742E)
    return "Please upgrade your OpenSSL library, it does not support the necessary protocols. "
           "OpenSSL error is: " +
           text;
  return text;
}

}  // namespace tls::binding

namespace tls {

namespace {
constexpr const char* kInitialisationRefused =
    "the TLS library's initialisation did not report success";
}  // namespace

void loadLibraries() { binding::loadFrom(binding::cryptoNames(), binding::sslNames()); }

void initialise() {
  ROUTINE("initialise");
  using namespace binding;
  if (void* p = findLate(Library::Ssl, {"OPENSSL_init_ssl"})) {
    auto init = reinterpret_cast<int (*)(std::uint64_t, const void*)>(p);
    if (init(0, nullptr) != 1) report::raise(report::Kind::AssertionDefect, kInitialisationRefused);
  } else if (void* q = findLate(Library::Ssl, {"SSL_library_init"})) {
    auto init = reinterpret_cast<int (*)()>(q);
    if (init() != 1) report::raise(report::Kind::AssertionDefect, kInitialisationRefused);
  } else {
    report::raiseMissingSymbol("SSL_library_init");
  }
  // Error texts, BIO texts and algorithms; newer libraries do this on their
  // own and no longer have these functions.
  if (void* p = findLate(Library::Ssl, {"SSL_load_error_strings"}))
    reinterpret_cast<void (*)()>(p)();
  if (void* p = findLate(Library::Crypto, {"ERR_load_BIO_strings"}))
    reinterpret_cast<void (*)()>(p)();
  if (void* p = findLate(Library::Crypto, {"OPENSSL_add_all_algorithms_conf"}))
    reinterpret_cast<void (*)()>(p)();
}

}  // namespace tls
