// The benchmarks' main: the same heap settings as the programs, so figures
// measure the library as velnor-stack runs it.
#include <benchmark/benchmark.h>

#include "core/util/LargePages.hpp"

int main(int argc, char** argv) {
    velnor::LargePages::settleHeap();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
