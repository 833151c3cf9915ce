/*
 * Renders the same fit picture through OpenGL and through the CPU and compares the results, then
 * checks the fallback when OpenGL cannot start. The renderer choice travels with the build's
 * configuration, so the CPU picture needs a second build of the same recipe. The fallback test
 * starts its own executable again, with an environment variable telling the child which half of
 * the body to run.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

#include <cmath>
#include <cstdlib>

#include "tests/app/pipeline/PipelineControllerWorld.hpp"

using namespace velnor;
using namespace velnor::app;
using namespace velnor::app::testing;

// The fit render on the GPU (llvmpipe under Xvfb) against the CPU render of the same recipe.
TEST_F(PipelineControllerTest, TheGpuFitRenderMatchesTheCpuOneAndUploadsOncePerSnapshot) {
    MetalPreviewRenderer::prepareSurface();
    std::shared_ptr<MetalPreviewRenderer> made;
    int renderersMade = 0;
    Controller::Hooks hooks;
    // Keeps a second reference to the renderer the controller gets, so the test can read its
    // buffer count, and counts how often one is asked for.
    hooks.makeRenderer = [&] {
        ++renderersMade;
        made = std::make_shared<MetalPreviewRenderer>();
        return made;
    };
    controller->setHooks(hooks);
    openMaster();
    const Recipe recipe = cropped(starlessRecipe(), baseCrop);
    ASSERT_TRUE(build(recipe).isDone());

    const auto gpu = controller->renderFit(recipe, false, false).wait();
    ASSERT_EQ(renderersMade, 1);
    // Taken after the first render, so the buffers that one needed are allowed; a repeat on the
    // same snapshot must add none.
    const std::size_t buffers = made->buffersMade();
    const auto again = controller->renderFit(recipe, false, false).wait();
    EXPECT_EQ(again.snapshot, gpu.snapshot);
    EXPECT_EQ(made->buffersMade(), buffers) << "the proxy was uploaded again";
    EXPECT_EQ(renderersMade, 1);

    PipelineConfiguration cpuOnly;
    cpuOnly.previewRenderer = PreviewRendererSetting::cpu;
    ASSERT_TRUE(build(recipe, cpuOnly).isDone());
    const auto cpu = controller->renderFit(recipe, false, false).wait();
    // Still 1 after the CPU build: had the configuration been ignored, the comparison below could
    // be the GPU against itself.
    EXPECT_EQ(renderersMade, 1);

    ASSERT_EQ(gpu.image.size(), cpu.image.size());
    // Both pictures go to one format with four bytes per pixel, so the rows can be compared byte
    // by byte.
    const QImage a = gpu.image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    const QImage b = cpu.image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    std::size_t close = 0, total = 0;
    for (int y = 0; y < a.height(); ++y) {
        const uchar* left = a.constScanLine(y);
        const uchar* right = b.constScanLine(y);
        for (int i = 0; i < a.width() * 4; ++i, ++total)
            if (std::abs(static_cast<int>(left[i]) - static_cast<int>(right[i])) <= 1) ++close;
    }
    // For 600 × 400 pixels that is 960000 bytes, of which at most 960 may differ by more than one
    // level. Rounding differs between the two renderers, so exact equality would be too strict.
    EXPECT_GE(static_cast<double>(close) / static_cast<double>(total), 0.999);
    EXPECT_NEAR(gpu.clippedBlack, cpu.clippedBlack, 1e-3);
    EXPECT_NEAR(gpu.clippedWhite, cpu.clippedWhite, 1e-3);
    ASSERT_EQ(gpu.histogram.channels.size(), 3u);
}

// A display without OpenGL: the real renderer cannot start, the first fit render
// logs the failure once and returns the CPU picture; the next one goes straight
// to the CPU. Run in a child whose display has no OpenGL integration.
TEST_F(PipelineControllerTest, WithoutOpenGLTheFitRenderFallsBackToTheCpu) {
    // Set by the parent half below. The child must return before reaching that half, or it would
    // start children of its own.
    if (qEnvironmentVariableIsSet("VELNOR_NO_GL_CHILD")) {
        MetalPreviewRenderer::prepareSurface();
        std::vector<std::string> lines;
        // Qt takes a plain function pointer as handler, so the lambda cannot capture; this static
        // pointer leads it to the local list.
        static std::vector<std::string>* caught = nullptr;
        caught = &lines;
        const QtMessageHandler previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
                if (type == QtCriticalMsg && context.category && std::string(context.category) == "velnor.preview")
                    caught->push_back(message.toStdString());
            });
        openMaster();
        const Recipe recipe = cropped(starlessRecipe(), baseCrop);
        ASSERT_TRUE(build(recipe).isDone());
        const auto first = controller->renderFit(recipe, false, false).wait();
        const auto second = controller->renderFit(recipe, false, false).wait();
        // Put back before the checks: a failing ASSERT leaves the function, and `lines` would be
        // gone while the handler still pointed to it.
        qInstallMessageHandler(previous);
        ASSERT_EQ(lines.size(), 1u);
        // Only the start is compared, since the text after the colon is the renderer's own reason.
        EXPECT_EQ(lines[0].rfind("Metal preview failed, CPU proxy until the next build: ", 0), 0u) << lines[0];
        EXPECT_EQ(first.image.size(), QSize(600, 400));
        EXPECT_EQ(second.image.size(), QSize(600, 400));
        EXPECT_EQ(first.histogram.channels.size(), 3u);
        return;
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VELNOR_NO_GL_CHILD", "1");
    environment.insert("QT_QPA_PLATFORM", "xcb");
    // The xcb platform still opens windows on the display, but without a GL integration no context
    // can be created.
    environment.insert("QT_XCB_GL_INTEGRATION", "none");
    QProcess child;
    child.setProcessEnvironment(environment);
    // Both output streams are joined, so the message of a failed exit code shows what the child
    // printed.
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_filter=PipelineControllerTest.WithoutOpenGLTheFitRenderFallsBackToTheCpu"});
    ASSERT_TRUE(child.waitForFinished(240000));
    // Asked before the exit code, which means nothing after a crash.
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
}
