// Process entry: start-up, then the main sequence.
#include "main/limits.hpp"
#include "main/main.hpp"
#include "main/signals.hpp"

int main() {
  rt::installSignalHandlers();
  rt::installOutOfMemoryStop();
  scrapmain::runMain();
  return 0;
}
