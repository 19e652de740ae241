#include "main/main.hpp"

#include "main/failure.hpp"

namespace scrapmain {

void runMain() { ROUTINE("main"); }

}  // namespace scrapmain
