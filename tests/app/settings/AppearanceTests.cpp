// Switching the appearance in the settings window while the program runs: every open window follows at once,
// stays readable and looks as it does when the program starts in that appearance.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QButtonGroup>
#include <QPushButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/canvas/CropEditor.hpp"
#include "app/model/AppModel.hpp"
#include "app/review/StackReviewWindow.hpp"
#include "app/settings/SettingsView.hpp"
#include "app/settings/ToolSettings.hpp"
#include "app/ground/AgentSkillInstaller.hpp"
#include "app/kit/AppAppearance.hpp"
#include "app/shell/AppDelegate.hpp"
#include "app/shell/AreaCrossFade.hpp"
#include "app/ground/FolderOpener.hpp"
#include "app/shell/MainWindow.hpp"
#include "app/ground/Updater.hpp"
#include "app/stacking/StackModel.hpp"
#include "core/tools/StarNetTools.hpp"
#include "core/tools/StarSeparator.hpp"
#include "tests/app/support/FakePipelineController.hpp"
#include "tests/app/support/Screenshot.hpp"
#include "tests/app/support/ScriptedWindowModel.hpp"
#include "tests/app/support/TextLook.hpp"
#include "tests/app/support/WindowModelDocuments.hpp"
#include "tests/support/ScopedEnv.hpp"

namespace velnor::app {
namespace {

namespace fs = std::filesystem;
using Look = AppAppearance::Look;

// Answers no to every question and ignores every setter, so the settings window can be built and
// clicked without an update check and without any update state to reset between cases.
class StillUpdater final : public Updater {
public:
    bool canCheckForUpdates() const override { return false; }
    void checkForUpdates() override {}
    bool automaticallyChecksForUpdates() const override { return false; }
    void setAutomaticallyChecksForUpdates(bool) override {}
    bool automaticallyDownloadsUpdates() const override { return false; }
    void setAutomaticallyDownloadsUpdates(bool) override {}
};

// Claims success without opening anything, so no file manager can start while the windows are
// driven.
class NoOpener final : public FolderOpener {
public:
    bool openFolder(const QUrl&) override { return true; }
};

/// What the main window shows in a case.
enum class Shown { welcome, adjust, stacking };

/// The program's windows on a scripted pipeline: the main window in one of its
/// workspaces, the settings window and, beside a project, the stack review.
struct World : testing::ScriptedWindowModel {
    // Members are built in the order they are declared, so these three variables already point
    // into the temporary directory when the delegate is made and when the constructor body reads
    // settings and license acceptances. Moving them below other members would let those see the
    // real home folder.
    velnor::test::ScopedEnv home{"HOME", (dir / "home").string()};
    velnor::test::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
    velnor::test::ScopedEnv accepted{"VELNOR_ACCEPTED_LICENSES", (dir / "accepted.json").string()};
    AppDelegate delegate{clock};
    StillUpdater updater;
    NoOpener opener;
    std::unique_ptr<testing::Documents> docs;
    // The window works on the model and the delegate, and the settings window works on `tools`.
    // The destructor therefore resets these pointers by hand, each user before the object it uses.
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<ToolSettings> tools;
    std::unique_ptr<SettingsView> settingsWindow;
    std::unique_ptr<StackReviewWindow> review;

