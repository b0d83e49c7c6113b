#include "BenchMain.h"

#include <benchmark/benchmark.h>

namespace orlo::bench {

int runRegistered(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace orlo::bench
