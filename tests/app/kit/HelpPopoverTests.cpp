/*
 * Sends clicks at window level to help buttons and checks what a user would then see: which popup
 * is open, its margins, fonts and colours, and how it closes. Most tests build a Row, which shows
 * a window and waits until it is exposed, send clicks through click(), and read the result back
 * from the button, from popup() and from the application's active popup. Labels inside the popup
 * are found by object name, so renaming them in the widget breaks these tests. A running
 * QApplication is needed throughout.
 */
#include "app/kit/HelpPopover.hpp"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

#include "app/kit/Panel.hpp"
#include "tests/app/support/Screenshot.hpp"

namespace velnor::app {
namespace {

// Must stay long enough to wrap into at least three lines at HelpPopover::textWidth, because the
// layout test counts them.
const QString longText = QStringLiteral(
    "Lifts the faint outer parts of the nebula without pushing the bright core into white. Higher values reveal more "
    "of the dust around the object and also more of the sky noise.");

/// A row as the inspector lays them out: a label, its help button, another label and its help button.
struct Row {
    // Parent of the labels and buttons, so destroying the row deletes them and leaves the pointers
    // below dangling.
    QWidget widget;
    HelpPopover* first = nullptr;
    HelpPopover* second = nullptr;
    QLabel* leading = nullptr;

