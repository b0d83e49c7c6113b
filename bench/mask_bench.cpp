// orlo-sync's masking of URI credentials on texts of a reply's size, beside a copy of the
// same text: the masking stays one pass however the text is made, "://" repeated included.
#include <string>

#include <benchmark/benchmark.h>

#include "Text.h"

namespace {

std::string made(const char *kind, std::size_t bytes) {
    const std::string unit = std::string(kind) == "schemes" ? "://"
                             : std::string(kind) == "uris"  ? "rtsp://admin:Pw-1@10.17.1.11:554/live "
                                                            : "Line 3 unit 1001 ";
    std::string text;
    while (text.size() < bytes) {
        text += unit;
    }
    return text;
}

void textArgs(benchmark::internal::Benchmark *b) {
    for (long kib : {50, 200, 400}) {
        b->Arg(kib << 10);
    }
}

template <const char *Kind>
void BM_MaskCredentials(benchmark::State &state) {
    const std::string text = made(Kind, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(orlo::host::maskCredentials(text));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

template <const char *Kind>
void BM_CopyBaseline(benchmark::State &state) {
    const std::string text = made(Kind, static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string copy = text;
        benchmark::DoNotOptimize(copy);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

const char kSchemes[] = "schemes", kUris[] = "uris", kPlain[] = "plain";

} // namespace

BENCHMARK_TEMPLATE(BM_MaskCredentials, kSchemes)->Apply(textArgs);
BENCHMARK_TEMPLATE(BM_CopyBaseline, kSchemes)->Apply(textArgs);
BENCHMARK_TEMPLATE(BM_MaskCredentials, kUris)->Apply(textArgs);
BENCHMARK_TEMPLATE(BM_CopyBaseline, kUris)->Apply(textArgs);
BENCHMARK_TEMPLATE(BM_MaskCredentials, kPlain)->Apply(textArgs);
BENCHMARK_TEMPLATE(BM_CopyBaseline, kPlain)->Apply(textArgs);
BENCHMARK_MAIN();
