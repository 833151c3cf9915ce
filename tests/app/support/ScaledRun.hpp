#pragma once
// Runs a test at a display scale: the scale of a Qt program is fixed when its
// application starts, so a test that needs another one runs again, alone, in a
// child of this program started at that scale.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>

namespace velnor::app::testing {

/// True when this program runs at `factor` (its QT_SCALE_FACTOR): the test goes
/// on. Otherwise runs the current test in a child program at that scale,
/// expects it to pass, and returns false: the test ends there.
inline bool runsAtScale(const char* factor) {
    if (qgetenv("QT_SCALE_FACTOR") == factor) return true;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(factor));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("--gtest_filter=%1.%2")
                     .arg(QString::fromUtf8(test->test_suite_name()), QString::fromUtf8(test->name()))});
    EXPECT_TRUE(child.waitForFinished(240000));
    const std::string output = child.readAll().toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(child.exitCode(), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return false;
}

}  // namespace velnor::app::testing
