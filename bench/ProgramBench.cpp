// Whole-program benchmark of velnor-stack: wall time, CPU time, cores busy and
// peak memory of one stacking run (master and preview) on a generated night,
// with the wall time of each stage (s_pass1, s_match, s_pass2, s_stack_write).
// The default night is 24 RGGB lights of 3008 × 2008 with a master dark, flat
// and bias; the small night is 142 mono lights of 650 × 500 of one slowly
// drifting field without calibration; the 6000 × 4000 night runs only with
// VELNOR_PROGRAM_BENCH_LARGE=1. With VELNOR_PROGRAM_BENCH_NIGHTS=<folder> the
// nights are written once into that folder and kept there (a later run reuses
// them), so other builds of the program can be run on the same files
// (scripts/program-compare).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/BuiltPaths.hpp"
#include "tests/support/FitsFileWriter.hpp"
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

/// A mono camera's lights of the sample night's field: the green channel of
/// each calibrated light, with a bias level, as 16-bit FITS without a Bayer pattern.
void runArguments(benchmark::State& state, const std::vector<std::string>& arguments, double megapixels);

/// The log line that opens each stage of a run, in run order, and the
/// counter its time goes to.
struct StageLine {
    const char* prefix;
    const char* counter;
};
constexpr StageLine stageLines[] = {
    {"Pass 1: ", "s_pass1"},
    {"Reference: ", "s_match"},
    {"Aligned frames: ", "s_pass2"},
    {"Stacking ", "s_stack_write"},
};

/// When each stage's line arrived, in seconds after the start.
struct StageTimes {
    std::optional<double> at[std::size(stageLines)];
};

/// Reads the program's log to its end, noting when each stage's line came.
StageTimes readStages(int fd, std::chrono::steady_clock::time_point started) {
    StageTimes times;
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t end = 0;
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            for (std::size_t k = 0; k < std::size(stageLines); ++k)
                if (!times.at[k] && line.starts_with(stageLines[k].prefix)) times.at[k] = now;
        }
    }
    return times;
}

/// Where a night is written: a kept folder named `name` under
/// VELNOR_PROGRAM_BENCH_NIGHTS, or a temporary folder removed afterwards.
class NightFolder {
public:
    explicit NightFolder(const std::string& name) {
        if (const char* kept = std::getenv("VELNOR_PROGRAM_BENCH_NIGHTS"); kept != nullptr && *kept != '\0') {
            path_ = fs::path(kept) / name;
        } else {
            temporary_.emplace("velnor-program-bench");
            path_ = temporary_->path();
        }
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }
    /// True when the night's lights are already there from an earlier run.
    bool written() const { return fs::is_directory(path_ / "lights") && !fitsIn(path_ / "lights").empty(); }

private:
    std::optional<velnor::test::TempDir> temporary_;
    fs::path path_;
};

void runProgram(benchmark::State& state, std::int64_t width, std::int64_t height, int lights) {
    const NightFolder dir("osc-" + std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(lights));
    velnor::test::SampleNight::Parameters parameters;
    parameters.width = width;
    parameters.height = height;
    parameters.lights = lights;
    parameters.darks = 3;
    parameters.flats = 3;
    parameters.biases = 3;
    if (!dir.written()) velnor::test::SampleNight(parameters).write(dir.path());

    std::vector<std::string> arguments = {velnor::test::stackProgram()};
    for (const auto& light : fitsIn(dir / "lights")) arguments.push_back(light.string());
    for (const auto& [option, folder] : {std::pair{"--dark", "darks"}, {"--flat", "flats"}, {"--bias", "bias"}}) {
        arguments.push_back(option);
        arguments.push_back(fitsIn(dir / folder).front().string());
    }
    arguments.push_back("-o");
    arguments.push_back((dir / "master.tiff").string());
    runArguments(state, arguments, static_cast<double>(width * height * lights) / 1e6);
}

void runMonoNight(benchmark::State& state) {
    const NightFolder dir("mono-650x500x142");
    velnor::test::SampleNight::Parameters parameters;
    parameters.width = 650;
    parameters.height = 500;
    parameters.lights = 142;
    parameters.darks = parameters.flats = parameters.biases = 0;
    parameters.starCount = 400;
    parameters.nebula = false;
    parameters.driftPerFrame = 0.5;
    parameters.ditherPixels = 2;
    if (!dir.written()) velnor::test::SampleNight(parameters).writeMonoLights(dir / "lights");
    std::vector<std::string> arguments = {velnor::test::stackProgram()};
    for (const auto& light : fitsIn(dir / "lights")) arguments.push_back(light.string());
    arguments.push_back("-o");
    arguments.push_back((dir / "master.tiff").string());
    runArguments(state, arguments, 650.0 * 500.0 * 142 / 1e6);
}

void runArguments(benchmark::State& state, const std::vector<std::string>& given, double megapixels) {
    std::vector<std::string> arguments = given;
    for (auto _ : state) {
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The program's log comes through a pipe, so each stage's start is
        // timed by the line that opens it.
        int log[2];
        if (pipe2(log, O_CLOEXEC) != 0) {
            state.SkipWithError("no pipe for the program's log");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, log[1], 1);
        const auto started = std::chrono::steady_clock::now();
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(log[1]);
        if (spawned != 0) {
            close(log[0]);
            state.SkipWithError("velnor-stack could not start");
            return;
        }
        const StageTimes stages = readStages(log[0], started);
        close(log[0]);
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
        state.counters["cores_busy"] = cpu / wall;
        state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
        state.counters["MP_per_s"] = megapixels / wall;
        // Seconds from each stage's first line to the next stage's (the last
        // to the run's end, master and preview writing included).
        std::optional<double> before;
        std::string beforeName;
        for (std::size_t k = 0; k < std::size(stageLines); ++k) {
            if (!stages.at[k]) continue;
            if (before) state.counters[beforeName] = *stages.at[k] - *before;
            before = stages.at[k];
            beforeName = stageLines[k].counter;
        }
        if (before) state.counters[beforeName] = wall - *before;
    }
}

void BM_ProgramDefaultNight(benchmark::State& state) { runProgram(state, 3008, 2008, 24); }
BENCHMARK(BM_ProgramDefaultNight)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_ProgramSmallMonoNight(benchmark::State& state) { runMonoNight(state); }
BENCHMARK(BM_ProgramSmallMonoNight)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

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
