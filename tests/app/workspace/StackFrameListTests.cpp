// The frame list of the stacking workspace as the user meets it: frames that
// are gone, frames the run would leave out, detail lines too long for the
// column, and the frame strip's warning.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "app/ground/Strings.hpp"
#include "app/kit/Panel.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/workspace/FrameStrip.hpp"
#include "app/workspace/StackFramesCard.hpp"
#include "app/workspace/StackInspectorView.hpp"
#include "app/workspace/StackSettingCards.hpp"
#include "core/project/StackRecord.hpp"
#include "tests/app/support/ScaledRun.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/workspace/WorkspaceViewFixture.hpp"
#include "tests/support/FitsFileWriter.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using testing::row;

// Milliseconds, and an upper bound rather than a delay: the wait ends as soon as its condition
// holds, so a large value costs nothing on a fast machine.
constexpr int timeout = 20000;

/// A FITS light of the given size on disk.
fs::path light(const fs::path& path, std::int64_t width, std::int64_t height) {
    // Succeeds when the folder is already there, so several lights can be written into one folder
    // by calling this again.
    fs::create_directories(path.parent_path());
    // One sample per pixel, so an 8 by 6 light gets 48, each of value 1000. These tests look at
    // the frame's size and whether its file exists, not at its picture.
    const std::vector<std::uint16_t> samples(static_cast<std::size_t>(width * height), 1000);
    test::FitsFileWriter::writeUInt16(path, width, height, samples, {});
    return path;
}

/// The stacking column on a model whose header reads and checks are real.
struct Column {
    // Members are destroyed in reverse order, so the folder outlives the model that refers to
    // files in it.
    test::TempDir dir;
    testing::ModelFixture f;
    testing::RecordingOpener opener;
    SensorChoice sensor;
    // Parent and owner of the view. It stands after the model, the sensor choice and the opener so
    // that it is destroyed first, while the references the view was built with are still good.
    QWidget slot;
    StackInspectorView* view = nullptr;

    Column() {
        slot.setFixedSize(StackInspectorView::idealColumnWidth, 900);
        view = new StackInspectorView(*f.model, sensor, opener, &slot);
        // The slot has no layout, so the view would keep its own default size if it were not
        // stretched over the slot by hand.
        view->setGeometry(slot.rect());
        slot.show();
        // Lets the posted layout and show events run; row rectangles and visibility read before
        // that could be those of an unfinished layout.
        QApplication::processEvents();
    }
    StackModel& model() { return *f.model; }
    // Turns the event loop until the model has no header reads left, then once more so that
    // updates queued by the last read reach the widgets before a test looks at them.
    void awaitHeaders() {
        QTRY_VERIFY_WITH_TIMEOUT(!model().headersPending(), timeout);
        QApplication::processEvents();
    }
    FrameListView* list() { return view->framesCard()->section()->list(); }
    /// The listed row of this file.
    QModelIndex rowOf(const std::string& name) {
        // The position in this vector is used as the row number of the list model, so the two must
        // stay in the same order.
        const auto& rows = view->framesCard()->section()->rows()->rows();
        for (std::size_t i = 0; i < rows.size(); ++i)
            if (rows[i].url.filename() == name) return view->framesCard()->section()->rows()->index(static_cast<int>(i));
        // A fatal assertion can't be used in a function that returns a value. The failure is
        // recorded here and an invalid index goes back, which callers may test with ASSERT_TRUE
        // before going on.
        ADD_FAILURE() << "no listed row " << name;
        return {};
    }
    // Asks the row delegate where it puts the check box instead of fixing a position. The row's
    // rectangle is in the viewport's coordinates, so the click has to go to the viewport and not
    // to the list itself.
    void clickCheckBox(const QModelIndex& index) {
        const QPoint at = FrameRowDelegate::checkBoxRect(list()->visualRect(index)).center();
        QTest::mouseClick(list()->viewport(), Qt::LeftButton, {}, at);
        QApplication::processEvents();
    }
};

