/*
 * Shows the stacking model's state and passes the user's actions back to it. The model's change
 * signals all lead to StackArea::refresh(), which picks the page, fills and shows at most one of
 * the three banners, and ends in placeOverlays(). The banners and the drop border stand outside
 * the layout, so placeOverlays() sets their geometry by hand and must run whenever their contents,
 * the main region or the area change. Drops take a separate path: takesDrop() decides, the border
 * follows, and the files go to the model, whose signals bring the refresh.
 */
#include "app/workspace/StackArea.hpp"

#include "app/kit/LineLimitedLabel.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedLayout>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>

#include "app/workspace/StackFilePanels.hpp"
#include "app/canvas/CropEditor.hpp"
#include "app/kit/Panel.hpp"
#include "app/ground/Strings.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/workspace/FrameStrip.hpp"
#include "app/kit/LegibleText.hpp"
#include "app/workspace/MiddleElidedLabel.hpp"
#include "app/workspace/StackPreviewArea.hpp"

namespace velnor::app {

namespace {

constexpr int kBannerMaxWidth = 560;
constexpr int kIconSize = 14;
constexpr int kLargeSymbol = 32;

QLabel* bannerIcon(const QString& symbol, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The pixmap is drawn inside the callback, so colour and pixel ratio are read when it runs and
    // not fixed when the label is built.
    Panel::followPalette(label, [label, symbol] {
        label->setPixmap(symbolPixmap(symbol, kIconSize, Panel::secondary(label->palette()), label->devicePixelRatioF()));
    });
    label->setFixedSize(kIconSize, kIconSize);
    return label;
}

QHBoxLayout* bannerRow(QWidget* bar) {
    bar->setFont(Panel::captionFont());
    // No layout holds the banners, so this limit works through placeOverlays(), which reads it
    // back as maximumWidth().
    bar->setMaximumWidth(kBannerMaxWidth);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 8, 12, 8);
    row->setSpacing(10);
    return row;
}

/// The accent-coloured border that shows while droppable files hover.
class DropBorder : public QWidget {
public:
    explicit DropBorder(QWidget* parent) : QWidget(parent) {
        // The border is raised over the whole area, so mouse events have to pass through it to the
        // widgets below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Stroked inside the rounded rectangle inset 8 points from the edges.
        const QRectF shape = QRectF(rect()).adjusted(8, 8, -8, -8);
        QPainterPath path;
        // A pen 2 wide reaches 1 to each side of its path, so the path lies 9 from the edge and
        // the stroke covers 8 to 10.
        path.addRoundedRect(shape.adjusted(1, 1, -1, -1), 7, 7);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
};

}  // namespace

// StackFailureBar ----------------------------------------------------------

namespace {
/// The label's property holding the whole sentence the bar was given.
constexpr const char* fullMessageProperty = "velnorFullMessage";
}  // namespace

StackFailureBar::StackFailureBar(StackModel& model, QWidget* parent)
    : OverlayBarFrame(Style::banner, parent), model_(model) {
    setObjectName("stackFailureBar");
    auto* row = bannerRow(this);
    row->addWidget(bannerIcon(QStringLiteral("exclamationmark.triangle"), this));
    message_ = new QLabel(this);
    message_->setWordWrap(true);
    // The sentence can hold file and folder names, which must not be read as markup.
    message_->setTextFormat(Qt::PlainText);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    message_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    row->addWidget(message_, 1);
    elsewhere_ = new QPushButton(QStringLiteral("Choose Another Place\u2026"), this);
    elsewhere_->setObjectName("chooseAnotherPlace");
    row->addWidget(elsewhere_);
    retry_ = new QPushButton(QStringLiteral("Try Again"), this);
    row->addWidget(retry_);
    connect(elsewhere_, &QPushButton::clicked, this, [this] { presentKeptMasterPanel(model_, window()); });
    connect(retry_, &QPushButton::clicked, this, [this] { model_.run(); });
}

void StackFailureBar::setMessage(const QString& message) {
    // The label's own text may be a cut version, so the whole sentence is kept apart from it and
    // every later fit starts from that.
    message_->setProperty(fullMessageProperty, message);
    fitMessage();
}

void StackFailureBar::fitMessage() {
    // The sentence takes the room it needs, up to the bar's limit, before it
    // wraps, and then all its lines up to six (beside a kept master's second
    // button it has less room): these sentences name a folder and what became
    // of the stack. One longer still ends its sixth line in "…" and shows
    // whole as the tooltip.
    constexpr int mostLines = 6;
    const QString full = message_->property(fullMessageProperty).toString();
    // isHidden() tells whether the button itself is hidden. isVisible() would also be false while
    // the bar is not on screen yet, which is when StackArea::refresh() has the message fitted.
    const bool kept = !elsewhere_->isHidden();
    // The button's width and the row's spacing of 10 come off the text's share: a button 150 wide
    // leaves 380 - 150 - 10 = 220.
    const int textMaxWidth = kept ? 380 - elsewhere_->sizeHint().width() - 10 : 380;
    // A sentence that measures 200 gets 202, and one that measures 900 gets the limit and wraps.
    const int width = std::min(message_->fontMetrics().horizontalAdvance(full) + 2, textMaxWidth);
    message_->setMinimumWidth(width);
    const QStringList shown = LineLimitedLabel::shownLines(full, message_->font(), width, mostLines);
    // A closing "…" counts as a cut only when the sentence does not end in one itself.
    const bool elided = !shown.isEmpty() && shown.back().endsWith(QChar(0x2026)) && !full.endsWith(QChar(0x2026));
    // Elided, the lines are laid out here already.
    message_->setWordWrap(!elided);
    message_->setText(elided ? shown.join(QLatin1Char('\n')) : full);
    message_->setToolTip(elided ? full : QString());
    const int lines = message_->fontMetrics().lineSpacing();
    // The last line is tall enough for glyphs below the descent (the underscores of file names).
    const int lastLine = MiddleElidedLabel::lineHeight(message_->font());
    // The text holds at most `mostLines` lines by now.
    const int height = message_->heightForWidth(width) + std::max(0, lastLine - lines);
    // Equal minimum and maximum heights keep the row from squeezing the text or stretching it.
    message_->setMinimumHeight(height);
    message_->setMaximumHeight(height);
}

void StackFailureBar::refresh() {
    retry_->setEnabled(!model_.blocker() && !model_.phase().isRunning() && !model_.isWaitingForHeaders());
    // A stacked master that could not be written can go elsewhere without stacking again.
    elsewhere_->setVisible(model_.keptMaster().has_value());
    elsewhere_->setEnabled(!model_.phase().isRunning());
    // This comes last because showing or hiding the second button changes the width left for the
    // sentence.
    fitMessage();
}

// StackReadyBar ------------------------------------------------------------

StackReadyBar::StackReadyBar(StackModel& model, QWidget* parent)
    : OverlayBarFrame(Style::banner, parent), model_(model) {
    setObjectName("stackReadyBar");
    auto* row = bannerRow(this);
    row->addWidget(bannerIcon(QStringLiteral("checkmark.circle"), this));
    sentence_ = new MiddleElidedLabel(this);
    row->addWidget(sentence_, 1);
    open_ = new QPushButton(QStringLiteral("Open"), this);
    row->addWidget(open_);
    connect(open_, &QPushButton::clicked, this, [this] {
        // With no handler set, the click does nothing.
        if (model_.openMaster) model_.openMaster(master_);
    });
}

void StackReadyBar::setMaster(const std::filesystem::path& master) {
    // The full path is kept for "Open", while the sentence shows only the file name.
    master_ = master;
    sentence_->setFullText(QString::fromStdString(Strings::Stack::stackedAndReady(master.filename().string())));
}

// StackArea ----------------------------------------------------------------

StackArea::StackArea(StackModel& model, QWidget* parent, LivePictureView::SecondsClock liveClock)
    : QWidget(parent), model_(model) {
    setObjectName("stackArea");
    setAcceptDrops(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    strip_ = new FrameStrip(model_, this);
    column->addWidget(strip_);
    main_ = new QWidget(this);
    main_->setObjectName("stackMainRegion");
    column->addWidget(main_, 1);
    // The two pages share main_, so changing between them leaves the strip and the banners' region
    // alone.
    pages_ = new QStackedLayout(main_);

    empty_ = new QWidget(main_);
    empty_->setObjectName("stackEmptyState");
    auto* invitation = new QVBoxLayout(empty_);
    invitation->setSpacing(12);
    invitation->addStretch(1);
    auto* icon = new QLabel(empty_);
    Panel::followPalette(icon, [icon] {
        icon->setPixmap(symbolPixmap(QStringLiteral("square.stack.3d.up"), kLargeSymbol,
                                     Panel::tertiary(icon->palette()), icon->devicePixelRatioF()));
    });
    headline_ = new QLabel(QStringLiteral("Drop light frames or a folder of frames here, or add them below."), empty_);
    headline_->setAlignment(Qt::AlignCenter);
    LegibleText::setTone(headline_, Panel::Tone::secondary);
    auto* help = new QLabel(QStringLiteral("You can add darks, flats and biases too. Velnor reads the type of each "
                                           "file from the file, or from its folder name."),
                            empty_);
    help->setObjectName("stackEmptyCaption");
    help->setFont(Panel::captionFont());
    help->setAlignment(Qt::AlignCenter);
    help->setWordWrap(true);
    // At most 360 points wide: a shorter text keeps its own width.
    help->setFixedWidth(std::min(360, help->fontMetrics().horizontalAdvance(help->text()) + 2));
    // The font and the width must be set before this, since the height of the wrapped text follows
    // from both.
    help->setMinimumHeight(help->heightForWidth(help->width()));
    LegibleText::setTone(help, Panel::Tone::tertiary);
    addFrames_ = new QPushButton(QStringLiteral("Add Frames…"), empty_);
    invitation->addWidget(icon, 0, Qt::AlignHCenter);
    invitation->addWidget(headline_, 0, Qt::AlignHCenter);
    invitation->addWidget(help, 0, Qt::AlignHCenter);
    invitation->addWidget(addFrames_, 0, Qt::AlignHCenter);
    invitation->addStretch(1);
    // No kind is named here, so the model gets the chosen files without one. window() is asked at
    // the click, when the area may have been placed in another window.
    connect(addFrames_, &QPushButton::clicked, this, [this] { presentAddFramesPanel(model_, std::nullopt, window()); });

    preview_ = new StackPreviewArea(model_, main_, std::move(liveClock));
    pages_->addWidget(empty_);
    pages_->addWidget(preview_);
    // main_ can move or resize while the area keeps its size, as when the strip is shown or
    // hidden, so its own events have to place the banners again.
    main_->installEventFilter(this);

    // The three banners are children of the area and not of main_, so placeOverlays() gives them
    // positions in the area's coordinates.
    progress_ = new ChainProgressBar(this);
    progress_->setObjectName("stackProgressBar");
    progress_->setCancel([this] {
        // The task is looked up at the click, as the job changes from run to run and there may be
        // none.
        if (auto* task = model_.jobTask()) task->cancel();
    });
    failure_ = new StackFailureBar(model_, this);
    ready_ = new StackReadyBar(model_, this);
    // Hidden explicitly, so that showing the area does not show them too and placeOverlays()
    // passes over them until refresh() calls for one.
    progress_->hide();
    failure_->hide();
    ready_->hide();

    dropBorder_ = new DropBorder(this);
    dropBorder_->hide();

    const auto refreshLater = [this] { refresh(); };
    // Each signal runs the whole refresh(), which reads everything from the model again, so the
    // order in which the signals arrive does not matter. A state shown here that changes without
    // one of these signals would stay stale.
    for (auto signal : {&StackModel::framesChanged, &StackModel::phaseChanged, &StackModel::progressChanged,
                        &StackModel::jobStartedAtChanged, &StackModel::pendingMasterChanged,
                        &StackModel::headerWaitChanged, &StackModel::outputURLChanged,
                        &StackModel::cropSessionChanged, &StackModel::keptMasterChanged})
        connect(&model_, signal, this, refreshLater);
    // Sets the first page and banner, as no signal has arrived yet.
    refresh();
}

std::vector<std::filesystem::path> StackArea::droppedFiles(const QMimeData& data) {
    std::vector<std::filesystem::path> files;
    if (!data.hasUrls()) return files;
    const auto urls = data.urls();
    for (const QUrl& url : urls) {
        // Web addresses and the like are skipped one by one, so a mixed drag still yields its
        // local files.
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (!path.isEmpty()) files.emplace_back(path.toStdString());
    }
    return files;
}

void StackArea::refresh() {
    const bool hasFrames = !model_.frames().empty();
    const auto& phase = model_.phase();
    strip_->setVisible(hasFrames && !phase.isRunning());
    pages_->setCurrentWidget(hasFrames ? static_cast<QWidget*>(preview_) : empty_);

    const bool running = phase.kind == StackModel::Phase::Kind::running;
    const bool failed = phase.kind == StackModel::Phase::Kind::failed;
    // A waiting master shows only in the idle phase. As the phase has a single kind, progress,
    // failure and ready exclude one another.
    const bool ready = phase.kind == StackModel::Phase::Kind::idle && model_.pendingMaster().has_value();
    if (running) {
        progress_->setStage(QString::fromStdString(phase.text));
        progress_->setProgress(model_.progress());
        // Stays empty when the model has no start time, which also clears the one from an earlier
        // run.
        std::optional<QDateTime> started;
        if (const auto& at = model_.jobStartedAt()) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at->time_since_epoch()).count();
            started = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
        }
        progress_->setStartedAt(started);
        // An open crop editor's Cancel owns Escape; the stop button stays.
        progress_->setEscapeEnabled(model_.cropSession() == nullptr);
    }
    if (failed) {
        // The message goes in first, then refresh() settles the buttons and fits that message to
        // the room they leave.
        failure_->setMessage(QString::fromStdString(phase.text));
        failure_->refresh();
    }
    if (ready) ready_->setMaster(*model_.pendingMaster());
    progress_->setVisible(running);
    failure_->setVisible(failed);
    ready_->setVisible(ready);
    // A run can start while files hover, and the border must not go on promising a drop that would
    // be refused.
    if (phase.isRunning() && dropTargeted_) setDropTargeted(false);
    // Runs last because it measures the banners' new contents and skips those that are hidden.
    placeOverlays();
}

