/*
 * Builds the project card and routes its actions to the stacking model. Model signals feed two
 * refreshers, one for the location, mosaic note and header button, the other for the version rows.
 * A click on a row and the menu's delete item follow the same path: canChange() decides, the
 * number is remembered, and a window-modal confirmation opens. The model is asked to act only in
 * that box's finished handler, so nothing here blocks while the user decides.
 */
#include "app/workspace/StackOutputCard.hpp"

#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include "app/workspace/StackFilePanels.hpp"
#include "app/kit/Panel.hpp"
#include "app/ground/Strings.hpp"
#include "app/stacking/StackModel.hpp"
#include "app/kit/LegibleText.hpp"
#include "app/workspace/VersionListModel.hpp"
#include "app/workspace/VersionListView.hpp"

namespace velnor::app {

namespace fs = std::filesystem;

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

/// The project's name as the card's header shows it.
std::string packageName(const ProjectPackage& package) {
    // A path that ends in a separator has an empty filename: "/a/b/" gives "", so the parent
    // "/a/b" is taken and "b" is returned. refreshCard() treats the output path the same way.
    fs::path url = package.url();
    if (!url.has_filename()) url = url.parent_path();
    return url.filename().string();
}

}  // namespace

// ---- StackOutputCard ----

StackOutputCard::StackOutputCard(StackModel& model, std::function<void()> review, QWidget* parent)
    : PanelCard(QStringLiteral("Project"), true,
                review ? makeReviewButton() : nullptr, parent),
      model_(model), reviewAction_(std::move(review)) {
    setObjectName("projectCard");
    setToolTip(QString::fromUtf8(cardHelp));
    // The card is always open: a click on its header changes nothing.
    setFoldable(false);
    // The base class is built before the members, so it tests `review` before the move empties it.
    // The button therefore exists exactly when reviewAction_ holds a function. The lookup matches
    // the object name set in makeReviewButton(), so both strings must stay equal.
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
    // The run state is read again at the click, so the handler does not rely on refreshCard()
    // having disabled the button in time.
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

    list_ = new VersionListView(this);
    list_->setObjectName("versionList");
    // setModel() takes no ownership; the rows are freed with the list because it is their parent.
    rows_ = new VersionListModel(list_);
    list_->setModel(rows_);
    // The row is turned into a version number at once. From here on only numbers are passed, since
    // a row index may mean another version after the list changes.
    connect(list_, &QListView::clicked, this,
            [this](const QModelIndex& index) { versionClicked(rows_->number(index.row())); });
    connect(list_, &QListView::customContextMenuRequested, this, &StackOutputCard::showVersionMenu);
    addRow(list_);

    // Signals named in both loops run refreshCard() first, as Qt calls slots in the order they
    // were connected. A phase change needs only the card part, because canChange() reads the phase
    // when it is asked.
    for (auto signal : {&StackModel::phaseChanged, &StackModel::outputURLChanged, &StackModel::mosaicChanged,
                        &StackModel::versionsChanged, &StackModel::loadedRecordMasterChanged})
        connect(&model_, signal, this, &StackOutputCard::refreshCard);
    // A new list is taken row by row; the rows follow the loaded version too.
    for (auto signal : {&StackModel::versionsChanged, &StackModel::loadedPackageChanged,
                        &StackModel::outputURLChanged, &StackModel::loadedRecordMasterChanged})
        connect(&model_, signal, this, &StackOutputCard::refreshVersions);
    // The signals report later changes only, so the present state is read once here.
    refreshCard();
    refreshVersions();
}

// Captions are refreshed only on this path, not on the model's signals, and after the rows were
// set so that they belong to the current versions.
void StackOutputCard::refresh() {
    refreshCard();
    refreshVersions();
    rows_->refreshCaptions();
}

