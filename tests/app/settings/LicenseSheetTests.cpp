/*
 * Checks the license sheet as a user meets it: its fixed layout, its wording and the answers it
 * reports through the callback passed to its constructor. The fixture shows one sheet with long
 * terms and collects each answer in a list, which the tests compare after simulated keys and
 * clicks. The sheet itself only reports: it stays open after an answer until `dismiss()` is
 * called.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <string>
#include <vector>

#include "app/settings/LicenseSheet.hpp"
#include "app/ground/Strings.hpp"
#include "tests/app/support/Screenshot.hpp"

using namespace velnor;
using namespace velnor::app;

namespace {

// Eighty numbered clauses are far more than the sheet can show at once, which the scroll bar
// checks rely on. The text is the same on each call, so a second call supplies the expected value.
StarNetLicense longLicense() {
    std::string text = "STARNET2 COMMAND-LINE TOOL LICENSE\n\n";
    for (int i = 1; i <= 80; ++i)
        text += std::to_string(i) + ". The program may be used for processing astronomical images; clause " +
                std::to_string(i) + " applies to every copy.\n";
    return StarNetLicense{StarNetTool::starNet2, "/home/astro/.local/share/velnor/Tools/starnet2/LICENSE.txt", text};
}

class Sheet : public ::testing::Test {
protected:
    void SetUp() override {
        sheet.show();
        // Positions and sizes are dependable only once the window is really on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    }
    // Declared before the sheet, so the list exists before the callback can write to it and
    // outlives it.
    std::vector<bool> answers;
    LicenseSheet sheet{longLicense(), [this](bool accepted) { answers.push_back(accepted); }};
};

}  // namespace

TEST_F(Sheet, ShowsTheTermsWithWhereTheyCameFrom) {
    EXPECT_EQ(sheet.size(), QSize(560, 520));
    // Equal limits mean that the user cannot resize the sheet.
    EXPECT_EQ(sheet.minimumSize(), sheet.maximumSize());
    EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet.findChild<QLabel*>("licenseTitle")->text(), "StarNet2 License");
    auto* explanation = sheet.findChild<QLabel*>("licenseExplanation");
    EXPECT_EQ(explanation->text().toStdString(), Strings::Settings::licenseExplanation("StarNet2"));
    EXPECT_TRUE(explanation->wordWrap());
    // The explanation is never cut: it gets the height its wrapped lines need.
    EXPECT_GE(explanation->height(), explanation->heightForWidth(explanation->width()));

    auto* text = sheet.findChild<QPlainTextEdit*>("licenseText");
    EXPECT_EQ(text->toPlainText().toStdString(), longLicense().text);
    EXPECT_TRUE(text->isReadOnly());
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    EXPECT_EQ(text->font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
    // The long text scrolls inside its view; everything else keeps its place in the sheet.
    EXPECT_GT(text->verticalScrollBar()->maximum(), 0);
    EXPECT_TRUE(text->verticalScrollBar()->isVisible());

    auto* source = sheet.findChild<QLabel*>("licenseSource");
    EXPECT_EQ(source->text(), "The text is /home/astro/.local/share/velnor/Tools/starnet2/LICENSE.txt");
    EXPECT_TRUE(source->textInteractionFlags() & Qt::TextSelectableByMouse);

    auto* accept = sheet.findChild<QPushButton*>("acceptButton");
    auto* cancel = sheet.findChild<QPushButton*>("cancelButton");
    EXPECT_LT(cancel->geometry().right(), accept->geometry().left());
    // The limits come to 541 and 501, which keeps Accept about 20 pixels away from the right and
    // bottom edges.
    EXPECT_LE(accept->geometry().right(), 560 - 20 + 1);
    EXPECT_LE(accept->geometry().bottom(), 520 - 20 + 1);
    EXPECT_LT(text->geometry().bottom(), source->geometry().top());
    EXPECT_LT(source->geometry().bottom(), accept->geometry().top());
    EXPECT_TRUE(answers.empty());

    velnor::app::testing::saveScreenshot(sheet, "license-sheet");
}

TEST_F(Sheet, EscapeCancelsReturnAcceptsNothingAndTheSheetStays) {
    auto* accept = sheet.findChild<QPushButton*>("acceptButton");
    auto* cancel = sheet.findChild<QPushButton*>("cancelButton");
    // In a dialog, Return presses a default or auto-default button. Both flags must be off on both
    // buttons, or a stray key could accept the terms.
    EXPECT_FALSE(accept->isDefault() || accept->autoDefault());
    EXPECT_FALSE(cancel->isDefault() || cancel->autoDefault());

    // Return goes nowhere, whether the dialog, the text or the Accept button has the focus.
    for (QWidget* target : std::vector<QWidget*>{&sheet, sheet.findChild<QPlainTextEdit*>("licenseText"), accept}) {
        QTest::keyClick(target, Qt::Key_Return);
        QTest::keyClick(target, Qt::Key_Enter);
    }
    EXPECT_TRUE(answers.empty());

    // Escape counts as a refusal: it reports false, just as Cancel does, and does not hide the
    // sheet.
    QTest::keyClick(&sheet, Qt::Key_Escape);
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_TRUE(sheet.isVisible());

    QTest::mouseClick(accept, Qt::LeftButton);
    QTest::mouseClick(cancel, Qt::LeftButton);
    // The list keeps growing: false from Escape, true from Accept, false from Cancel.
    EXPECT_EQ(answers, (std::vector<bool>{false, true, false}));
    EXPECT_TRUE(sheet.isVisible());

    // Closing from outside is not an answer, so the count stays at three.
    sheet.dismiss();
    EXPECT_FALSE(sheet.isVisible());
    EXPECT_EQ(answers.size(), 3u);
}