    /// The program started in `look` (stored as the user's choice) showing `shown`.
    World(Shown shown, Look look) {
        // The look is applied before any window exists, so the widgets are made in it instead of
        // being switched to it. This is what lets a World built directly in the target look serve
        // as the reference for a live switch.
        AppAppearance::apply(*qApp, look);
        Settings().set("appearance", std::string(look == Look::dark ? "dark" : "light"));
        // With empty lists there is no standard folder to search, so programs installed on the
        // computer that runs the test cannot change what the windows show.
        StarSeparator::setStandardLocations(std::vector<fs::path>{});
        StarNetTools::setStandardFolders(std::vector<fs::path>{});
        // The fake gives the same picture size in both forms: 64 * 48 / 1e6 is 0.003072
        // megapixels. The width, the height and the solid image set on the model below agree with
        // it.
        fake->megapixels.setFallback(64.0 * 48 / 1e6);
        fake->masterSizes.setFallback(PipelineService::Size{64, 48});
        docs = std::make_unique<testing::Documents>(dir.path());
        model = makeModel();
        window = std::make_unique<MainWindow>(*model, delegate);
        window->resize(1100, 700);
        // The welcome case skips this block and leaves the model without an image. The other two
        // open a document and then set the size, the picture and the ready phase by hand, so
        // nothing depends on real image processing.
        if (shown != Shown::welcome) {
            testing::openRead(*model, shown == Shown::adjust ? docs->m42 : docs->m31.url());
            settle();
            model->setImageWidth(64);
            model->setImageHeight(48);
            model->setFitImage(testing::solid(64, 48, QColor(60, 70, 120)));
            model->setPhase(AppModel::Phase::ready());
            settle();
        }
        // Shown once in its workspace: a hidden window switches areas without a cross-fade to wait for.
        if (shown == Shown::stacking) model->setAppMode(AppModel::AppMode::stack);
        window->show();
        if (shown == Shown::stacking) {
            review = std::make_unique<StackReviewWindow>(*model);
            review->show();
        }
        // The probe returns an empty InstalledTools whatever the configuration, so the tools pane
        // shows the same state on each machine.
        tools = std::make_unique<ToolSettings>(
            ToolSettingsHost{},
            ToolSettings::Parts{Settings(), LicenseAcceptances::standard(),
                                StarNetInstaller(StarNetInstaller::standardRoot(), nullptr),
                                [](const PipelineConfiguration&) { return InstalledTools{}; }, {}});
        settingsWindow = std::make_unique<SettingsView>(*tools, updater, AgentSkillInstaller(std::nullopt, dir / "home"),
                                                        Settings(), &opener);
        settingsWindow->show();
        settle();
    }
    // Views go before the objects they show. The short wait runs the event loop while `tools`
    // still exists, so events left over from closing the settings window are handled before the
    // object it worked on is gone.
    ~World() {
        review.reset();
        settingsWindow.reset();
        QTest::qWait(20);
        tools.reset();
        window.reset();
        model.reset();
        // The standard locations are shared by the whole process. Passing std::nullopt ends the
        // override; otherwise the empty lists would carry over into later tests.
        StarSeparator::setStandardLocations(std::nullopt);
        StarNetTools::setStandardFolders(std::nullopt);
    }

    // The order is part of the contract: the live and the freshly started windows are paired by
    // index. The pointers stay owned by World and are valid only while it lives. There are three
    // in the stacking case and two otherwise.
    std::vector<QWidget*> windows() const {
        std::vector<QWidget*> all{window.get(), settingsWindow.get()};
        if (review) all.push_back(review.get());
        return all;
    }

    /// Chooses an appearance in the settings window, as the user does.
    void choose(Look look) {
        // The segments carry the object names "dark" and "light", the same words that are stored
        // under the "appearance" key. A failed assertion leaves only this function, so the calling
        // test goes on.
        const char* name = look == Look::dark ? "dark" : "light";
        auto* segment = settingsWindow->findChild<QAbstractButton*>(name);
        ASSERT_TRUE(segment);
        QTest::mouseClick(segment, Qt::LeftButton);
        settle();
    }
};

/// How one text of a window shows, and which widget shows it.
struct TextLook : testing::TextLook {
    // The class name followed by the text in quotes, such as QLabel "symbol". It identifies the
    // widget in failure messages, and the comparison also reads it to tell symbols from words.
    std::string what;
};

/// The text a widget shows; a symbol (a picture label, an icon-only tool button) is named by its kind.
QString shownText(QWidget* widget) {
    // The narrow cases come first, because a QToolButton is also a QAbstractButton and would
    // otherwise be reported by its text although only its icon shows. An icon-only button without
    // an icon yields an empty string, which `textLooks` skips.
    if (auto* button = qobject_cast<QToolButton*>(widget); button && button->toolButtonStyle() == Qt::ToolButtonIconOnly)
        return button->icon().isNull() ? QString() : QStringLiteral("symbol button ") + button->accessibleName();
    // A label that holds a picture has no text, so without this case it would count as empty and
    // its colours would go unchecked.
    if (auto* label = qobject_cast<QLabel*>(widget); label && label->text().isEmpty() && !label->pixmap().isNull())
        return QStringLiteral("symbol");
    if (auto* label = qobject_cast<QLabel*>(widget)) return label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(widget)) return button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(widget)) return edit->text();
    if (auto* box = qobject_cast<QComboBox*>(widget)) return box->currentText();
    return {};
}