    // The detail goes to the first button only; the second one has a fixed text and no detail.
    Row(const QString& text, const std::optional<QString>& detail) {
        auto* layout = new QHBoxLayout(&widget);
        leading = new QLabel(QStringLiteral("Stretch"), &widget);
        layout->addWidget(leading);
        first = new HelpPopover(text, detail, &widget);
        layout->addWidget(first);
        layout->addWidget(new QLabel(QStringLiteral("Black point"), &widget));
        second = new HelpPopover(QStringLiteral("Where the darkest sky sits."), std::nullopt, &widget);
        layout->addWidget(second);
        layout->addStretch();
        widget.resize(420, 40);
        widget.move(40, 40);
        widget.show();
        // An ASSERT cannot be used in a constructor, because it returns a value-less return from
        // the function. A window that is not exposed in time is recorded as a failure and the test
        // runs on.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&widget));
    }
};

/// A click as the window system delivers it: to the window under the pointer,
/// so an open popup sees it first (and closes when it lands outside).
void click(QWidget* target) {
    // The window handle is null until the window has been shown, so a Row must be built before
    // anything is clicked. The position is mapped because the QWindow form of mouseClick takes
    // window coordinates.
    QWidget* window = target->window();
    QTest::mouseClick(window->windowHandle(), Qt::LeftButton, {}, target->mapTo(window, target->rect().center()));
}

// Returns null when the popup has no label of that name, which is how a missing detail is
// detected. The popup itself must not be null.
QLabel* label(QFrame* popup, const char* name) { return popup->findChild<QLabel*>(QLatin1String(name)); }

/// Whether a run of narrow letters is as wide as a run of wide ones.
bool oneWidth(const QFont& font) {
    const QFontMetricsF metrics(font);
    // Both strings have seven characters, so their advances match when every glyph has the same
    // width. The tolerance absorbs rounding in the metrics.
    return std::abs(metrics.horizontalAdvance(QStringLiteral("iiiiil.")) -
                    metrics.horizontalAdvance(QStringLiteral("WWWWMm_"))) < 0.05;
}

TEST(HelpPopover, TheDetailFontIsMonospacedWhateverFontsAreInstalled) {
    // The test machine's setup installs the DejaVu faces; whichever family the
    // system offers as its fixed font, a proportional one is never kept.
    const QFont proportional(QStringLiteral("DejaVu Sans"), 11);
    // A precondition: if the system replaced this family with a monospaced one, the checks below
    // would prove nothing.
    ASSERT_FALSE(oneWidth(proportional));
    EXPECT_FALSE(HelpPopover::hasOneGlyphWidth(proportional));
    const QFont chosen = HelpPopover::monospaced(proportional);
    EXPECT_TRUE(oneWidth(chosen)) << QFontInfo(chosen).family().toStdString();
    // Only the face may change; the requested size of 11 points has to survive the replacement.
    EXPECT_DOUBLE_EQ(chosen.pointSizeF(), 11);
    const QFont mono(QStringLiteral("DejaVu Sans Mono"), 11);
    ASSERT_TRUE(oneWidth(mono));
    EXPECT_EQ(HelpPopover::monospaced(mono), mono);

    const QFont detail = HelpPopover::detailFont();
    EXPECT_TRUE(oneWidth(detail)) << QFontInfo(detail).family().toStdString();
}

TEST(HelpPopover, IsAFlatHelpButton) {
    HelpPopover button(QStringLiteral("Text"));
    EXPECT_EQ(button.accessibleName(), QStringLiteral("Help"));
    EXPECT_TRUE(button.isCheckable());
    EXPECT_FALSE(button.isShown());
    // There is no popup before the first opening, so callers have to expect null here.
    EXPECT_EQ(button.popup(), nullptr);
    EXPECT_FALSE(button.sizeHint().isEmpty());
}

TEST(HelpPopover, ClickOpensOnlyItsOwnPopupWithTextAndDetail) {
    Row row(longText, QStringLiteral("--stretch-lift 0.35"));
    testing::saveScreenshot(row.widget, "help-popover-row");
    click(row.first);

    ASSERT_TRUE(row.first->isShown());
    EXPECT_TRUE(row.first->isChecked());
    EXPECT_FALSE(row.second->isShown());
    EXPECT_FALSE(row.second->isChecked());
    QFrame* popup = row.first->popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(popup->windowType(), Qt::Popup);
    EXPECT_EQ(QApplication::activePopupWidget(), popup);

    QLabel* text = label(popup, "helpText");
    QLabel* detail = label(popup, "helpDetail");
    ASSERT_NE(text, nullptr);
    ASSERT_NE(detail, nullptr);
    const QRect content = popup->contentsRect();
    // The 12 px margins are measured from contentsRect, which leaves out the popup's frame.
    // QRect::right() is the last column inside, hence the - 1: with content starting at 0 and a
    // text width of w, the label ends at w + 11, the content at w + 23, and the difference is 12.
    EXPECT_EQ(text->width(), HelpPopover::textWidth);
    EXPECT_EQ(text->x() - content.left(), 12);
    EXPECT_EQ(text->y() - content.top(), 12);
    EXPECT_EQ(content.right() - (text->x() + text->width() - 1), 12);
    EXPECT_EQ(text->text(), longText);

    // The long text wraps into several lines and the popup is as tall as they need.
    const int lines = text->height() / QFontMetrics(text->font()).lineSpacing();
    EXPECT_GE(lines, 3);
    EXPECT_EQ(text->height(), text->heightForWidth(HelpPopover::textWidth));

    // The detail sits 8 px below in monospaced, secondary type; then the bottom margin.
    EXPECT_EQ(detail->y(), text->y() + text->height() + 8);
    EXPECT_EQ(detail->x(), text->x());
    EXPECT_TRUE(oneWidth(detail->font())) << QFontInfo(detail->font()).family().toStdString();
    // The body text has to be proportional, or the check above would also pass with the whole
    // popup in a monospaced font.
    EXPECT_FALSE(oneWidth(text->font()));
    EXPECT_DOUBLE_EQ(text->font().pointSizeF(), Panel::rowFont().pointSizeF());
    EXPECT_DOUBLE_EQ(detail->font().pointSizeF(), Panel::captionFont().pointSizeF());
    // QLabel draws with WindowText, so the secondary tone is the placeholder colour placed in that
    // role.
    EXPECT_EQ(detail->palette().color(QPalette::WindowText), detail->palette().color(QPalette::PlaceholderText));
    EXPECT_NE(detail->palette().color(QPalette::WindowText), text->palette().color(QPalette::WindowText));
    EXPECT_EQ(content.bottom() - (detail->y() + detail->height() - 1), 12);

    // It opens on the trailing side of its button.
    const QPoint buttonRight = row.first->mapToGlobal(QPoint(row.first->width(), 0));
    EXPECT_GE(popup->x(), buttonRight.x());

    testing::saveScreenshot(*popup, "help-popover-long-text");
}

TEST(HelpPopover, WithoutDetailShowsOneTextBlock) {
    Row row(QStringLiteral("Short help."), std::nullopt);
    click(row.first);
    QFrame* popup = row.first->popup();
    ASSERT_NE(popup, nullptr);
    EXPECT_EQ(label(popup, "helpDetail"), nullptr);
    QLabel* text = label(popup, "helpText");
    ASSERT_NE(text, nullptr);
    // Two margins and the text, with no 8 px gap left over for the absent detail.
    EXPECT_EQ(popup->contentsRect().height(), 12 + text->height() + 12);
}

TEST(HelpPopover, TextIsShownAsPlainText) {
    Row row(QStringLiteral("<b>bold</b> &amp;"), QStringLiteral("<i>flag</i>"));
    click(row.first);
    QFrame* popup = row.first->popup();
    ASSERT_NE(popup, nullptr);
    // With Qt's default AutoText format these strings would be taken for rich text and lose their
    // tags.
    EXPECT_EQ(label(popup, "helpText")->textFormat(), Qt::PlainText);
    EXPECT_EQ(label(popup, "helpDetail")->textFormat(), Qt::PlainText);
}

TEST(HelpPopover, ClickOutsideClosesAndUnchecks) {
    Row row(longText, std::nullopt);
    click(row.first);
    ASSERT_TRUE(row.first->isShown());

    click(row.leading);
    EXPECT_FALSE(row.first->isShown());
    EXPECT_FALSE(row.first->isChecked());
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    EXPECT_FALSE(row.second->isShown());
}

TEST(HelpPopover, SecondClickOnItsButtonClosesItForGood) {
    Row row(longText, std::nullopt);
    click(row.first);
    ASSERT_TRUE(row.first->isShown());
    // A Qt::Popup closes on a press outside it, so the same click could go on to toggle the button
    // and open the popup again. It has to end closed.
    click(row.first);
    EXPECT_FALSE(row.first->isShown());
    EXPECT_FALSE(row.first->isChecked());
    // And the next click opens it again.
    click(row.first);
    EXPECT_TRUE(row.first->isShown());
}

TEST(HelpPopover, EachButtonKeepsItsOwnState) {
    Row row(longText, std::nullopt);
    click(row.second);
    ASSERT_TRUE(row.second->isShown());
    EXPECT_FALSE(row.first->isShown());
    EXPECT_EQ(row.first->popup(), nullptr);
    click(row.leading);
    EXPECT_FALSE(row.second->isShown());
    click(row.first);
    EXPECT_TRUE(row.first->isShown());
    EXPECT_FALSE(row.second->isShown());
}

TEST(HelpPopover, DestroyedWhileOpen) {
    auto row = std::make_unique<Row>(longText, std::nullopt);
    click(row->first);
    ASSERT_TRUE(row->first->isShown());
    // Deletes the button while its popup is open. A popup left active would take the clicks of
    // later tests.
    row.reset();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

}  // namespace
}  // namespace velnor::app