TEST(StackFrameList, AMissingFrameReopensCheckedAndHoldsTheRunBackUntilUnchecked) {
    Column c;
    const fs::path lights = c.dir.path() / "M42" / "lights";
    std::vector<std::string> paths;
    for (const char* name : {"L_1.fits", "L_2.fits", "L_3.fits"}) paths.push_back(light(lights / name, 8, 6).string());
    StackRecord record;
    record.lights = paths;
    // The third light is moved away after the stack.
    fs::rename(paths[2], c.dir.path() / "L_3.fits");
    // The rename has to come before this load: the record still names the old path, and a file
    // absent from that path is what marks the frame as missing.
    c.model().load(record, c.dir.path() / "stack.tiff", std::nullopt);
    c.awaitHeaders();

    // Looked up only after the headers are in, and looked up again after each click below, because
    // a model index is meant for use at once and not across changes to its model.
    const QModelIndex gone = c.rowOf("L_3.fits");
    ASSERT_TRUE(gone.isValid());
    EXPECT_TRUE(gone.data(FrameListModel::missingRole).toBool());
    // Missing and still included is the pair that holds the run back. Unchecking the frame below
    // leaves it missing but lifts the blocker.
    EXPECT_TRUE(gone.data(FrameListModel::includedRole).toBool());
    EXPECT_EQ(gone.data(FrameListModel::detailTextRole).toString(), "Missing");
    EXPECT_EQ(c.model().blocker(), Strings::Stack::framesMissing(1));
    EXPECT_EQ(c.view->statusLabel()->text().toStdString(), Strings::Stack::framesMissing(1));
    EXPECT_TRUE(c.view->statusLabel()->isVisible());
    EXPECT_FALSE(c.view->startButton()->isEnabled());
    testing::saveScreenshot(c.slot, "stack-missing-frame-blocker");

    // Its check box takes clicks: unchecked the run may start, checked again it may not.
    c.clickCheckBox(gone);
    EXPECT_FALSE(c.rowOf("L_3.fits").data(FrameListModel::includedRole).toBool());
    // Two included lights remain, which is just enough to stack. With one fewer, the blocker about
    // too few lights would take this one's place.
    EXPECT_EQ(c.model().blocker(), std::nullopt);
    EXPECT_TRUE(c.view->startButton()->isEnabled());
    c.clickCheckBox(c.rowOf("L_3.fits"));
    EXPECT_TRUE(c.rowOf("L_3.fits").data(FrameListModel::includedRole).toBool());
    EXPECT_EQ(c.model().blocker(), Strings::Stack::framesMissing(1));
}

/// Lights of these sizes added as a folder, in this order, and what the list makes of them.
struct SizeCase {
    const char* name;
    // Width and height of each light; entry 0 becomes L_1.fits, entry 1 L_2.fits and so on.
    std::vector<std::pair<int, int>> sizes;
    // Read by the same index as the sizes, as are the warnings, so the three lists of a case must
    // have the same length.
    std::vector<bool> included;
    // An empty text stands for a light that gets no remark about its size.
    std::vector<std::string> warnings;
    // Without a value, the run may start and the button must be enabled.
    std::optional<std::string> blocker;
};

// GoogleTest finds this by its name and argument types, and prints the case's name instead of the
// raw bytes of the struct.
void PrintTo(const SizeCase& cell, std::ostream* out) { *out << cell.name; }

class LightSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(LightSizes, LightsTheRunWouldLeaveOutComeInUncheckedWithItsReason) {
    const SizeCase& cell = GetParam();
    Column c;
    const fs::path folder = c.dir.path() / "lights";
    for (std::size_t i = 0; i < cell.sizes.size(); ++i)
        light(folder / ("L_" + std::to_string(i + 1) + ".fits"), cell.sizes[i].first, cell.sizes[i].second);
    // Without a place for the project the model reports a blocker of its own, and the cases that
    // expect none would fail.
    c.model().setOutputURL(c.dir.path() / "night.velnor");
    c.model().add({folder});
    c.awaitHeaders();

