// velnor-stack: stacks light frames into a linear master and develops a
// preview from it, or develops one existing master (--restretch).
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli/CommandLine.hpp"
#include "cli/Console.hpp"
#include "cli/DevelopRun.hpp"
#include "cli/HelpText.hpp"
#include "cli/Interrupt.hpp"
#include "cli/StackSettings.hpp"
#include "cli/StackingRun.hpp"
#include "core/util/LargePages.hpp"
#include "core/util/OutputLock.hpp"
#include "core/util/OutOfMemoryError.hpp"

using namespace velnor;

int main(int argc, char** argv) {
    LargePages::settleHeap();
    Console::start();
    Interrupt::install();
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

    StackSettings settings;
    try {
        if (CommandLine::scan(arguments, settings, Console::errorLine) == CommandLine::Scan::help) {
            Console::printLine(HelpText::text());
            return 0;
        }
        CommandLine::check(settings, Console::printLine);
        // Static, so that the lock files go also when a failure ends the program through exit().
        static std::optional<OutputLock> outputLock;
        outputLock.emplace(CommandLine::lockOutputs(settings));
        CommandLine::checkCompanions(settings);
        CommandLine::checkListedVersion(settings);
    } catch (const CommandLineError& error) {
        CommandLine::fail(error.what());
    } catch (const std::bad_alloc&) {
        CommandLine::failRender(OutOfMemoryError("check the inputs"));
    } catch (const std::exception& error) {
        CommandLine::failRender(error);
    }

    try {
        if (settings.restretch)
            DevelopRun::run(settings);
        else
            StackingRun::run(settings);
    } catch (const CancellationError&) {
        // Ctrl-C, SIGTERM or a closed terminal: the work has unwound and
        // removed its cache and temporary files, and the outputs are put in
        // place only after the last check for a cancellation, so nothing new
        // is on disk; a cancellation is no failure.
        Console::errorLine("Cancelled: nothing was written, and any earlier file at " +
                           CommandLine::location(settings.outPath).string() + " was kept.");
        return Interrupt::exitStatus();
    } catch (const CommandLineError& error) {
        CommandLine::fail(error.what());
    } catch (const std::bad_alloc&) {
        // The steps name what they were doing; this is what is left.
        CommandLine::failRender(OutOfMemoryError(settings.restretch ? "develop the master" : "stack the frames"));
    } catch (const std::exception& error) {
        CommandLine::failRender(error);
    }
    Console::clearProgress();
    return 0;
}
