/*
 * Builds the start view and turns its buttons, recent documents and file drops into calls on the
 * application model. The constructor lays out the fixed parts once and leaves an empty column for
 * the recent documents. refresh() empties and refills that column, at the end of construction and
 * again at each show event, so documents deleted in the meantime disappear from the list. The
 * three drag handlers share one test, localFiles(), to decide what they accept.
 */
#include "app/shell/WelcomePane.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <system_error>

#include "app/workspace/StackFilePanels.hpp"
#include "app/kit/Panel.hpp"
#include "app/model/AppModel.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "app/stacking/StackModel.hpp"

namespace fs = std::filesystem;

namespace velnor::app {

namespace {

/// The local files among dropped URLs, in order.
std::vector<fs::path> localFiles(const QMimeData* data) {
    std::vector<fs::path> files;
    // Without URLs the list stays empty, which the drag handlers take as a refusal.
    if (!data || !data->hasUrls()) return files;
    // Web addresses are skipped, so a mixed drop still delivers its local files.
    for (const QUrl& url : data->urls())
        if (url.isLocalFile()) files.emplace_back(url.toLocalFile().toStdString());
    return files;
}

}  // namespace

WelcomeView::WelcomeView(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("welcomeView");
    setAcceptDrops(true);
    auto* outer = new QVBoxLayout(this);
    outer->addStretch(1);

    auto* column = new QVBoxLayout();
    column->setSpacing(12);
    outer->addLayout(column);
    outer->addStretch(1);

    auto* symbol = new QLabel(this);
    symbol->setObjectName("welcomeSymbol");
    static constexpr int symbolSize = 40;
    // The pixmap has its colour painted in and cannot follow the palette by itself, so the drawing
    // sits in a callback that reads the label's palette and pixel ratio afresh each time it runs.
    Panel::followPalette(symbol, [symbol] {
        symbol->setPixmap(symbolPixmap(QStringLiteral("square.stack.3d.up"), symbolSize,
                                       Panel::tertiary(symbol->palette()), symbol->devicePixelRatioF()));
    });
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol, 0, Qt::AlignHCenter);

    auto* title = new QLabel(QStringLiteral("Start a stack, or open a master"), this);
    title->setObjectName("welcomeTitle");
    QFont titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    title->setFont(titleFont);
    column->addWidget(title, 0, Qt::AlignHCenter);

    auto* explanation = new QLabel(
        QStringLiteral("Drop a night's light frames here to stack them into a master, or open a master you already "
                       "have to tune it."),
        this);
    explanation->setObjectName("welcomeExplanation");
    explanation->setWordWrap(true);
    explanation->setAlignment(Qt::AlignHCenter);
    explanation->setFixedWidth(400);
    explanation->setFont(Panel::captionFont());
    // Must follow the word wrap and font calls, because heightForWidth() measures the label as it
    // is set up at that moment. The 400 here has to match the fixed width above, or the reserved
    // height will not fit the wrapped text.
    explanation->setMinimumHeight(explanation->heightForWidth(400));
    Panel::setTone(explanation, Panel::Tone::secondary);
    column->addWidget(explanation, 0, Qt::AlignHCenter);

    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    buttons->setContentsMargins(0, 4, 0, 0);
    auto* newStack = new QPushButton(QStringLiteral("New Stack…"), this);
    newStack->setObjectName("newStackButton");
    auto* openMasterButton = new QPushButton(QStringLiteral("Open Master…"), this);
    openMasterButton->setObjectName("openMasterButton");
    buttons->addStretch(1);
    buttons->addWidget(newStack);
    buttons->addWidget(openMasterButton);
    buttons->addStretch(1);
    column->addLayout(buttons);
    connect(newStack, &QPushButton::clicked, this, [this] {
        // The new stack comes first, so that the panel is given the stack as newStack() leaves it.
        model_.newStack();
        presentAddFramesPanel(model_.stack(), std::nullopt, window());
    });
    connect(openMasterButton, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function would throw, so the button does nothing until the
        // callback is set.
        if (openMaster) openMaster();
    });

    recentColumn_ = new QWidget(this);
    recentColumn_->setObjectName("recentColumn");
    recentLayout_ = new QVBoxLayout(recentColumn_);
    recentLayout_->setContentsMargins(0, 12, 0, 0);
    recentLayout_->setSpacing(4);
    column->addWidget(recentColumn_, 0, Qt::AlignHCenter);
    // Needs recentColumn_ and recentLayout_, so it comes after both are created.
    refresh();
}

// Missing documents do not use up a place: if the second of seven is gone and the rest exist, the
// result is the first, third, fourth, fifth and sixth.
std::vector<fs::path> WelcomeView::existingRecents(const std::vector<fs::path>& documents) {
    std::vector<fs::path> kept;
    for (const fs::path& document : documents) {
        // Tested before the file system is asked, so nothing is looked up once the list is full.
        if (kept.size() == recentCount) break;
        std::error_code error;
        // This overload reports trouble through the error code and returns false, so a path that
        // cannot be examined is left out instead of throwing.
        if (fs::exists(document, error)) kept.push_back(document);
    }
    return kept;
}

std::vector<fs::path> WelcomeView::recents() const {
    return existingRecents(RecentDocuments(model_.settings()).documents());
}

void WelcomeView::refresh() {
    // takeAt() hands over the layout item but not its widget, which still belongs to
    // recentColumn_; both are deleted here, or old links would stay on screen.
    while (QLayoutItem* item = recentLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const auto documents = recents();
    // Hiding the column also takes its top margin out of the layout when there is nothing to list.
    recentColumn_->setVisible(!documents.empty());
    if (documents.empty()) return;
    auto* heading = new QLabel(QStringLiteral("Recent"), recentColumn_);
    heading->setFont(Panel::captionFont());
    Panel::setTone(heading, Panel::Tone::tertiary);
    recentLayout_->addWidget(heading, 0, Qt::AlignHCenter);
    for (const fs::path& document : documents) {
        auto* link = new QPushButton(QString::fromStdString(document.filename().string()), recentColumn_);
        link->setObjectName("recentDocument");
        link->setFlat(true);
        link->setCursor(Qt::PointingHandCursor);
        link->setToolTip(QString::fromStdString(document.string()));
        Panel::keepColor(link, QPalette::ButtonText, [](const QPalette& inherited, QPalette::ColorGroup group) {
            return inherited.color(group, QPalette::Link);
        });
        recentLayout_->addWidget(link, 0, Qt::AlignHCenter);
        // Captures the path by value, since the click comes long after the local list is gone.
        connect(link, &QPushButton::clicked, this, [this, document] { model_.open(document); });
    }
}

void WelcomeView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
}

void WelcomeView::dragEnterEvent(QDragEnterEvent* event) {
    // Uses the same test as dropEvent(), so a drop is offered for the data that handler will take.
    if (!localFiles(event->mimeData()).empty()) event->acceptProposedAction();
}

void WelcomeView::dragMoveEvent(QDragMoveEvent* event) {
    if (!localFiles(event->mimeData()).empty()) event->acceptProposedAction();
}

void WelcomeView::dropEvent(QDropEvent* event) {
    const auto files = localFiles(event->mimeData());
    // Returns without accepting, so the drag source is not told that the drop succeeded.
    if (files.empty()) return;
    model_.stack().add(files, std::nullopt);
    event->acceptProposedAction();
}

}  // namespace velnor::app
