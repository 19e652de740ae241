// The main sequence: one run from client creation to the JSON dump.
#pragma once

namespace mainseq {

// The run of the program: fetch, parse, extract, dump, clean up. A failure
// ends the process with the failure report and exit status 1.
void runMain();

}  // namespace mainseq