/// Every text and symbol that shows in `window`, in the order its widgets were made.
std::vector<TextLook> textLooks(QWidget* window) {
    // The settled window: a cross-fade between its areas is let finish first.
    for (const AreaCrossFade* fade : window->findChildren<AreaCrossFade*>())
        EXPECT_TRUE(QTest::qWaitFor([fade] { return !fade->isFading(); }, 2000)) << "the cross-fade did not end";
    // Pending layout and style changes have to land before the picture is taken, or the samples
    // would mix old and new colours.
    QApplication::processEvents();
    // One picture serves all widgets of the window, so their colours come from the same moment.
    const QImage picture = window->grab().toImage();
    std::vector<TextLook> looks;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        const QString text = shownText(widget);
        // A child can be a window of its own, such as a popup. It is not part of this picture, so
        // sampling at its position would read some other widget.
        if (text.trimmed().isEmpty() || !widget->isVisible() || widget->window() != window) continue;
        // The visible region leaves out what parents clip, for example the part of a label that is
        // scrolled out of view. A remainder under 4 pixels in either direction is too small to
        // tell text from background.
        const QRect shown = widget->visibleRegion().boundingRect();
        if (shown.width() < 4 || shown.height() < 4) continue;
        TextLook look;
        // The helper returns the base type, so only the base part is assigned here and `what` is
        // filled in separately. The rectangle is moved into window coordinates because the picture
        // shows the whole window.
        static_cast<testing::TextLook&>(look) =
            testing::textLook(picture, QRect(widget->mapTo(window, shown.topLeft()), shown.size()));
        look.what = std::string(widget->metaObject()->className()) + " \"" + text.toStdString() + "\"";
        looks.push_back(look);
    }
    return looks;
}

// Each channel is judged alone and a difference of 10 still passes: 100 against 110 is near, 100
// against 111 is not, however well the other two channels agree.
bool near(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) <= 10 && std::abs(a.green() - b.green()) <= 10 && std::abs(a.blue() - b.blue()) <= 10;
}

/// The application's style and palette, put back when the test ends.
struct AppearanceRestorer {
    // Both values are read when the object is made, so it has to be declared before the first
    // World changes the application's look.
    QString style = QApplication::style()->name();
    QPalette palette = QApplication::palette();
    ~AppearanceRestorer() {
        // The style goes back first and the palette last, so colours that come with the style
        // cannot replace the saved ones.
        QApplication::setStyle(QStyleFactory::create(style));
        QApplication::setPalette(palette);
    }
};

/// When the adjust workspace's exclusion banner comes up: not at all, before the switch or after it.
enum class Banner { none, before, after };

// `from` is the look the program starts in and `to` the one chosen while it runs. A case that
// names no banner gets none.
struct Case {
    const char* name;
    Shown shown;
    Look from;
    Look to;
    Banner banner = Banner::none;
};

// The banner belongs to the master of the open document, so this works only once an image is open.
// Among the cases below only those in the adjust workspace ask for it.
void showBanner(World& world) {
    const auto& document = world.model->document();
    ASSERT_TRUE(document);
    world.model->setExclusionBanner(AppModel::ExclusionBanner{document->master, "3 frames were left out."});
    World::settle();
}

