/*
 * Builds the general settings form: appearance, updates, engine choices, frame cache folder and
 * the sound after stacking. Simple choices are written to the defaults as soon as the user makes
 * them, while engine choices go to the tool settings and update choices to the updater. The engine
 * rows are removed and inserted again whenever the tool settings signal a change; the other rows
 * stay for the life of the pane. The frame cache line is recomputed from the stored path after
 * each change and each time the pane is shown.
 */
#include "app/settings/GeneralSettingsPane.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStorageInfo>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/settings/PaneForm.hpp"
#include "app/kit/StatusLine.hpp"
#include "app/settings/ToolSettings.hpp"
#include "app/kit/AppAppearance.hpp"
#include "app/kit/SegmentButton.hpp"
#include "app/ground/Strings.hpp"
#include "app/ground/Updater.hpp"

namespace fs = std::filesystem;

namespace velnor::app {

namespace {

constexpr const char* appearanceKey = "appearance";
constexpr const char* chimeKey = "stack.chimeWhenDone";
// Counts the Appearance and Updates rows that the constructor adds ahead of the engines. Adding or
// removing a row above them means changing this number, or the rebuild would remove the wrong
// rows.
constexpr int firstEngineRow = 2;

// Passes the length explicitly because a string view need not end in a null character.
QString text(std::string_view utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

QLabel* plain(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

/// An engine row: a 240-px pop-up of the options, or only a text when there is no choice.
template <typename Engine>
QWidget* popUp(const std::optional<QString>& onlyChoice, Engine selection, const std::vector<Engine>& options,
               const std::function<std::string(Engine)>& label, const std::function<void(Engine)>& choose,
               QWidget* parent) {
    // A given text means there is nothing to choose, so the selection, options and callbacks go
    // unused.
    if (onlyChoice) return plain(*onlyChoice, parent);
    auto* box = new QComboBox(parent);
    box->setFixedWidth(240);
    for (Engine engine : options) {
        // The engine travels as an integer in the item's data, so the handler does not depend on
        // the order of the options.
        box->addItem(QString::fromStdString(label(engine)), QVariant::fromValue(static_cast<int>(engine)));
        if (engine == selection) box->setCurrentIndex(box->count() - 1);
    }
    // This signal comes only from user interaction, so selecting the current engine in code never
    // calls back into the settings.
    QObject::connect(box, qOverload<int>(&QComboBox::activated), box, [box, choose](int index) {
        choose(static_cast<Engine>(box->itemData(index).toInt()));
    });
    return box;
}

}  // namespace

// Both boxes get their state before the signals are connected, so loading does not write the
// values back. Only the updater's address is kept, so the updater must outlive this widget.
UpdaterSettings::UpdaterSettings(Updater& updater, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    checks_ = new QCheckBox(QStringLiteral("Automatically check for updates"), this);
    downloads_ = new QCheckBox(QStringLiteral("Automatically download updates"), this);
    checks_->setChecked(updater.automaticallyChecksForUpdates());
    downloads_->setChecked(updater.automaticallyDownloadsUpdates());
    downloads_->setEnabled(checks_->isChecked());
    column->addWidget(checks_);
    column->addWidget(downloads_);
    Updater* target = &updater;
    connect(checks_, &QCheckBox::toggled, this, [this, target](bool on) {
        target->setAutomaticallyChecksForUpdates(on);
        // Downloading depends on checking. Switching checks off only disables the second box; its
        // tick and the updater's download setting stay, and return to use when checks are switched
        // on again.
        downloads_->setEnabled(on);
    });
    connect(downloads_, &QCheckBox::toggled, this, [target](bool on) { target->setAutomaticallyDownloadsUpdates(on); });
}

// Adds Appearance, Updates, Frame cache and the sound option in that order, then lets
// rebuildEngines push the engine rows in at row 2, between Updates and Frame cache. The tools and
// the updater are held by reference and must outlive the pane.
GeneralSettingsPane::GeneralSettingsPane(ToolSettings& tools, Updater& updater, Settings defaults, QWidget* parent)
    : QWidget(parent), tools_(tools), updater_(updater), defaults_(std::move(defaults)) {
    setObjectName("generalSettings");
    chooseFolder = [](QWidget* parent, const fs::path& start) -> std::optional<fs::path> {
        const QString folder = QFileDialog::getExistingDirectory(parent, QStringLiteral("Frame Cache Folder"),
                                                                 QString::fromStdString(start.string()));
        // The dialog returns an empty string on Cancel; as nullopt it tells the caller to keep the
        // stored folder.
        if (folder.isEmpty()) return std::nullopt;
        return fs::path(folder.toStdString());
    };

    form_ = makePaneForm(this);

    // Appearance: a segmented row of three choices.
    auto* segments = new QWidget(this);
    segments->setObjectName("appearance");
    segments->setToolTip(QStringLiteral("Dark keeps the chrome out of the way when judging faint nebulosity."));
    auto* row = new QHBoxLayout(segments);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    appearance_ = new QButtonGroup(this);
    // Each pair is the visible text and the value. The value serves as the stored string, as the
    // button's object name that selectAppearance compares, and as the key for the look to apply.
    const std::pair<const char*, const char*> looks[] = {{"Dark", "dark"}, {"Light", "light"}, {"System", "system"}};
    for (int index = 0; index < 3; ++index) {
        const auto& [text, value] = looks[index];
        auto* button = new SegmentButton(QString::fromLatin1(text), SegmentButton::placeAt(index, 3), segments);
        button->setObjectName(QString::fromLatin1(value));
        appearance_->addButton(button);
        row->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this, value = std::string(value)] {
            // A failed write is swallowed so that the chosen look is still applied for the running
            // session.
            try {
                defaults_.set(appearanceKey, value);
            } catch (const std::exception&) {
            }
            if (auto* application = qobject_cast<QApplication*>(QCoreApplication::instance()))
                AppAppearance::apply(*application, AppAppearance::lookFor(value));
        });
    }
    row->addStretch(1);
    form_->addRow(QStringLiteral("Appearance:"), segments);
    // Stays empty when nothing is stored or the read throws; both cases select Dark.
    std::optional<std::string> look;
    try {
        look = defaults_.string(appearanceKey);
    } catch (const std::exception&) {
    }
    selectAppearance(look.value_or("dark"));

