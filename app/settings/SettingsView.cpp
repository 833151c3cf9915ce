/*
 * Assembles the tabbed settings content and the window around it, and turns state changes in
 * `ToolSettings` into dialogs. Signals from `ToolSettings` carry no data: the handlers read the
 * current review or alert and open or close the matching box. Answers go back through
 * `finishReview`, `setShowsInstalledAlert` and `turnOn`, which may emit the same signals again
 * before they return. The selected tab goes the other way, between the stored setting and the tab
 * widget.
 */
#include "app/settings/SettingsView.hpp"

#include <QEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/model/AppModel.hpp"
#include "app/settings/AgentSkillSettings.hpp"
#include "app/settings/GeneralSettingsPane.hpp"
#include "app/settings/LicenseSheet.hpp"
#include "app/settings/ToolSettings.hpp"
#include "app/settings/ToolsSettingsPane.hpp"
#include "app/ground/Strings.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "app/kit/WindowPlacement.hpp"

namespace velnor::app {

SettingsView::SettingsView(ToolSettings& tools, Updater& updater, AgentSkillInstaller skills, Settings defaults,
                           FolderOpener* opener, QWidget* parent)
    : QWidget(parent), tools_(tools), defaults_(std::move(defaults)) {
    setObjectName("settingsView");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabWidget(this);
    tabs_->setFixedWidth(width);
    tabs_->setDocumentMode(true);
    general_ = new GeneralSettingsPane(tools_, updater, defaults_, tabs_);
    toolsPane_ = new ToolsSettingsPane(tools_, tabs_);
    skills_ = new AgentSkillSettings(std::move(skills), this);
    agentsPane_ = new AgentSkillSettingsView(skills_, opener, tabs_);
    // The tabs must be added in the order of the `Tab` enum, because tab indexes are cast to and
    // from it: index 1 is `Tab::tools`.
    tabs_->addTab(general_, symbolIcon(QStringLiteral("gearshape")), QStringLiteral("General"));
    tabs_->addTab(toolsPane_, symbolIcon(QStringLiteral("wrench.and.screwdriver")), QStringLiteral("Tools"));
    tabs_->addTab(agentsPane_, symbolIcon(QStringLiteral("sparkles")), QStringLiteral("AI Agents"));
    layout->addWidget(tabs_);
    // Selecting the stored tab before the signal is connected keeps construction from writing the
    // setting.
    readTab();
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        // Changes made by `readTab` are not written back, and a negative index means that no tab
        // is current.
        if (readingTab_ || index < 0) return;
        // A setting that cannot be saved costs only the remembered tab, so the failure is dropped
        // and the tab still changes.
        try {
            defaults_.set(tabKey, rawValue(static_cast<Tab>(index)));
        } catch (const std::exception&) {
        }
    });
    connect(&tools_, &ToolSettings::reviewChanged, this, &SettingsView::reviewChanged);
    connect(&tools_, &ToolSettings::installedAlertChanged, this, &SettingsView::installedAlertChanged);
}

SettingsView::~SettingsView() {
    // The pointer is a `QPointer`, so it is null if the window was destroyed first.
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
}

SettingsView::Tab SettingsView::tabFor(const std::optional<std::string>& stored) {
    // An empty optional equals neither text, so a missing setting falls through to `general`.
    if (stored == "tools") return Tab::tools;
    if (stored == "agents") return Tab::agents;
    return Tab::general;
}

// These texts must stay the ones `tabFor` recognises, or a stored tab would come back as
// `general`.
const char* SettingsView::rawValue(Tab tab) {
    switch (tab) {
    case Tab::general: return "general";
    case Tab::tools: return "tools";
    case Tab::agents: return "agents";
    }
    return "general";
}

// With no current tab the index is -1, which is raised to 0 and so reads as `general`.
SettingsView::Tab SettingsView::tab() const { return static_cast<Tab>(std::max(tabs_->currentIndex(), 0)); }

void SettingsView::readTab() {
    std::optional<std::string> stored;
    // A read that throws leaves `stored` empty, which selects the General tab.
    try {
        stored = defaults_.string(tabKey);
    } catch (const std::exception&) {
    }
    readingTab_ = true;
    tabs_->setCurrentIndex(static_cast<int>(tabFor(stored)));
    readingTab_ = false;
}

