// Small helpers for tests that work with files and loopback ports.
#pragma once

#include <sys/socket.h>

#include <string>

namespace testing_support {

// The whole content of a file, byte for byte ("" when it cannot be read).
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

// The loopback address of the family (AF_INET or AF_INET6) with a port, in
// addr; returns the address's length.
socklen_t loopbackAddress(int family, int port, sockaddr_storage& addr);

// A TCP connection to the loopback address of the family; -1 on failure.
int connectLoopback(int family, int port);

// Waits, boundedly (5 seconds), until poll reports one of the events on fd.
bool arrived(int fd, short events);

// A loopback TCP port that was free a moment ago: bound to port 0, read
// back and released. Another process may take it before it is used; a
// server of the test's own binds port 0 itself and keeps its socket, or runs
// in a network namespace of its own (privateNetwork).
int freeLoopbackPort();

// A loopback TCP port held for the life of the object: bound but never
// listening, so that a connection to it is refused and nothing else can take
// the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Moves the calling thread into a network namespace of its own with the
// loopback interface up, so that the servers it starts can listen on fixed
// ports that nothing else on the machine can hold. Needs the right to make
// namespaces (root). Done once per process; returns whether the thread is in
// such a namespace (false: refused, and nothing changed). A namespace belongs
// to a thread and to the threads and processes it starts afterwards: call it
// on the thread that starts the servers, before it starts them.
bool privateNetwork();

// What an open descriptor refers to. Once a descriptor is closed, another
// thread may take its number at once (the sanitizers' runtime opens pipes of
// its own while threads start and end), so whether a descriptor was closed
// is asked of the file it referred to, not of the number.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
};
FileIdentity identityOf(int fd);  // of an open descriptor
// Whether fd is no longer open on the file it referred to.
bool closedSince(int fd, FileIdentity file);

// The number of open sockets of the process (pipes and files left out, for
// the same reason).
int openSocketCount();

}  // namespace testing_support
