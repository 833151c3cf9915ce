/*
 * Shows which AI agents were found and lets the user install, update or remove the application's
 * skill for each. The model builds its rows from the installer and emits a signal; the view
 * answers by rebuilding its changeable part from those rows and the stored failure. A button click
 * calls the model, which runs the installer, records success or failure and refreshes, so the
 * result comes back to the screen through that same signal. Rows are empty until the first
 * refresh, which the view requests when it is shown.
 */
#include "app/settings/AgentSkillSettings.hpp"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/kit/StatusLine.hpp"
#include "app/ground/FolderOpener.hpp"

namespace fs = std::filesystem;

namespace velnor::app {

namespace {

using Status = AgentSkillInstaller::Status;

// Empties a layout recursively but keeps the layout itself for reuse. Deleting a widget's item
// does not delete the widget, so the widget is handled separately. A nested layout is its own
// item, so it is emptied first and then deleted by the same delete as the other items.
void clear(QLayout* layout) {
    while (layout->count() > 0) {
        QLayoutItem* item = layout->takeAt(0);
        if (QWidget* widget = item->widget()) {
            // A rebuild can start inside the click handler of a button being removed here, so its
            // deletion waits for the event loop. Hiding it at once keeps old and new rows from
            // showing together in the meantime.
            widget->hide();
            widget->deleteLater();
        }
        if (QLayout* child = item->layout()) {
            clear(child);
        }
        delete item;
    }
}

// Plain text format keeps a folder path that happens to contain markup characters from being
// rendered as rich text.
QLabel* secondary(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

QPushButton* smallButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // Without this, Enter in a surrounding dialog could press the button.
    button->setAutoDefault(false);
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    button->setFont(font);
    return button;
}

// Returns the pointer it was given, so a new line can be configured inside the addWidget call.
StatusLine* oneLine(StatusLine* line) {
    line->setWrapping(false);
    return line;
}

}  // namespace

AgentSkillSettings::AgentSkillSettings(AgentSkillInstaller installer, QObject* parent)
    : QObject(parent), installer_(std::move(installer)) {}

// Collects the rows in a local list first, so an exception from the installer leaves the old rows
// in place and sends no signal. The signal is sent even when no row differs, because the view also
// needs it to show a new or cleared failure.
void AgentSkillSettings::refresh() {
    std::vector<Row> rows;
    for (const auto& agent : installer_.detectedAgents())
        rows.push_back({agent, installer_.status(agent), installer_.skillsFolder(agent)});
    rows_ = std::move(rows);
    Q_EMIT changed();
}

// Shared frame for install and uninstall. The old failure is cleared only after the work returns
// without throwing, and the refresh follows in both cases, since a failed change may still have
// altered what is on disk.
template <typename Change>
void AgentSkillSettings::change(Change&& work) {
    try {
        work();
        failure_.reset();
    } catch (const std::exception& error) {
        failure_ = std::string("The skill could not be changed: ") + error.what();
    }
    refresh();
}

void AgentSkillSettings::install(const AgentSkillInstaller::Agent& agent) {
    change([&] { installer_.install(agent); });
}

void AgentSkillSettings::uninstall(const AgentSkillInstaller::Agent& agent) {
    change([&] { installer_.uninstall(agent); });
}

AgentSkillSettingsView::AgentSkillSettingsView(AgentSkillSettings* skill, FolderOpener* opener, QWidget* parent)
    : QWidget(parent), skill_(skill), opener_(opener ? opener : &FolderOpener::desktop()) {
    setObjectName("agentSkillSettings");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(20, 20, 20, 20);
    outer->setSpacing(0);
    auto* intro = new QLabel(
        QStringLiteral("The Velnor skill lets an AI agent render your project, look at the result and set the sliders "
                       "while you watch. It works through files on this computer. What the agent sends to its own "
                       "service follows the agent's terms."),
        this);
    intro->setWordWrap(true);
    intro->setTextFormat(Qt::PlainText);
    outer->addWidget(intro);
    // Holds everything that rebuild replaces. The introduction above it and the stretch below it
    // belong to the outer layout and survive each rebuild.
    content_ = new QVBoxLayout;
    content_->setSpacing(0);
    outer->addLayout(content_);
    outer->addStretch(1);
    connect(skill_, &AgentSkillSettings::changed, this, &AgentSkillSettingsView::rebuild);
    rebuild();
}

// With home "/home/ana/", the path "/home/ana/agent/skills" becomes "~/agent/skills". The
// comparison includes the slash after the prefix, so "/home/anabel" is left as it is. An empty
// home or "/" abbreviates nothing, as otherwise every absolute path would match.
QString AgentSkillSettingsView::abbreviated(const fs::path& path, const fs::path& home) {
    const QString text = QString::fromStdString(path.string());
    QString prefix = QString::fromStdString(home.string());
    while (prefix.size() > 1 && prefix.endsWith(QLatin1Char('/'))) prefix.chop(1);
    if (prefix.isEmpty() || prefix == QLatin1String("/")) return text;
    if (text == prefix) return QStringLiteral("~");
    if (text.startsWith(prefix + QLatin1Char('/'))) return QStringLiteral("~") + text.mid(prefix.size());
    return text;
}

void AgentSkillSettingsView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    skill_->refresh();
}