void StackArea::placeOverlays() {
    const QRect region = main_->geometry();
    // While the crop editor shows, the banner lies under its bar, and the
    // picture under the banner, so neither covers the other's controls.
    CropEditor* editor = pages_->currentWidget() == preview_ &&
                                 preview_->content() == StackPreviewArea::Content::cropEditor
                             ? preview_->cropEditor()
                             : nullptr;
    // The bar's rectangle is moved by the preview's offset into main_'s coordinates, in which
    // `top` is counted.
    const QRect editorBar = editor ? editor->barGeometry().translated(preview_->mapTo(main_, QPoint(0, 0))) : QRect();
    // The banner clears both the room set aside for the bar and the bar as it is laid out: a
    // bottom row of 59 gives 59 + 1 + 8 = 68, used if it is more than bannerInset + barRoom.
    const int top = editor ? std::max(bannerInset + CropEditor::barRoom, editorBar.bottom() + 1 + bannerGap) : bannerInset;
    int lowest = 0;
    for (QWidget* banner : {static_cast<QWidget*>(progress_), static_cast<QWidget*>(failure_),
                            static_cast<QWidget*>(ready_)}) {
        if (banner->isHidden()) continue;
        const int room = std::max(0, region.width() - 2 * bannerInset);
        // In a region 500 wide the room is 500 - 24 = 476, so a banner that asks for 600 and is
        // capped at 560 gets 476 and starts 12 from the left.
        const int width = std::min({banner->sizeHint().width(), banner->maximumWidth(), room});
        // Wrapped text grows taller as it narrows, so the height is asked for only once the width
        // is settled.
        const int height = banner->hasHeightForWidth() ? banner->heightForWidth(width) : banner->sizeHint().height();
        banner->setGeometry(region.x() + (region.width() - width) / 2, region.y() + top, width,
                            std::max(height, banner->minimumSizeHint().height()));
        banner->raise();
        // Measured from the region's top, one past the last row: a banner 40 high at 12 gives 52.
        // With no banner showing it stays 0.
        lowest = std::max(lowest, banner->geometry().bottom() + 1 - region.y());
    }
    // Told even when no banner shows, so the editor can give back the room an earlier one took.
    if (editor) editor->setBannerRoom(CropEditor::bannerRoomBelow(lowest));
    dropBorder_->setGeometry(rect());
    // Raised after the banners, so the border is drawn over them as well as over the strip.
    dropBorder_->raise();
}

