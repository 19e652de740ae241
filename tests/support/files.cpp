/*
 * Gives tests whole-file access, loopback sockets and facts about the process's own descriptors
 * and network. The socket and descriptor functions report failure through their values (-1, 0,
 * false or a zero identity) instead of throwing, so a caller has to check them. The free-port
 * function borrows the port-holding class for the length of one expression.
 */
#include "support/files.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <fstream>
#include <sstream>

namespace testing_support {

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  // For an empty or unopened file this insertion only sets the fail state of s, so both give "".
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

socklen_t loopbackAddress(int family, int port, sockaddr_storage& addr) {
  std::memset(&addr, 0, sizeof addr);
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&addr);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<uint16_t>(port));
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sizeof *a;
}

int connectLoopback(int family, int port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage addr;
  socklen_t len = loopbackAddress(family, port, addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool arrived(int fd, short events) {
  for (int i = 0; i < 500; ++i) {
    pollfd p{fd, events, 0};
    // 500 rounds of at most 10 ms make the 5 seconds; an interrupted poll returns -1 and just uses
    // up a round.
    if (::poll(&p, 1, 10) > 0 && (p.revents & events)) return true;
  }
  return false;
}

// The temporary lives to the end of the expression, so the port is read before the destructor
// releases it.
int freeLoopbackPort() { return RefusingPort().port(); }

RefusingPort::RefusingPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Port 0 in the zeroed address lets the kernel choose; if a step fails, port_ stays 0.
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port_ = ntohs(a.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool enterPrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  // A new namespace has only the loopback interface, and it is down.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  // Adds to the flags just read, so that the others stay as they were.
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return up;
}

}  // namespace

bool privateNetwork() {
  // The initialiser runs once, even with concurrent callers; a refusal is remembered as well.
  static const bool entered = enterPrivateNetwork();
  return entered;
}

FileIdentity identityOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

bool closedSince(int fd, FileIdentity file) {
  struct stat st {};
  // An inode number is unique only within its device, so both must match.
  return ::fstat(fd, &st) != 0 || static_cast<unsigned long long>(st.st_dev) != file.device ||
         static_cast<unsigned long long>(st.st_ino) != file.inode;
}

int openSocketCount() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return -1;
  int count = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    // Flags 0 follow the /proc link to what the descriptor refers to.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode)) ++count;
  }
  ::closedir(d);
  return count;
}

}  // namespace testing_support
