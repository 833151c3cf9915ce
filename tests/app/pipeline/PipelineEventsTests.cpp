/*
 * Turns thrown errors into the text and the ending event a user gets, without a controller or a
 * run: both functions under test are static and take an exception_ptr. The first test compares
 * whole events, the second mostly the sentences inside them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "app/pipeline/PipelineController.hpp"
#include "core/stretch/PostStackError.hpp"
#include "core/tools/StarNetTools.hpp"
#include "core/tools/StarSeparator.hpp"

using namespace velnor;
using namespace velnor::app;
namespace fs = std::filesystem;

namespace {

using Controller = PipelineController;
using Event = Controller::Event;

// Provokes a genuine filesystem_error instead of building one by hand. If nothing were thrown the
// null result would stop the test at its ASSERT_TRUE.
std::exception_ptr missingFileError() {
    try {
        (void)fs::file_size("/velnor-no-such-folder/master.tiff");
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace

TEST(PipelineEvents, RunErrorsBecomeTheirEndingEvents) {
    const auto notAccepted = StarNetToolError::termsNotAccepted(StarNetTool::starNet2, "/opt/free/LICENSE.txt");
    struct Case {
        std::exception_ptr error;
        Event expected;
    };
    // Cancellation has an ending of its own and is not a failure. The flag in Failed is true for
    // the star separator's toolNotFound alone; the StarNet tool's notFound leaves it false. Terms
    // not accepted get a second sentence appended that says where to review them.
    const Case cases[] = {
        {std::make_exception_ptr(CancellationError()), Event{Event::Cancelled{}}},
        {std::make_exception_ptr(StarSeparationError::toolNotFound()),
         Event{Event::Failed{StarSeparationError::toolNotFound().what(), true}}},
        {std::make_exception_ptr(StarSeparationError::toolFailed("exit 3")),
         Event{Event::Failed{StarSeparationError::toolFailed("exit 3").what(), false}}},
        {std::make_exception_ptr(notAccepted),
         Event{Event::Failed{std::string(notAccepted.what()) + " Review them in Settings, Tools.", false}}},
        {std::make_exception_ptr(StarNetToolError::notFound(StarNetTool::starNet2)),
         Event{Event::Failed{StarNetToolError::notFound(StarNetTool::starNet2).what(), false}}},
        {std::make_exception_ptr(PipelineNotReady()),
         Event{Event::Failed{"the picture is being processed, try again when it is done", false}}},
    };
    for (const auto& c : cases) {
        const Event event = Controller::endingEvent(c.error);
        EXPECT_EQ(event, c.expected) << Controller::sentence(c.error);
        EXPECT_TRUE(event.isEnding());
    }
}

TEST(PipelineEvents, SentencesAreTheErrorsOwnOrTheSystemsText) {
    const auto missing = missingFileError();
    ASSERT_TRUE(missing);
    // what() of a filesystem_error also carries a "filesystem error" prefix and the path; the
    // sentence must be the bare text of the error code, here ENOENT.
    EXPECT_EQ(Controller::sentence(missing), std::generic_category().message(ENOENT));
    EXPECT_EQ(Controller::sentence(missing).find("filesystem error"), std::string::npos);
    EXPECT_EQ(Controller::endingEvent(missing), (Event{Event::Failed{"No such file or directory", false}}));

    // what() would read "open: Permission denied"; the context given to the constructor has to be
    // dropped.
    EXPECT_EQ(Controller::sentence(std::make_exception_ptr(std::system_error(EACCES, std::generic_category(), "open"))),
              "Permission denied");
    EXPECT_EQ(Controller::sentence(std::make_exception_ptr(PostStackError(PostStackError::Kind::statisticsMissing))),
              PostStackError(PostStackError::Kind::statisticsMissing).what());
    // An error without a system code keeps its own what() unchanged.
    EXPECT_EQ(Controller::sentence(std::make_exception_ptr(std::runtime_error("Plain trouble."))), "Plain trouble.");
    // A thrown int has no what() at all, so some non-empty fallback text is all that is required.
    EXPECT_FALSE(Controller::sentence(std::make_exception_ptr(42)).empty());
    // Memory that ran out says so, naming the work when the caller does.
    const auto outOfMemory = std::make_exception_ptr(std::bad_alloc());
    EXPECT_EQ(Controller::sentence(outOfMemory), "Not enough memory to finish this work.");
    // The second argument replaces "finish this work" after "Not enough memory to"; endingEvent()
    // is called without one and so gives the general wording.
    EXPECT_EQ(Controller::sentence(outOfMemory, "stack these frames"), "Not enough memory to stack these frames.");
    EXPECT_EQ(Controller::endingEvent(outOfMemory),
              (Event{Event::Failed{"Not enough memory to finish this work.", false}}));
    // The counterpart to the endings above: a stage is progress, and a listener that took it for
    // an ending would stop waiting too early.
    EXPECT_FALSE(Event{Event::Stage{ChainStage::preparing}}.isEnding());
}
