// The end of every benchmark binary's main(), once its benchmarks are registered.
#pragma once

namespace orlo::bench {

// Reads Google Benchmark's flags and runs what was registered: 0, or 1 for a flag it
// does not know.
int runRegistered(int argc, char **argv);

} // namespace orlo::bench
