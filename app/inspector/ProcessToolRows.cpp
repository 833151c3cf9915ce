/*
 * Builds the rows that choose sharpening, star and noise processing, and replaces them as a whole
 * whenever their inputs change. A pick edits a copy of the draft, hands it to the owner's setter
 * and then shows it here, which leads to a rebuild if the draft differs. The found programs decide
 * which rows appear or are enabled. An event filter on the top-level window asks for a new search
 * when the user comes back, and the resulting change signal leads to another rebuild.
 */
#include "app/inspector/ProcessToolRows.hpp"

#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "app/ground/Strings.hpp"
#include "app/kit/HelpPopover.hpp"
#include "app/kit/Panel.hpp"
#include "core/util/Settings.hpp"

namespace velnor::app {

namespace {

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(Panel::captionFont());
    label->setWordWrap(true);
    label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

}  // namespace

ProcessToolRows::ProcessToolRows(ProcessSettings draft, ToolSelection engines, std::optional<std::string> failure,
                                 ProcessTools* tools, DraftSetter setDraft, std::function<void()> openSettings,
                                 QWidget* parent)
    : QWidget(parent),
      draft_(std::move(draft)),
      engines_(std::move(engines)),
      failure_(std::move(failure)),
      tools_(tools),
      setDraft_(std::move(setDraft)),
      openSettings_(std::move(openSettings)) {
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    // The tools may be null; the rows are then built from a default Found, and returning to the
    // window starts no search.
    if (tools_) connect(tools_, &ProcessTools::foundChanged, this, &ProcessToolRows::rebuild);
    rebuild();
}

void ProcessToolRows::setDraft(const ProcessSettings& draft) {
    if (draft == draft_) return;
    draft_ = draft;
    rebuild();
}

// Unlike the other setters this one does not compare, so each call replaces the pickers. The
// engines affect the help texts of Stars and Denoise.
void ProcessToolRows::setEngines(const ToolSelection& engines) {
    engines_ = engines;
    rebuild();
}

void ProcessToolRows::setFailure(const std::optional<std::string>& failure) {
    if (failure == failure_) return;
    failure_ = failure;
    rebuild();
}

void ProcessToolRows::pick(const std::function<void(ProcessSettings&)>& change) {
    ProcessSettings next = draft_;
    change(next);
    if (setDraft_) setDraft_(next);
    // The setter has already run. If it came back through setDraft with the same value, this call
    // finds no difference and the rows are not built twice.
    setDraft(next);
}

// Builds one line of label, help button and picker. Choices travel as doubles, and an empty
// optional stands for Off in both directions, so the three rows can share this code.
QWidget* ProcessToolRows::row(const QString& name, const QString& label, const QString& help, bool enabled,
                              const std::vector<std::pair<QString, double>>& items, std::optional<double> selection,
                              const std::function<void(std::optional<double>)>& choose) {
    // The parent is content_, so rebuild must have set the new container before it asks for rows.
    auto* line = new QWidget(content_);
    line->setObjectName(name + "Row");
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* text = new QLabel(label, line);
    text->setFont(Panel::rowFont());
    layout->addWidget(text, 0, Qt::AlignBaseline);
    layout->addWidget(new HelpPopover(help, std::nullopt, line), 0, Qt::AlignVCenter);
    auto* picker = new QComboBox(line);
    picker->setObjectName(name + "Picker");
    picker->setFrame(false);
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker->addItem(QStringLiteral("Off"));
    // Index 0 is Off and stays current unless a value matches exactly. With items 0.5 and 0.9 and
    // a selection of 0.9, the match comes when the picker holds three entries, giving index 2.
    int current = 0;
    for (const auto& [title, value] : items) {
        picker->addItem(title, value);
        if (selection && *selection == value) current = picker->count() - 1;
    }
    picker->setCurrentIndex(current);
    picker->setEnabled(enabled);
    // The activated signal comes from the user's choice, not from setCurrentIndex, so building a
    // row does not change the draft. The callback is captured by copy because the reference
    // parameter is gone by the time the signal arrives.
    connect(picker, &QComboBox::activated, line, [picker, choose](int index) {
        const QVariant data = picker->itemData(index);
        // Off was added without data, so its QVariant is invalid and becomes an empty optional.
        // Testing validity instead of the number keeps a choice of 0 distinct from Off.
        choose(data.isValid() ? std::optional<double>(data.toDouble()) : std::nullopt);
    });
    layout->addWidget(picker, 0, Qt::AlignBaseline);
    layout->addStretch(1);
    return line;
}

QWidget* ProcessToolRows::missingTools(QWidget* parent) {
    auto* box = new QWidget(parent);
    box->setObjectName("missingTools");
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* note = caption(QString(), box);
    note->setObjectName("toolsMissingNote");
    note->setTextFormat(Qt::RichText);
    // Links take the palette's link colour when the text is read: it is read again after a change of appearance.
    Panel::followPalette(note, [note, text = QString::fromStdString(Strings::Panel::toolsMissing().html())] {
        // QLabel ignores setText when the text is unchanged, so it must be cleared first for the
        // links to be read again with the new color.
        note->clear();
        note->setText(text);
    });
    note->setOpenExternalLinks(true);  // opens through QDesktopServices
    note->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    layout->addWidget(note);
    auto* button = new QPushButton(QStringLiteral("Tools\u2026"), box);
    button->setObjectName("toolsButton");
    QFont small = button->font();
    small.setPointSizeF(Panel::captionFont().pointSizeF());
    button->setFont(small);
    connect(button, &QPushButton::clicked, this, &ProcessToolRows::toolsButton);
    layout->addWidget(button, 0, Qt::AlignTrailing);
    return box;
}

void ProcessToolRows::toolsButton() {
    // Stored before the callback runs, so that a settings window opened by it can already read
    // which tab to show.
    Settings().set("settings.tab", "tools");
    if (openSettings_) openSettings_();
}

void ProcessToolRows::rebuild() {
    // Null on the first call, which comes from the constructor.
    if (content_) {
        // Detached at once so the tree shows only the new rows; deleted later
        // because a picker of the old rows may still be delivering its signal.
        content_->hide();
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    auto* layout = new QVBoxLayout(content_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    const ProcessTools::Found found = tools_ ? tools_->found() : ProcessTools::Found{};

    // Sharpen is left out entirely without its program, whereas Stars and Denoise stay visible and
    // are merely disabled.
    if (found.rcAstro) {
        std::vector<std::pair<QString, double>> items;
        for (double v : draft_.sharpenChoices())
            items.emplace_back(QString::fromStdString(Strings::Panel::sharpenChoice(v)), v);
        layout->addWidget(row(QStringLiteral("sharpen"), QStringLiteral("Sharpen"),
                              QStringLiteral("Runs BlurXTerminator on the linear image before the stars are lifted "
                                             "out. Correct makes the stars round and equally wide in every color. "
                                             "Sharpen also tightens the stars and sharpens the object. While it is "
                                             "on, Stars offers no tighter stars: BlurXTerminator already tightens "
                                             "them."),
                              true, items, draft_.sharpenChoice(), [this](std::optional<double> v) {
                                  pick([v](ProcessSettings& s) { s.setSharpenChoice(v); });
                              }));
    }
    {
        std::vector<std::pair<QString, double>> items;
        for (std::int64_t v : draft_.starsChoices())
            items.emplace_back(QString::fromStdString(Strings::Panel::starsChoice(v)), static_cast<double>(v));
        // The stars choice is an integer but the shared row works in doubles, so it is converted
        // here and cast back in the callback. Items and selection go through the same conversion,
        // which keeps the equality test in row reliable.
        const auto selection = draft_.starsChoice();
        layout->addWidget(row(QStringLiteral("stars"), QStringLiteral("Stars"),
                              QString::fromStdString(Strings::Panel::starsHelp(engines_.starRemoval)),
                              found.starRemoval, items,
                              selection ? std::optional<double>(static_cast<double>(*selection)) : std::nullopt,
                              [this](std::optional<double> v) {
                                  pick([v](ProcessSettings& s) {
                                      s.setStarsChoice(v ? std::optional<std::int64_t>(static_cast<std::int64_t>(*v))
                                                         : std::nullopt);
                                  });
                              }));
    }
    {
        std::vector<std::pair<QString, double>> items;
        for (double v : draft_.denoiseChoices())
            items.emplace_back(QString::fromStdString(Strings::Panel::strengthChoice(v)), v);
        layout->addWidget(row(QStringLiteral("denoise"), QStringLiteral("Denoise"),
                              QString::fromStdString(Strings::Panel::denoiseHelp(engines_.denoise)), found.denoise,
                              items, draft_.denoiseChoice(), [this](std::optional<double> v) {
                                  pick([v](ProcessSettings& s) { s.setDenoiseChoice(v); });
                              }));
    }
    // The message stays through picks and rebuilds until setFailure passes an empty optional.
    if (failure_) {
        auto* label = caption(QStringLiteral("Processing failed: ") + QString::fromStdString(*failure_), content_);
        label->setObjectName("processingFailure");
        // Keeps angle brackets in the error text literal; the default format could take them for
        // markup.
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(label);
    }
    // One missing program is enough: with star removal found but denoise not, the note appears. A
    // missing rcAstro alone does not bring it up.
    if (!(found.starRemoval && found.denoise)) layout->addWidget(missingTools(content_));
    layout_->addWidget(content_);
}

void ProcessToolRows::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The top-level window is looked up on show because the widget may have been placed in another
    // parent since construction. The filter moves only when that window differs, so hiding and
    // showing again in the same one changes nothing.
    QWidget* top = window();
    if (top != watchedWindow_) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = top;
        // Starts from the window's real state, so that the first activation change is compared
        // with what was true before it.
        windowActive_ = top->isActiveWindow();
        top->installEventFilter(this);
    }
}

bool ProcessToolRows::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::ActivationChange) {
        // The event arrives on both gaining and losing activation. Going from active to inactive
        // just records false; coming back finds true against the stored false and refreshes once.
        const bool active = watchedWindow_->isActiveWindow();
        // Only a return to the window counts, so programs installed meanwhile are picked up.
        if (active && !windowActive_ && tools_) tools_->refresh();
        windowActive_ = active;
    }
    // The event is passed on, so the watched window still handles it.
    return QWidget::eventFilter(watched, event);
}
}  // namespace velnor::app
