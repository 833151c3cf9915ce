#include "app/workspace/StackOutputCard.hpp"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/workspace/StackFilePanels.hpp"
#include "app/kit/Panel.hpp"
#include "app/ground/Strings.hpp"
#include "app/kit/SymbolIcon.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/kit/LegibleText.hpp"

namespace velnor::app {

namespace {

const char* const cardHelp =
    "One folder that keeps the frames, the adjustments and every stacked master together. Each stack adds a "
    "version inside it; a master leaves through Export.";

/// A push button in the small control size.
QPushButton* smallButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFont(Panel::rowFont());
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return button;
}

QPushButton* makeReviewButton() {
    QPushButton* button = smallButton(QStringLiteral("Review"), nullptr);
    button->setObjectName("reviewButton");
    return button;
}

}  // namespace

// ---- StackVersionRow ----

StackVersionRow::StackVersionRow(StackOutputCard& card, std::int64_t number, bool loaded, const QString& caption,
                                 QWidget* parent)
    : QWidget(parent), card_(card), number_(number), loaded_(loaded) {
    setObjectName(QStringLiteral("version%1").arg(number));
    setToolTip(QStringLiteral("Open this version in Adjust"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    icon_ = new QLabel(this);
    icon_->setObjectName("versionIcon");
    const QString symbol = loaded ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle");
    icon_->setProperty("symbol", symbol);
    const QFont iconFont = Panel::font(9);
    const int side = QFontMetrics(iconFont).height() - 2;
    Panel::followPalette(icon_, [icon = icon_, symbol, side, loaded] {
        const QColor color = loaded ? Panel::primary(icon->palette()) : Panel::tertiary(icon->palette());
        icon->setPixmap(symbolPixmap(symbol, side, color, icon->devicePixelRatioF()));
    });
    icon_->setAlignment(Qt::AlignTop);

    auto* texts = new QVBoxLayout();
    texts->setSpacing(1);
    title_ = new QLabel(QStringLiteral("Version %1").arg(number), this);
    title_->setObjectName("versionTitle");
    QFont titleFont = Panel::rowFont();
    titleFont.setWeight(loaded ? QFont::DemiBold : QFont::Normal);
    title_->setFont(titleFont);
    // One line, shortened to the row's width: the caption never makes the card wider than its column.
    caption_ = new MiddleElidedLabel(this);
    caption_->setObjectName("versionCaption");
    // Cut at its end, so that "138 of 146 lights" never reads as "13…46 lights".
    caption_->setElideMode(Qt::ElideRight);
    caption_->setFont(Panel::captionFont());
    caption_->setFullText(caption);
    LegibleText::setTone(caption_, Panel::Tone::secondary);
    texts->addWidget(title_);
    texts->addWidget(caption_);

    // The icon sits on the title's line.
    const int lift = std::max(0, (title_->sizeHint().height() - side) / 2);
    icon_->setContentsMargins(0, lift, 0, 0);
    row->addWidget(icon_, 0, Qt::AlignTop);
    row->addLayout(texts, 1);
}

QMenu* StackVersionRow::makeMenu() {
    auto* menu = new QMenu(this);
    QAction* remove = menu->addAction(QString::fromStdString(Strings::Stack::deleteVersion(number_)));
    remove->setObjectName("deleteVersion");
    remove->setEnabled(card_.canChange(number_));
    const std::int64_t number = number_;
    StackOutputCard* card = &card_;
    connect(remove, &QAction::triggered, card, [card, number] { card->deleteRequested(number); });
    return menu;
}

void StackVersionRow::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pressed_ = true;
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void StackVersionRow::mouseReleaseEvent(QMouseEvent* event) {
    const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
    pressed_ = false;
    if (click) {
        event->accept();
        card_.versionClicked(number_);
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void StackVersionRow::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = makeMenu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
    event->accept();
}

// ---- StackOutputCard ----

StackOutputCard::StackOutputCard(StackModel& model, std::function<void()> review, QWidget* parent)
    : PanelCard(QStringLiteral("Project"), true,
                review ? makeReviewButton() : nullptr, parent),
      model_(model), reviewAction_(std::move(review)) {
    setObjectName("projectCard");
    setToolTip(QString::fromUtf8(cardHelp));
    // The card is always open: a click on its header changes nothing.
    setFoldable(false);
    if (reviewAction_) {
        review_ = findChild<QPushButton*>(QStringLiteral("reviewButton"));
        connect(review_, &QPushButton::clicked, this, [this] {
            if (reviewAction_ && !model_.phase().isRunning() && model_.loadedRecord()) reviewAction_();
        });
    }

    auto* locationRow = new QWidget(this);
    auto* location = new QHBoxLayout(locationRow);
    location->setContentsMargins(0, 0, 0, 0);
    location->setSpacing(8);
    location_ = new MiddleElidedLabel(locationRow);
    location_->setObjectName("projectLocation");
    location_->setFont(Panel::rowFont());
    choose_ = smallButton(QStringLiteral("Choose…"), locationRow);
    choose_->setObjectName("chooseLocation");
    connect(choose_, &QPushButton::clicked, this, [this] {
        if (!model_.phase().isRunning()) presentOutputPanel(model_, window());
    });
    location->addWidget(location_, 1);
    location->addSpacing(8);
    location->addWidget(choose_);
    addRow(locationRow);

    mosaic_ = new QLabel(this);
    mosaic_->setObjectName("mosaicNote");
    mosaic_->setFont(Panel::captionFont());
    mosaic_->setWordWrap(true);
    LegibleText::setTone(mosaic_, Panel::Tone::secondary);
    addRow(mosaic_);

    versions_ = new QWidget(this);
    versions_->setObjectName("versionList");
    auto* list = new QVBoxLayout(versions_);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(rowSpacing);
    addRow(versions_);

    for (auto signal : {&StackModel::phaseChanged, &StackModel::outputURLChanged, &StackModel::mosaicChanged,
                        &StackModel::versionsChanged, &StackModel::loadedPackageChanged,
                        &StackModel::loadedRecordMasterChanged})
        connect(&model_, signal, this, &StackOutputCard::refresh);
    refresh();
}

void StackOutputCard::refresh() {
    const bool running = model_.phase().isRunning();
    const auto& output = model_.outputURL();
    location_->setFullText(output ? QString::fromStdString(output->filename().string()) : QString());
    if (output && !output->has_filename())
        location_->setFullText(QString::fromStdString(output->parent_path().filename().string()));
    location_->setToolTip(output ? QString::fromStdString(output->string()) : QString());
    choose_->setEnabled(!running);
    if (review_) {
        review_->setVisible(model_.loadedRecord().has_value());
        review_->setEnabled(!running);
    }
    const auto& mosaic = model_.mosaic();
    mosaic_->setVisible(mosaic.has_value());
    mosaic_->setText(mosaic ? QString::fromStdString(
                                  Strings::Stack::mosaicNote(static_cast<std::int64_t>(mosaic->panels.size())))
                            : QString());
    refreshVersions();
}

void StackOutputCard::refreshVersions() {
    for (StackVersionRow* row : rows_) {
        row->hide();
        row->deleteLater();
    }
    rows_.clear();
    const auto loaded = model_.loadedVersionNumber();
    const auto& package = model_.loadedPackage();
    for (const ProjectVersion& version : model_.versions()) {
        const StackRecord& record = version.record;
        const auto excluded = (record.excludedLights ? static_cast<std::int64_t>(record.excludedLights->size()) : 0) +
                              (record.unreadableLights ? static_cast<std::int64_t>(record.unreadableLights->size()) : 0);
        const std::optional<std::int64_t> size = package ? package->masterSize(version.number) : std::nullopt;
        const std::string caption = Strings::Stack::versionCaption(
            record.stackedAt, record.alignedCount, static_cast<std::int64_t>(record.lights.size()) + excluded, size);
        auto* row = new StackVersionRow(*this, version.number, loaded == version.number,
                                        QString::fromStdString(caption), versions_);
        versions_->layout()->addWidget(row);
        rows_.push_back(row);
    }
    versions_->setVisible(!rows_.empty());
}

bool StackOutputCard::canChange(std::int64_t number) const {
    return !model_.phase().isRunning() && model_.loadedVersionNumber() != number;
}

void StackOutputCard::versionClicked(std::int64_t number) {
    if (!canChange(number)) return;
    versionToOpen_ = number;
    confirmOpen(number);
}

void StackOutputCard::deleteRequested(std::int64_t number) {
    if (!canChange(number)) return;
    versionToDelete_ = number;
    confirmDelete(number);
}

void StackOutputCard::confirmOpen(std::int64_t number) {
    if (openBox_) openBox_->close();
    const std::string question = Strings::Stack::openVersionConfirm(number, model_.loadedVersionNumber());
    auto* box = new QMessageBox(QMessageBox::Question, QStringLiteral("Open Version"),
                                QString::fromStdString(question), QMessageBox::NoButton, window());
    box->setObjectName("openVersionConfirmation");
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* open = box->addButton(QStringLiteral("Open Version %1").arg(number), QMessageBox::AcceptRole);
    box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(open);
    openBox_ = box;
    // The number is the one this dialog was opened for, whatever the rows show meanwhile.
    connect(box, &QMessageBox::finished, this, [this, box, open, number] {
        if (box->clickedButton() == open) {
            const auto& package = model_.loadedPackage();
            if (package && model_.openMaster) model_.openMaster(package->masterURL(number));
        }
        if (versionToOpen_ == number) versionToOpen_.reset();
    });
    box->open();
}

void StackOutputCard::confirmDelete(std::int64_t number) {
    if (deleteBox_) deleteBox_->close();
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Delete Version"),
                                QString::fromStdString(Strings::Stack::deleteVersionConfirm(number)),
                                QMessageBox::NoButton, window());
    box->setObjectName("deleteVersionConfirmation");
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* remove = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    box->setDefaultButton(cancel);
    deleteBox_ = box;
    connect(box, &QMessageBox::finished, this, [this, box, remove, number] {
        if (box->clickedButton() == remove) model_.deleteVersion(number);
        if (versionToDelete_ == number) versionToDelete_.reset();
    });
    box->open();
}

}  // namespace velnor::app