// Each case is played twice: once started in the old look and switched by a click, once started in
// the new look. The colours of both runs are then compared widget by widget.
TEST(Appearance, EveryOpenWindowFollowsALiveSwitchAndLooksAsAfterAFreshStart) {
    AppearanceRestorer restore;
    // The banner's timing covers two different paths: shown before the switch, it has to be
    // recoloured with the rest of the window; shown after it, it has to appear in the new look
    // from the start.
    const Case cases[] = {
        {"welcome-to-dark", Shown::welcome, Look::light, Look::dark},
        {"welcome-to-light", Shown::welcome, Look::dark, Look::light},
        {"adjust-to-dark", Shown::adjust, Look::light, Look::dark, Banner::before},
        {"adjust-to-light", Shown::adjust, Look::dark, Look::light, Banner::before},
        {"adjust-banner-after-to-dark", Shown::adjust, Look::light, Look::dark, Banner::after},
        {"adjust-banner-after-to-light", Shown::adjust, Look::dark, Look::light, Banner::after},
        {"stacking-to-dark", Shown::stacking, Look::light, Look::dark},
        {"stacking-to-light", Shown::stacking, Look::dark, Look::light},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds colours and names by value, since the windows they were read from are gone by the
        // time of the comparison.
        std::vector<std::vector<TextLook>> live;
        {
            // The inner scope ends this World before the next one starts. Both set the same
            // environment variables, tool folders and application look, so their lifetimes must
            // not overlap.
            World world(c.shown, c.from);
            if (c.banner == Banner::before) showBanner(world);
            world.choose(c.to);
            if (c.banner == Banner::after) showBanner(world);
            for (QWidget* window : world.windows()) {
                live.push_back(textLooks(window));
                testing::saveScreenshot(*window, std::string("appearance-live-") + c.name + "-" +
                                                     window->objectName().toStdString());
            }
        }
        // Started in the target look and never switched. The banner is added here in both banner
        // cases, because the end result should not depend on when it came up.
        World fresh(c.shown, c.to);
        if (c.banner != Banner::none) showBanner(fresh);
        const std::vector<QWidget*> windows = fresh.windows();
        ASSERT_EQ(windows.size(), live.size());
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const std::vector<TextLook> started = textLooks(windows[w]);
            const std::string window = windows[w]->objectName().toStdString();
            // Texts are paired by their position in the list, so a different count would compare
            // unrelated widgets and read past the shorter list. The check for an empty list keeps
            // a window without any text from passing with nothing compared.
            ASSERT_EQ(started.size(), live[w].size()) << window;
            ASSERT_FALSE(started.empty()) << window;
            for (std::size_t i = 0; i < started.size(); ++i) {
                // Texts made up by `shownText` begin with the word symbol right after the opening
                // quote, which is what the search below looks for. Such entries need a contrast of
                // only 15, while words need 40.
                const TextLook& switched = live[w][i];
                // A symbol may be faint on purpose (a tertiary one), but it must show.
                const bool symbol = switched.what.find("\"symbol") != std::string::npos;
                EXPECT_GE(switched.contrast(), symbol ? 15 : 40)
                    << window << ": " << switched.what << " text " << switched.text.name().toStdString() << " on "
                    << switched.background.name().toStdString();
                // Contrast alone would accept a readable widget that kept colours of the old look,
                // so both colours must also match the fresh start. The check does not stop the
                // loop, so one run names all widgets that differ.
                EXPECT_TRUE(near(switched.background, started[i].background) && near(switched.text, started[i].text))
                    << window << ": " << switched.what << " after the switch " << switched.text.name().toStdString()
                    << " on " << switched.background.name().toStdString() << ", after a fresh start "
                    << started[i].text.name().toStdString() << " on " << started[i].background.name().toStdString();
            }
        }
    }
}

/// The mean colour of a widget as it is drawn in its window now.
QColor meanColor(QWidget& widget) {
    // The whole window is drawn, not the widget alone, so what its parents paint behind a
    // see-through widget counts as well.
    QWidget* window = widget.window();
    const QImage picture = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Clipping to the picture keeps each pixel read in range when a widget reaches past the
    // window's edge.
    const QRect place = QRect(widget.mapTo(window, QPoint()), widget.size()).intersected(picture.rect());
    double red = 0, green = 0, blue = 0;
    // The bottom and right of a QRect are its last pixels, hence the inclusive limits. An empty
    // rectangle runs no round at all, and the divisor of at least 1 then gives black instead of a
    // division by zero.
    for (int y = place.top(); y <= place.bottom(); ++y) {
        for (int x = place.left(); x <= place.right(); ++x) {
            const QColor pixel(picture.pixel(x, y));
            red += pixel.red();
            green += pixel.green();
            blue += pixel.blue();
        }
    }
    const double count = std::max(1, place.width() * place.height());
    return QColor(static_cast<int>(red / count), static_cast<int>(green / count), static_cast<int>(blue / count));
}

// The straight-line distance between two colours, from 0 to about 442. A grey that shifts by 35 in
// each channel gives about 60.6, just past the 60 that the tests below ask for.
double distance(const QColor& a, const QColor& b) {
    return std::hypot(a.red() - b.red(), a.green() - b.green(), a.blue() - b.blue());
}

