#pragma once
#include <string>

namespace velnor::test {

// Where this build's tree and programs are. The paths live in one source that the build folder makes
// (BuiltPaths.cpp, from tests/support/BuiltPaths.cpp.in), not on every test's command line, so a test's object
// file does not depend on the folder the tree was cloned into and the compiler cache serves it to any clone.

/// The source tree the build was configured from.
const std::string& sourceDir();
/// The fixtures shared by the tests (tests/fixtures).
const std::string& sharedFixtures();
/// The stand-in for the RC-Astro tool.
const std::string& fakeRcAstro();
/// The stand-in for StarNet2 and DeepSNR.
const std::string& fakeStarNet();
/// The licence text that comes with the StarNet2 stand-in.
const std::string& fakeStarNetLicence();
/// velnor-stack as built; empty when the build has no command line.
const std::string& stackProgram();
/// The preloaded library that gives velnor-stack a small memory budget; empty without the command line.
const std::string& smallMemoryLibrary();
/// The desktop application as built; empty when the build has no application.
const std::string& appProgram();
/// Where the view tests save their screenshots.
const std::string& screenshotDir();

}  // namespace velnor::test
