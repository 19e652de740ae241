// Process entry: start-up, then the main sequence. The command line and the
// environment are never read.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "main/failure.hpp"
#include "main/limits.hpp"
#include "main/main.hpp"
#include "main/signals.hpp"
#include "main/tls/tls.hpp"

namespace {

// A closed standard descriptor would be handed to the first socket the run
// opens, and the trace would then go onto the network. Hold each closed one
// with /dev/null opened read-only, so that writes to it still fail as they
// would on a closed descriptor.
void holdClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (held >= 0 && held != fd) {
      dup2(held, fd);
      close(held);
    }
  }
}

}  // namespace

int main() {
  holdClosedStandardDescriptors();
  report::installSignalHandlers();
  report::installOutOfMemoryStop();
  tls::loadLibraries();
  try {
    tls::initialise();
  } catch (report::Failure& failure) {
    report::reportAndExit(failure);
  }
  mainseq::runMain();
  return 0;
}