void SettingsView::showEvent(QShowEvent* event) {
    readTab();
    QWidget::showEvent(event);
    // The filter sits on the top-level window, since activation concerns the window and not this
    // child widget. If the view has moved to another window, the old one is released first. A
    // window that is already active has had its first activation, so the next one probes.
    if (QWidget* top = window(); top != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = top;
        activatedOnce_ = top->isActiveWindow();
        top->installEventFilter(this);
    }
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_) {
        if (event->type() == QEvent::Show) readTab();
        if (event->type() == QEvent::WindowActivate) {
            // The first activation comes with the window's first display; later ones probe again.
            if (activatedOnce_) tools_.probe();
            activatedOnce_ = true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SettingsView::reviewChanged() {
    const auto& review = tools_.review();
    // The sheet opens only if none is up, and it answers through `finishReview`, which clears the
    // review and so leads back here to the other branch.
    if (review && !sheet_) {
        sheet_ = new LicenseSheet(review->license, [this](bool accepted) { tools_.finishReview(accepted); }, this);
        sheet_->setAttribute(Qt::WA_DeleteOnClose);
        sheet_->setWindowModality(Qt::WindowModal);
        sheet_->show();
    } else if (!review && sheet_) {
        sheet_->dismiss();
        // A sheet with `WA_DeleteOnClose` is deleted later, so the pointer is cleared by hand.
        // Otherwise a review arriving before the deletion would find a sheet and open none.
        sheet_.clear();
        tools_.showInstalledAlert();
    }
}

QMessageBox* SettingsView::makeInstalledAlert(const InstalledToolAlert& alert, QWidget* parent) {
    const StarNetTool tool = alert.tool;
    const std::string_view name = displayName(tool);
    auto* box = new QMessageBox(parent);
    box->setIcon(QMessageBox::Information);
    box->setText(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())) + QStringLiteral(" is installed"));
    if (alert.offersTurnOn) {
        box->setInformativeText(QString::fromStdString(Strings::Settings::applyToOpenImage(tool)));
        auto* apply = box->addButton(QStringLiteral("Apply"), QMessageBox::AcceptRole);
        auto* ok = box->addButton(QStringLiteral("OK"), QMessageBox::RejectRole);
        // Return applies and Escape means OK, so leaving the box by Escape changes nothing in the
        // image.
        box->setDefaultButton(apply);
        box->setEscapeButton(ok);
    } else {
        box->setInformativeText(QString::fromStdString(Strings::Settings::newImagesUse(tool)));
        box->setStandardButtons(QMessageBox::Ok);
    }
    return box;
}

void SettingsView::installedAlertChanged() {
    const auto& alert = tools_.installedAlert();
    if (!alert) {
        // The state was cleared, so a box that is still up is closed with it.
        if (alert_) alert_->close();
        return;
    }
    if (alert_) return;
    alert_ = makeInstalledAlert(*alert, this);
    alert_->setAttribute(Qt::WA_DeleteOnClose);
    alert_->setWindowModality(Qt::WindowModal);
    // The alert is copied because `alert` refers into `tools_`, where
    // `setShowsInstalledAlert(false)` empties it before `turnOn` needs the program.
    const InstalledToolAlert shown = *alert;
    QMessageBox* box = alert_;
    connect(box, &QMessageBox::finished, this, [this, box, shown](int) {
        // The answer is read before the state is cleared, because clearing it re-enters
        // `installedAlertChanged`, which may call `close` on this same box.
        const QAbstractButton* clicked = box->clickedButton();
        const bool apply = shown.offersTurnOn && clicked && clicked->text() == QLatin1String("Apply");
        tools_.setShowsInstalledAlert(false);
        if (apply) tools_.turnOn(shown.tool);
    });
    alert_->show();
}

SettingsWindow::SettingsWindow(AppModel& model, Updater& updater, QWidget* parent) : QWidget(parent, Qt::Window) {
    setObjectName("settingsWindow");
    setWindowTitle(QStringLiteral("Settings"));
    // The callbacks below keep this plain pointer, so the model must outlive the window's tool
    // settings.
    AppModel* host = &model;
    tools_ = new ToolSettings(
        ToolSettingsHost{[host] { return host->document().has_value(); }, [host] { return host->processDraft(); },
                         [host](const ProcessSettings& draft) { host->setProcessDraft(draft); },
                         [host] { host->toolSettingsChanged(); }},
        ToolSettings::Parts::standard(), this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The window always takes the size its content asks for and cannot be resized by the user.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    view_ = new SettingsView(*tools_, updater, AgentSkillInstaller::bundled(), Settings(), nullptr, this);
    layout->addWidget(view_);
}

SettingsWindow* SettingsWindow::open(AppModel& model, Updater& updater, QWidget* owner) {
    // The pointer becomes null when the closed window is deleted, so the next call builds a new
    // one. While a window exists, `model` and `updater` are not used and only `owner` still
    // matters, for the placement.
    static QPointer<SettingsWindow> window;
    if (!window) {
        window = new SettingsWindow(model, updater, owner);
        window->setAttribute(Qt::WA_DeleteOnClose);
    }
    // Its size follows its panes: settled first, so that it is placed whole.
    window->ensurePolished();
    window->adjustSize();
    WindowPlacement::placeOnOwnerScreen(*window, owner);
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace velnor::app