void AgentSkillSettingsView::rebuild() {
    clear(content_);
    const AgentSkillInstaller& installer = skill_->installer();
    const auto addSpace = [this](int points) { content_->addSpacing(points); };
    addSpace(12);
    // A missing source wins over the agent list: without a skill to install, no rows or buttons
    // are offered, even if agents were detected.
    if (!installer.source()) {
        content_->addWidget(
            new StatusLine(QStringLiteral("This build of Velnor has no agent skill inside."), StatusLine::Symbol::warning, this));
    } else if (skill_->rows().empty()) {
        content_->addWidget(new StatusLine(
            QStringLiteral("No AI agent found on this computer. Use Show Skill in Folder and copy the folder to your "
                           "agent's skills folder."),
            StatusLine::Symbol::warning, this));
    } else {
        auto* form = new QFormLayout;
        form->setVerticalSpacing(12);
        form->setLabelAlignment(Qt::AlignRight | Qt::AlignTop);
        for (const AgentSkillSettings::Row& row : skill_->rows()) {
            auto* cell = new QWidget(this);
            cell->setObjectName(QString::fromStdString("agentRow:" + row.agent.folder));
            auto* column = new QVBoxLayout(cell);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(4);
            auto* folder = secondary(abbreviated(row.folder, installer.home()), cell);
            folder->setObjectName("skillsFolder");
            folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
            column->addWidget(folder);
            auto* line = new QHBoxLayout;
            line->setSpacing(8);
            // The click handler needs its own copy: the action ends in a refresh that replaces the
            // rows, and a reference into them would dangle.
            const AgentSkillInstaller::Agent agent = row.agent;
            // Takes the model's method as a member pointer, so Install and Update can share one
            // action and differ only in their text.
            const auto button = [&](const QString& text, void (AgentSkillSettings::*action)(const AgentSkillInstaller::Agent&)) {
                auto* b = smallButton(text, cell);
                connect(b, &QPushButton::clicked, this, [this, agent, action] { (skill_->*action)(agent); });
                return b;
            };
            switch (row.status) {
            case Status::notInstalled: {
                auto* text = secondary(QStringLiteral("Skill not installed"), cell);
                text->setObjectName("skillStatus");
                line->addWidget(text);
                line->addWidget(button(QStringLiteral("Install"), &AgentSkillSettings::install));
                break;
            }
            case Status::current:
                line->addWidget(oneLine(new StatusLine(QStringLiteral("Skill installed"), StatusLine::Symbol::ok, cell)));
                line->addWidget(button(QStringLiteral("Uninstall"), &AgentSkillSettings::uninstall));
                break;
            case Status::outdated:
                line->addWidget(oneLine(
                    new StatusLine(QStringLiteral("An older skill is installed"), StatusLine::Symbol::warning, cell)));
                line->addWidget(button(QStringLiteral("Update"), &AgentSkillSettings::install));
                line->addWidget(button(QStringLiteral("Uninstall"), &AgentSkillSettings::uninstall));
                break;
            }
            line->addStretch(1);
            column->addLayout(line);
            form->addRow(QString::fromStdString(row.agent.name + ":"), cell);
        }
        content_->addLayout(form);
        addSpace(12);
        auto* note = secondary(
            QStringLiteral("When Velnor starts, it updates an installed skill to match this version of the app."), this);
        note->setWordWrap(true);
        content_->addWidget(note);
    }
    // Stands outside the branches above, so a failed change is reported whichever of them was
    // taken.
    if (const auto& failure = skill_->failure()) {
        addSpace(8);
        content_->addWidget(new StatusLine(QString::fromStdString(*failure), StatusLine::Symbol::failed, this));
    }
    // Offered also when no agent was found, because the message for that case sends the user to
    // this button.
    if (installer.source()) {
        addSpace(12);
        auto* row = new QHBoxLayout;
        auto* show = new QPushButton(QStringLiteral("Show Skill in Folder"), this);
        show->setAutoDefault(false);
        const fs::path source = *installer.source();
        // The folder goes to the desktop as a file URL: no shell, no command line.
        connect(show, &QPushButton::clicked, this,
                [this, source] { opener_->openFolder(QUrl::fromLocalFile(QString::fromStdString(source.string()))); });
        row->addWidget(show);
        row->addStretch(1);
        content_->addLayout(row);
    }
}

}  // namespace velnor::app
