/*
 * Builds the card's single row, with the crop size in a fixed-width font on the left and the Edit
 * button on the right, and passes the button's click on as `edit`. The constructor finishes
 * through the same setters that later updates use.
 */
#include "app/canvas/CropCard.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "app/canvas/CropOverlay.hpp"
#include "app/kit/Panel.hpp"

namespace velnor::app {

CropCard::CropCard(bool isOn, bool expanded, const QString& help, const CropRect& size, bool editing,
                   QWidget* parent)
    : SwitchCard(QStringLiteral("Crop"), isOn, expanded, help, parent) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    size_ = new QLabel(row);
    size_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    Panel::setTone(size_, Panel::Tone::secondary);
    edit_ = new QPushButton(QStringLiteral("Edit"), row);
    layout->addWidget(size_, 0, Qt::AlignVCenter);
    layout->addStretch(1);
    layout->addWidget(edit_, 0, Qt::AlignVCenter);
    connect(edit_, &QPushButton::clicked, this, &CropCard::edit);
    addRow(row);
    // Both setters use the label and the button, so they can run only once those exist.
    setSize(size);
    setEditing(editing);
}

void CropCard::setSize(const CropRect& size) { size_->setText(CropOverlay::sizeLabel(size)); }

void CropCard::setEditing(bool editing) { edit_->setHidden(editing); }

}  // namespace velnor::app