bool StackArea::eventFilter(QObject* watched, QEvent* event) {
    // The event is only watched, and main_ still handles it through the base call's result.
    if (watched == main_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) placeOverlays();
    return QWidget::eventFilter(watched, event);
}

void StackArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The drop border covers the whole area, so it follows the area's size as well as main_'s.
    placeOverlays();
}

bool StackArea::takesDrop(const QMimeData* data) const {
    // A drag with no local file in it, such as plain text or a web link, is refused too. The
    // enter, move and drop handlers share this test, so they agree on what is taken.
    return data && !model_.phase().isRunning() && !droppedFiles(*data).empty();
}

void StackArea::setDropTargeted(bool targeted) {
    // Drag moves arrive in quick succession, so a state that has not changed ends here.
    if (dropTargeted_ == targeted) return;
    dropTargeted_ = targeted;
    dropBorder_->setVisible(targeted);
    if (targeted) dropBorder_->raise();
}

void StackArea::dragEnterEvent(QDragEnterEvent* event) {
    // While a stack runs the list cannot change: the drag is refused, so the
    // user does not see a drop land that adds nothing.
    if (!takesDrop(event->mimeData())) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setDropTargeted(true);
}

void StackArea::dragMoveEvent(QDragMoveEvent* event) {
    if (!takesDrop(event->mimeData())) {
        // The test is repeated on each move because a run may have started since the drag came in.
        setDropTargeted(false);
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    setDropTargeted(true);
}

void StackArea::dragLeaveEvent(QDragLeaveEvent* event) {
    // No drop follows a drag that leaves, so the border has to go here.
    setDropTargeted(false);
    event->accept();
}

void StackArea::dropEvent(QDropEvent* event) {
    // Cleared before the test, so that a refused drop takes the border down as well.
    setDropTargeted(false);
    if (!takesDrop(event->mimeData())) {
        event->ignore();
        return;
    }
    // The files come without a kind, as from the "Add Frames…" button, and the page changes once
    // the model signals its new frames.
    model_.add(droppedFiles(*event->mimeData()), std::nullopt);
    event->acceptProposedAction();
}

}  // namespace velnor::app
