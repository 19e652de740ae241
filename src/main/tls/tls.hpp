// The TLS layer: OpenSSL loaded by file name at run time, the process-wide
// default TLS context, and TLS connections over connected sockets.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tls {

// Start-up: loads libcrypto then libssl and the functions needed from the
// start. A missing library or function writes its message to standard error
// and exits with status 1.
void loadLibraries();
// Start-up: initialises the TLS library; raises on failure.
void initialise();

struct Context;  // opaque: an SSL_CTX
// The default TLS context, made with its trusted certificates on first use,
// searched in the fixed list of system bundle files and directories.
Context* defaultContext();
// A new context configured like the default one, trusting the first entry of
// the given list that loads (bundle files end in ".pem" or ".crt", anything
// else is a directory). The program only uses defaultContext(); tests use
// this to trust their own certificates.
Context* makeContext(const std::vector<std::string>& trustedEntries);

struct Connection;  // opaque: a TLS object bound to a socket
// Sets up TLS on a connected socket for host: server name, handshake,
// peer certificate and host check. On failure the socket is closed and the
// failure raised again.
Connection* setup(Context* context, int fd, std::string_view host);
// Reads up to size bytes; 0 means the peer has closed.
std::size_t read(Connection* c, char* buf, std::size_t size);
// Reads up to size bytes of a stream that is complete only when it ends with
// the peer's close notification: 0 means exactly that. Any other end (the
// stream cut without a notification, a reset) is raised as a failure.
std::size_t readToNotifiedEnd(Connection* c, char* buf, std::size_t size);
// Writes up to size bytes; returns the bytes written, 0 when no progress is
// possible (connection reset, broken pipe).
std::size_t write(Connection* c, const char* buf, std::size_t size);
// Close notification, release of the TLS object, and close of fd (always).
// A failure of the notification is raised after fd has been closed; a peer
// that has gone (reset, broken pipe) is no failure.
void close(Connection* c, int fd);

}  // namespace tls