void StackOutputCard::refreshCard() {
    const bool running = model_.phase().isRunning();
    const auto& output = model_.outputURL();
    location_->setFullText(output ? QString::fromStdString(output->filename().string()) : QString());
    // For an output of "/a/b/" the line above set an empty text; this one replaces it with "b".
    // The tooltip keeps the full path.
    if (output && !output->has_filename())
        location_->setFullText(QString::fromStdString(output->parent_path().filename().string()));
    location_->setToolTip(output ? QString::fromStdString(output->string()) : QString());
    choose_->setEnabled(!running);
    if (review_) {
        // Without a loaded record the button is hidden; during a run it stays in place but is
        // disabled. The click handler tests the same two conditions.
        review_->setVisible(model_.loadedRecord().has_value());
        review_->setEnabled(!running);
    }
    const auto& mosaic = model_.mosaic();
    mosaic_->setVisible(mosaic.has_value());
    mosaic_->setText(mosaic ? QString::fromStdString(
                                  Strings::Stack::mosaicNote(static_cast<std::int64_t>(mosaic->panels.size())))
                            : QString());
}

void StackOutputCard::refreshVersions() {
    rows_->setVersions(model_.versions(), model_.listedPackage(), model_.listedLoadedVersionNumber());
    list_->setVisible(rows_->rowCount() > 0);
}

// The item's enabled state is a snapshot taken when the menu is made. If a stack starts while the
// menu is open, the item still looks enabled, but deleteRequested() asks canChange() again and
// returns.
QMenu* StackOutputCard::makeVersionMenu(std::int64_t number) {
    auto* menu = new QMenu(this);
    QAction* remove = menu->addAction(QString::fromStdString(Strings::Stack::deleteVersion(number)));
    remove->setObjectName("deleteVersion");
    remove->setEnabled(canChange(number));
    connect(remove, &QAction::triggered, this, [this, number] { deleteRequested(number); });
    return menu;
}

void StackOutputCard::showVersionMenu(const QPoint& position) {
    const QModelIndex index = list_->indexAt(position);
    // A right click below the last row hits no index and opens no menu.
    if (!index.isValid()) return;
    QMenu* menu = makeVersionMenu(rows_->number(index.row()));
    // popup() returns at once, so the menu cannot be deleted here; it deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(list_->viewport()->mapToGlobal(position));
}

// With version 3 loaded and no stack running, 2 may be changed and 3 may not. During a run the
// answer is false for every number.
bool StackOutputCard::canChange(std::int64_t number) const {
    return !model_.phase().isRunning() && model_.listedLoadedVersionNumber() != number;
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
    // Closing an earlier box runs its finished handler first, with Cancel as the clicked button,
    // so it opens nothing. If that box asked about 2 and the new one is for 5, versionToOpen_
    // already holds 5 and the old handler leaves it alone.
    if (openBox_) openBox_->close();
    const std::string question = Strings::Stack::openVersionConfirm(number, model_.listedLoadedVersionNumber());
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
            // Without a listed package or an openMaster callback, accepting only closes the box.
            const auto package = model_.listedPackage();
            if (package && model_.openMaster) model_.openMaster(package->masterURL(number));
        }
        if (versionToOpen_ == number) versionToOpen_.reset();
    });
    box->open();
}

void StackOutputCard::confirmDelete(std::int64_t number) {
    if (deleteBox_) deleteBox_->close();
    const auto package = model_.listedPackage();
    if (!package) return;
    // The question names the project it deletes from, and the answer deletes from that one only.
    auto* box = new QMessageBox(
        QMessageBox::Warning, QStringLiteral("Delete Version"),
        QString::fromStdString(Strings::Stack::deleteVersionConfirm(number, packageName(*package))),
        QMessageBox::NoButton, window());
    box->setObjectName("deleteVersionConfirmation");
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton* remove = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    // Cancel is the default, so pressing Enter does not delete; in the open dialog the accepting
    // button is the default.
    box->setDefaultButton(cancel);
    deleteBox_ = box;
    // The package is captured with the number. If another project is listed by the time of the
    // answer, the comparison fails and nothing is deleted.
    connect(box, &QMessageBox::finished, this, [this, box, remove, number, package] {
        if (box->clickedButton() == remove && model_.listedPackage() == package) model_.deleteVersion(number);
        if (versionToDelete_ == number) versionToDelete_.reset();
    });
    box->open();
}

}  // namespace velnor::app