/// The chosen segment of a row stands out from every other segment of its row.
void expectChosenStandsOut(const QList<QAbstractButton*>& segments, const char* row) {
    // If several segments are checked, the last one is taken; if none is, the assertion ends the
    // helper before anything is compared.
    QAbstractButton* chosen = nullptr;
    for (QAbstractButton* segment : segments)
        if (segment->isChecked()) chosen = segment;
    ASSERT_NE(chosen, nullptr) << row;
    // The mean takes in the whole segment, its lettering included, so it is mainly the fill that
    // has to differ.
    const QColor mark = meanColor(*chosen);
    for (QAbstractButton* segment : segments) {
        if (segment == chosen) continue;
        EXPECT_GE(distance(mark, meanColor(*segment)), 60)
            << row << ": \"" << chosen->text().toStdString() << "\" " << mark.name().toStdString() << " beside \""
            << segment->text().toStdString() << "\" " << meanColor(*segment).name().toStdString();
    }
}

TEST(Appearance, ChosenSegmentsADisabledLinkAndTheZoomMenuReadClearlyInBothAppearances) {
    AppearanceRestorer restore;
    for (const Look look : {Look::dark, Look::light}) {
        SCOPED_TRACE(look == Look::dark ? "dark" : "light");
        {
            // This World gets a scope of its own so that it is gone before the adjust World below
            // changes the same process-wide state.
            World world(Shown::stacking, look);
            expectChosenStandsOut(world.settingsWindow->findChild<QWidget*>("appearance")->findChildren<QAbstractButton*>(),
                                  "appearance");
            expectChosenStandsOut(world.window->findChild<QWidget*>("modePicker")->findChildren<QAbstractButton*>(),
                                  "mode");
            // During a run "Add Files…" is disabled: still a text, plainly not the link.
            QPushButton* link = nullptr;
            // The frames card shows its link once the project's frames are listed.
            static_cast<void>(QTest::qWaitFor([&] {
                // Several buttons can carry this name, so only a visible one counts. The result of
                // the wait is dropped because a null `link` reports the same failure in the
                // assertion that follows.
                for (auto* button : world.window->findChildren<QPushButton*>("addFiles"))
                    if (button->isVisible()) link = button;
                return link != nullptr;
            }, 3000));
            ASSERT_NE(link, nullptr);
            // Sampled before the run starts, because the same button is then disabled and its
            // first colours could no longer be read.
            const testing::TextLook enabled = testing::shownTextLook(*link);
            world.model->stack().setPhase(StackModel::Phase::running("Stacking"));
            // The button has to be redrawn in its disabled state before it is sampled again.
            QApplication::processEvents();
            ASSERT_FALSE(link->isEnabled());
            const testing::TextLook disabled = testing::shownTextLook(*link);
            EXPECT_GE(disabled.contrast(), 40) << disabled.text.name().toStdString() << " on "
                                               << disabled.background.name().toStdString();
            // Readable is not enough: the disabled text must also be far from the enabled colour,
            // or it would still pass for a link that can be clicked.
            EXPECT_GE(distance(disabled.text, enabled.text), 60);
            world.model->stack().setPhase(StackModel::Phase::idle());
        }
        World world(Shown::adjust, look);
        auto* zoom = world.window->findChild<QWidget*>("zoomMenu");
        ASSERT_NE(zoom, nullptr);
        ASSERT_TRUE(zoom->isVisible());
        const testing::TextLook zoomLook = testing::shownTextLook(*zoom);
        // The zoom menu has to reach 60, a stricter floor than the 40 asked of ordinary texts.
        EXPECT_GE(zoomLook.contrast(), 60) << zoomLook.text.name().toStdString() << " on "
                                           << zoomLook.background.name().toStdString();
        world.model->beginCropEditing();
        // The editor is looked up only after the window has had time to react to the start of
        // cropping.
        World::settle();
        auto* editor = world.window->findChild<CropEditor*>();
        ASSERT_NE(editor, nullptr);
        ASSERT_TRUE(editor->isVisible());
        expectChosenStandsOut(editor->aspectGroup()->buttons(), "crop aspect");
        testing::saveScreenshot(*world.window, std::string("crop-editor-") + (look == Look::dark ? "dark" : "light"));
    }
}

}  // namespace
}  // namespace velnor::app
