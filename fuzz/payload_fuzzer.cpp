// Invariant: reading any JSON value as ORLO_FUZZ_PAYLOAD (set by the build, one target per
// payload class), into a fresh object or one that already read the previous value, never
// crashes, never trips a sanitizer and never throws.
#include "FuzzHarness.h"

#include ORLO_FUZZ_HEADER

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    orlo::fuzz::feed<ORLO_FUZZ_PAYLOAD>(data, size);
    return 0;
}