    for (std::size_t i = 0; i < cell.sizes.size(); ++i) {
        SCOPED_TRACE(i);
        const QModelIndex index = c.rowOf("L_" + std::to_string(i + 1) + ".fits");
        EXPECT_EQ(index.data(FrameListModel::includedRole).toBool(), cell.included[i]);
        const QString detail = index.data(FrameListModel::detailTextRole).toString();
        if (cell.warnings[i].empty()) {
            // The line may still hold other parts, such as the mark of the reference light, so
            // only the word that belongs to a size remark is ruled out.
            EXPECT_FALSE(detail.contains(QStringLiteral("pixels"))) << detail.toStdString();
        } else {
            // The full line is compared, so nothing may stand before or after the reason.
            EXPECT_EQ(detail.toStdString(), cell.warnings[i]);
            EXPECT_EQ(index.data(FrameListModel::detailStyleRole).toInt(), static_cast<int>(FrameDetailStyle::warning));
        }
    }
    EXPECT_EQ(c.model().blocker(), cell.blocker);
    EXPECT_EQ(c.view->startButton()->isEnabled(), !cell.blocker.has_value());
}

// The remark gives the light's own size first and the others' second. It fits each case with mixed
// sizes because the odd light is 4x3 among 8x6 in all of them.
const std::string refused = "4x3 pixels, unlike the other lights' 8x6";