    form_->addRow(QStringLiteral("Updates:"), new UpdaterSettings(updater_, this));

    // Frame cache.
    auto* cache = new QWidget(this);
    cache->setObjectName("frameCache");
    cache->setToolTip(QStringLiteral("A large stack keeps its aligned frames on disk while it runs, about 290 MB per 24 "
                                     "MP frame. Choose a folder on a disk with room for the whole night."));
    auto* cacheColumn = new QVBoxLayout(cache);
    cacheColumn->setContentsMargins(0, 0, 0, 0);
    cacheColumn->setSpacing(4);
    auto* buttons = new QHBoxLayout;
    auto* choose = new QPushButton(QStringLiteral("Choose…"), cache);
    choose->setAutoDefault(false);
    useSystemDisk_ = new QPushButton(QStringLiteral("Use System Disk"), cache);
    useSystemDisk_->setAutoDefault(false);
    buttons->addWidget(choose);
    buttons->addWidget(useSystemDisk_);
    buttons->addStretch(1);
    cacheColumn->addLayout(buttons);
    // Starts without text; refreshFrameCache fills it at the end of the constructor.
    cacheLine_ = plain(QString(), cache);
    cacheLine_->setObjectName("frameCacheDescription");
    cacheLine_->setForegroundRole(QPalette::PlaceholderText);
    QFont small = cacheLine_->font();
    small.setPointSizeF(small.pointSizeF() * 0.92);
    cacheLine_->setFont(small);
    cacheLine_->setWordWrap(true);
    cacheColumn->addWidget(cacheLine_);
    form_->addRow(QStringLiteral("Frame cache:"), cache);
    connect(choose, &QPushButton::clicked, this, &GeneralSettingsPane::chooseFrameCacheFolder);
    connect(useSystemDisk_, &QPushButton::clicked, this, [this] {
        try {
            defaults_.set(FrameCacheLocation::defaultsKey, "");
        } catch (const std::exception&) {
        }
        refreshFrameCache();
    });

    auto* chime = new QCheckBox(QStringLiteral("Play a sound when stacking is done"), this);
    chime->setObjectName("chime");
    // Set before the connection below, so showing the stored state does not store it again.
    chime->setChecked(defaults_.boolean(chimeKey).value_or(false));
    connect(chime, &QCheckBox::toggled, this, [this](bool on) {
        try {
            defaults_.set(chimeKey, on);
        } catch (const std::exception&) {
        }
    });
    form_->addRow(QString(), chime);

