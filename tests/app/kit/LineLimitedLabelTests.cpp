/*
 * Checks how text is broken and cut to a number of lines, and how tall a label becomes as a
 * result. Widths are measured from the font in use, so the expectations do not depend on which
 * font is installed.
 */
#include "app/kit/LineLimitedLabel.hpp"

#include <QFontMetrics>

#include <gtest/gtest.h>

namespace velnor::app {
namespace {

TEST(LineLimitedLabel, WrapsAtWordsAndElidesTheLastAllowedLine) {
    const QFont font;
    const QFontMetrics metrics(font);
    const QString word = QStringLiteral("frames");
    // Room for two words and 2 px to spare, but not for a third word.
    const int width = metrics.horizontalAdvance(QStringLiteral("frames frames")) + 2;

    // Fits on one line.
    EXPECT_EQ(LineLimitedLabel::shownLines(word, font, width, 2), QStringList{word});
    // Needs exactly two lines: both shown whole.
    EXPECT_EQ(LineLimitedLabel::shownLines(QStringLiteral("frames frames frames"), font, width, 2),
              (QStringList{QStringLiteral("frames frames"), word}));
    // Needs three: the second line ends in an ellipsis and fits the width.
    const QStringList cut =
        LineLimitedLabel::shownLines(QStringLiteral("frames frames frames frames frames"), font, width, 2);
    // Guards front() and back(), which must not be called on an empty list.
    ASSERT_EQ(cut.size(), 2);
    EXPECT_EQ(cut.front(), QStringLiteral("frames frames"));
    EXPECT_TRUE(cut.back().endsWith(QChar(0x2026))) << cut.back().toStdString();
    EXPECT_LE(metrics.horizontalAdvance(cut.back()), width);
    // Nothing to show.
    EXPECT_TRUE(LineLimitedLabel::shownLines(QString(), font, width, 2).isEmpty());
    EXPECT_TRUE(LineLimitedLabel::shownLines(word, font, 0, 2).isEmpty());
}

TEST(LineLimitedLabel, HeightFollowsTheShownLinesAndTextStaysWhole) {
    LineLimitedLabel label(2);
    const QString long_ = QStringLiteral("15 frames are missing on disk. Uncheck or remove them, or put them back.");
    label.setText(long_);
    const int spacing = label.fontMetrics().lineSpacing();
    const int narrow = label.fontMetrics().horizontalAdvance(QStringLiteral("15 frames are")) + 4;
    // Only the first three words fit a line, so the whole sentence needs more than two lines and
    // the limit caps the height.
    EXPECT_EQ(label.heightForWidth(narrow), 2 * spacing);
    EXPECT_EQ(label.heightForWidth(100000), spacing);
    // Cutting affects only what is drawn; text() still returns the full sentence.
    EXPECT_EQ(label.text(), long_);
}

}  // namespace
}  // namespace velnor::app