// The first two cases hold the same sizes in a different order: two lights of 8x6 outvote one of
// 4x3 whether it comes last or first. Only the tie in the third case is settled by order.
INSTANTIATE_TEST_SUITE_P(
    StackFrameList, LightSizes,
    ::testing::Values(SizeCase{"oddLast", {{8, 6}, {8, 6}, {4, 3}}, {true, true, false}, {"", "", refused}, std::nullopt},
                      SizeCase{"oddFirst", {{4, 3}, {8, 6}, {8, 6}}, {false, true, true}, {refused, "", ""}, std::nullopt},
                      // Two lights of two sizes: the earlier one's is the night's, and one light cannot be stacked.
                      SizeCase{"twoSizes",
                               {{8, 6}, {4, 3}},
                               {true, false},
                               {"", refused},
                               "Add at least two light frames."},
                      SizeCase{"oneSize", {{8, 6}, {8, 6}}, {true, true}, {"", ""}, std::nullopt}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

/// A detail line too long for its row, and what must still read when it is drawn.
struct LongDetail {
    const char* name;
    // Names the file on disk and is also handed to the shortening, which needs to know what part
    // of the line is the name.
    std::string fileName;
    std::string text;
    // Pieces of the text that must survive whole; the rest may be cut.
    std::vector<QString> kept;
};

void PrintTo(const LongDetail& cell, std::ostream* out) { *out << cell.name; }

class ShortenedDetails : public ::testing::TestWithParam<LongDetail> {};

TEST_P(ShortenedDetails, KeepTheReasonAndGiveUpTheFileNameAndFiguresFirst) {
    const LongDetail& cell = GetParam();
    Column c;
    // Left out, so that the line is the warning alone (no "Reference" is added).
    StackFrame frame = row(testing::touch(c.dir.path() / "night" / cell.fileName), FrameKind::light, false);
    // The complete line goes in as the warning, so a case can spell out any mix of caption,
    // verdicts and reason. The assertion further down makes sure the model hands it back
    // unchanged.
    frame.warning = cell.text;
    c.model().setFrames({frame});
    QApplication::processEvents();
    const QModelIndex index = c.rowOf(cell.fileName);
    ASSERT_TRUE(index.isValid());
    const QString text = index.data(FrameListModel::detailTextRole).toString();
    ASSERT_EQ(text.toStdString(), cell.text);
    // As wide as the real row draws it.
    const QRect line = FrameRowDelegate::detailRect(c.list()->visualRect(index), FrameDetailStyle::warning);
    const QFontMetrics metrics(Panel::captionFont());
    // Guards the case itself: if a font or row change made the line fit, the checks below would
    // pass without any shortening having happened.
    ASSERT_GT(metrics.horizontalAdvance(text), line.width()) << "the line fits: nothing to shorten";
    const QString shown =
        FrameRowDelegate::shownDetail(text, Panel::captionFont(), line.width(), QString::fromStdString(cell.fileName));
    EXPECT_LE(metrics.horizontalAdvance(shown), line.width()) << shown.toStdString();
    for (const QString& part : cell.kept) EXPECT_TRUE(shown.contains(part)) << shown.toStdString();
}

// Kept pieces may stop inside a word. In the last case "400x300 pixels, unl" ends within "unlike",
// so the middle of the reason may be cut while both sizes must still show.
INSTANTIATE_TEST_SUITE_P(
    StackFrameList, ShortenedDetails,
    ::testing::Values(
        LongDetail{"unreadable",
                   "Light_20240301-213612_30s_truncated_0004.fits",
                   "30 s \u00b7 Gain 100 \u00b7 FITS data shorter than header promises: "
                   "Light_20240301-213612_30s_truncated_0004.fits",
                   {"FITS data shorter than header promises"}},
        LongDetail{"verdicts",
                   "L_0007.fits",
                   "Soft, 69 % above median; Brighter sky, 8 % above median; Few stars, 41 % of median",
                   {"Soft", "Brighter sky", "Few stars"}},
        LongDetail{"reference",
                   "Light_20240301-213612_120s_0001.fits",
                   "120 s \u00b7 Gain 100 \u00b7 Light 100 % of the clearest \u00b7 Reference \u00b7 "
                   "Exposure 120 s, most lights are 300 s",
                   {"Reference", "Exposure 120 s"}},
        // The caption goes before the figures that say why the size is refused.
        LongDetail{"sizeRefused",
                   "Light_20240301-213612_30s_0004.fits",
                   "30 s \u00b7 Gain 100 \u00b7 400x300 pixels, unlike the other lights' 800x600",
                   {"400x300 pixels, unl", "800x600"}}),
    [](const ::testing::TestParamInfo<LongDetail>& info) { return std::string(info.param.name); });

TEST(StackFrameList, TheStripsWarningKeepsItsHeightAtScaleOneAndAHalf) {
    // The checks below hold only at this scale, so the body ends here when the helper answers
    // false.
    if (!testing::runsAtScale("1.5")) return;
    ASSERT_DOUBLE_EQ(qApp->devicePixelRatio(), 1.5);
    test::TempDir dir;
    testing::ModelFixture f;
    StackFrame plain = row(testing::touch(dir.path() / "a.fits"));
    StackFrame warned = row(testing::touch(dir.path() / "b.fits"));
    warned.warning = Strings::Stack::warnExposure(60, 120);
    f.model->setFrames({plain, warned});
    QWidget window;
    auto* strip = new FrameStrip(*f.model, &window);
    window.resize(700, 60);
    window.show();
    f.model->setFrameSelection({plain.url});
    QApplication::processEvents();
    // The selected frame has no warning, so the height taken next is the one without the caution
    // and serves as the measure.
    ASSERT_FALSE(strip->cautionView()->isVisible());
    const int height = strip->sizeHint().height();
    f.model->setFrameSelection({warned.url});
    QApplication::processEvents();
    ASSERT_TRUE(strip->cautionView()->isVisible());
    EXPECT_EQ(strip->sizeHint().height(), height);
    const auto* triangle = strip->cautionView()->findChild<QLabel*>();
    ASSERT_NE(triangle, nullptr);
    const QPixmap symbol = triangle->pixmap();
    EXPECT_EQ(symbol.deviceIndependentSize().toSize(), QSize(12, 12));
    // Twelve logical pixels times 1.5 give 18 device pixels. A picture made at scale one would
    // hold 12 and be stretched when drawn.
    EXPECT_EQ(symbol.size(), QSize(18, 18));
}

}  // namespace
}  // namespace velnor::app
