// Whole-program benchmark of velnor-stack: wall time, CPU time and peak memory
// of one stacking run (master and preview) on a generated night. The default
// night is 24 RGGB lights of 3008 × 2008 with darks, flats and bias; the
// 6000 × 4000 night runs only with VELNOR_PROGRAM_BENCH_LARGE=1.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/SampleNight.hpp"
#include "tests/support/TempDir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> fitsIn(const fs::path& folder) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".fits") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

void runProgram(benchmark::State& state, std::int64_t width, std::int64_t height, int lights) {
    velnor::test::TempDir dir("velnor-program-bench");
    velnor::test::SampleNight::Parameters parameters;
    parameters.width = width;
    parameters.height = height;
    parameters.lights = lights;
    parameters.darks = 3;
    parameters.flats = 3;
    parameters.biases = 3;
    velnor::test::SampleNight(parameters).write(dir.path());

    std::vector<std::string> arguments = {VELNOR_STACK_PROGRAM};
    for (const auto& light : fitsIn(dir / "lights")) arguments.push_back(light.string());
    for (const auto& [option, folder] : {std::pair{"--dark", "darks"}, {"--flat", "flats"}, {"--bias", "bias"}}) {
        arguments.push_back(option);
        arguments.push_back(fitsIn(dir / folder).front().string());
    }
    arguments.push_back("-o");
    arguments.push_back((dir / "master.tiff").string());

    for (auto _ : state) {
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const auto started = std::chrono::steady_clock::now();
        pid_t pid = 0;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            state.SkipWithError("velnor-stack could not start");
            return;
        }
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("velnor-stack failed");
            return;
        }
        state.SetIterationTime(wall);
        const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        state.counters["wall_s"] = wall;
        state.counters["cpu_s"] = cpu;
        state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
        state.counters["MP_per_s"] = static_cast<double>(width * height * lights) / 1e6 / wall;
    }
}

void BM_ProgramDefaultNight(benchmark::State& state) { runProgram(state, 3008, 2008, 24); }
BENCHMARK(BM_ProgramDefaultNight)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ProgramLargeNight(benchmark::State& state) {
    if (!std::getenv("VELNOR_PROGRAM_BENCH_LARGE")) {
        state.SkipWithError("set VELNOR_PROGRAM_BENCH_LARGE=1 to run the 6000 x 4000 night");
        for (auto _ : state) {
        }
        return;
    }
    runProgram(state, 6000, 4000, 24);
}
BENCHMARK(BM_ProgramLargeNight)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