    connect(&tools_, &ToolSettings::enginesChanged, this, &GeneralSettingsPane::rebuildEngines);
    connect(&tools_, &ToolSettings::installedChanged, this, &GeneralSettingsPane::rebuildEngines);
    connect(&tools_, &ToolSettings::reviewChanged, this, &GeneralSettingsPane::rebuildEngines);
    rebuildEngines();
    refreshFrameCache();
}

// Turns both an absent key and a failed read into an empty string, which the frame cache code
// treats as the system disk.
std::string GeneralSettingsPane::stored(const char* key) const {
    try {
        return defaults_.string(key).value_or("");
    } catch (const std::exception&) {
        return {};
    }
}

// Exclusivity is lifted during the loop because an exclusive group refuses to uncheck its checked
// button. Setting the state in code does not emit clicked, so nothing is stored or applied here.
void GeneralSettingsPane::selectAppearance(const std::string& value) {
    // An unknown stored value leaves no segment selected.
    appearance_->setExclusive(false);
    for (QAbstractButton* button : appearance_->buttons())
        button->setChecked(button->objectName().toStdString() == value);
    appearance_->setExclusive(true);
}

// Takes out the rows of the previous run, then inserts the current ones. Rows below move up after
// each removal, so the same index is removed every time: with one star removal warning and no
// denoise warning, the engines fill rows 2 to 4, and the next run removes row 2 three times.
void GeneralSettingsPane::rebuildEngines() {
    for (int i = 0; i < engineRows_; ++i) form_->removeRow(firstEngineRow);
    engineRows_ = 0;
    const auto insert = [this](const QString& label, QWidget* field) {
        // The counter is both the offset of the next row and the number to remove next time, so
        // engine rows must be added only through this helper.
        form_->insertRow(firstEngineRow + engineRows_++, label, field);
    };
    const auto warning = [this, &insert](const std::optional<std::string>& text) {
        // An empty label leaves the label column blank and puts the warning under the engine's
        // field. The call has to follow directly after that engine's own row.
        if (text) insert(QString(), new StatusLine(QString::fromStdString(*text), StatusLine::Symbol::warning, this));
    };

    // Stays empty when the user can switch, which gives a pop-up. Otherwise it holds the text
    // shown instead: a pointer to Tools when no engine is installed, or the name of the one in
    // use.
    std::optional<QString> starOnly;
    if (!tools_.canSwitchStarRemoval())
        starOnly = tools_.starRemovalMissing() ? QStringLiteral("Not installed. See Tools.")
                                               : text(Strings::Settings::engineName(tools_.starRemoval()));
    auto* stars = popUp<StarRemovalEngine>(
        starOnly, tools_.starRemoval(), {StarRemovalEngine::starXTerminator, StarRemovalEngine::starNet2},
        [this](StarRemovalEngine e) { return tools_.choice(e); }, [this](StarRemovalEngine e) { tools_.choose(e); },
        this);
    stars->setObjectName("starRemoval");
    insert(QStringLiteral("Star removal:"), stars);
    warning(tools_.starRemovalWarning());

    std::optional<QString> denoiseOnly;
    if (!tools_.canSwitchDenoise())
        denoiseOnly = tools_.denoiseMissing() ? QStringLiteral("Not installed. See Tools.")
                                              : text(Strings::Settings::engineName(tools_.denoise()));
    auto* denoise = popUp<DenoiseEngine>(
        denoiseOnly, tools_.denoise(), {DenoiseEngine::noiseXTerminator, DenoiseEngine::deepSNR},
        [this](DenoiseEngine e) { return tools_.choice(e); }, [this](DenoiseEngine e) { tools_.choose(e); }, this);
    denoise->setObjectName("denoise");
    insert(QStringLiteral("Denoise:"), denoise);
    warning(tools_.denoiseWarning());
}

// Counts decimal gigabytes and rounds down: 1,999,999,999 bytes give "1 GB free". Negative input
// counts as 0.
QString GeneralSettingsPane::freeSpaceText(std::int64_t bytes) {
    return QString::number(std::max<std::int64_t>(bytes, 0) / 1'000'000'000) + QStringLiteral(" GB free");
}

// Reports 0 when the volume cannot be determined, and also when Qt returns a negative value for an
// unknown size. The figure is the space available to the current user, which can be less than the
// total free space.
std::int64_t GeneralSettingsPane::freeBytes(const fs::path& folder) {
    const QStorageInfo volume(QString::fromStdString(folder.string()));
    if (!volume.isValid()) return 0;
    return std::max<qint64>(volume.bytesAvailable(), 0);
}

// Chooses among three texts. An empty path names the system disk with its free space; a stored
// folder that cannot be used is shown as stored, with a note about the fallback; a usable one
// gives, for example, "/mnt/night, 412 GB free".
QString GeneralSettingsPane::frameCacheDescription(const std::string& path) const {
    const auto choice =
        FrameCacheLocation::resolve(path.empty() ? std::nullopt : std::optional<std::string>(path), fileManager);
    if (path.empty()) return QStringLiteral("System disk, ") + freeSpaceText(freeBytes(choice.directory));
    if (choice.fallbackReason)
        return QString::fromStdString(path) + QStringLiteral(": Not there now; the system disk is used");
    return QString::fromStdString(choice.directory.string()) + QStringLiteral(", ") +
           freeSpaceText(freeBytes(choice.directory));
}

// Reads the path from the defaults again instead of taking it from the caller, so after a failed
// write the line shows what is really stored. The button back to the system disk appears only
// while a folder is stored.
void GeneralSettingsPane::refreshFrameCache() {
    const std::string path = stored(FrameCacheLocation::defaultsKey);
    useSystemDisk_->setVisible(!path.empty());
    cacheLine_->setText(frameCacheDescription(path));
}

// Opens the chooser at the stored folder. Cancelling writes nothing, but the description is still
// refreshed, which also updates the free space.
void GeneralSettingsPane::chooseFrameCacheFolder() {
    const std::string current = stored(FrameCacheLocation::defaultsKey);
    // The chosen folder is only stored and described here, never created or written.
    if (const auto folder = chooseFolder(window(), fs::path(current))) {
        try {
            defaults_.set(FrameCacheLocation::defaultsKey, folder->string());
        } catch (const std::exception&) {
        }
    }
    refreshFrameCache();
}

// Free space and mounted disks can change while the pane is hidden, so the cache line is computed
// again on each show. The engine rows are not rebuilt directly here; that happens when the tool
// settings send one of the connected signals.
void GeneralSettingsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshFrameCache();
    tools_.probe();
}

}  // namespace velnor::app
