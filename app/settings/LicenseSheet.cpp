/*
 * Builds the dialog that shows a licence text and passes the user's answer to the callback it was
 * given. The constructor lays out title, explanation, read-only text, source path and two buttons
 * from top to bottom. Both buttons and `reject` go through the same `done_` callback and leave the
 * dialog open. Only `dismiss`, called by the owner, takes it down, so an answer normally travels
 * out to the owner and comes back as a dismissal.
 */
#include "app/settings/LicenseSheet.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <utility>

#include "app/kit/Panel.hpp"
#include "app/ground/Strings.hpp"

namespace velnor::app {

namespace {

/// `over` laid on `under` at `alpha`, as an opaque colour.
QColor blended(const QColor& under, const QColor& over, qreal alpha) {
    // Each channel moves from `under` towards `over` by the share `alpha`: a white background
    // (1.0) under black text (0.0) at 0.06 gives 1.0 + (0.0 - 1.0) * 0.06 = 0.94, a light grey.
    return QColor::fromRgbF(static_cast<float>(under.redF() + (over.redF() - under.redF()) * alpha),
                            static_cast<float>(under.greenF() + (over.greenF() - under.greenF()) * alpha),
                            static_cast<float>(under.blueF() + (over.blueF() - under.blueF()) * alpha));
}

QString qt(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

LicenseSheet::LicenseSheet(StarNetLicense license, std::function<void(bool)> done, QWidget* parent)
    : QDialog(parent), license_(std::move(license)), done_(std::move(done)) {
    setObjectName("licenseSheet");
    setWindowModality(Qt::WindowModal);
    setFixedSize(width, height);
    const std::string name(displayName(license_.tool));
    setWindowTitle(qt(Strings::Settings::licenseTitle(name)));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(12);

    auto* title = new QLabel(qt(Strings::Settings::licenseTitle(name)), this);
    title->setObjectName("licenseTitle");
    title->setTextFormat(Qt::PlainText);
    title->setFont(Panel::headingFont());
    layout->addWidget(title);

    auto* explanation = new QLabel(qt(Strings::Settings::licenseExplanation(name)), this);
    explanation->setObjectName("licenseExplanation");
    explanation->setTextFormat(Qt::PlainText);
    explanation->setWordWrap(true);
    QFont body = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    body.setPointSizeF(Panel::headingFont().pointSizeF());
    explanation->setFont(body);
    explanation->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    layout->addWidget(explanation);

    auto* text = new QPlainTextEdit(this);
    text->setObjectName("licenseText");
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The length is passed explicitly, so the text is converted in full and does not depend on a
    // terminating zero.
    text->setPlainText(QString::fromUtf8(license_.text.data(), static_cast<qsizetype>(license_.text.size())));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(Panel::captionFont().pointSizeF());
    text->setFont(mono);
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text->setFrameShape(QFrame::NoFrame);
    text->document()->setDocumentMargin(8);
    // The background is mixed from the window and text colours of the same colour group, so it
    // contrasts slightly with the dialog in light and dark palettes alike.
    Panel::keepColor(text, QPalette::Base, [](const QPalette& inherited, QPalette::ColorGroup group) {
        return blended(inherited.color(group, QPalette::Window), inherited.color(group, QPalette::WindowText), 0.06);
    });
    // The text takes focus by click but not by Tab, so tabbing does not stop in it.
    text->setFocusPolicy(Qt::ClickFocus);
    layout->addWidget(text, 1);

    auto* source = new QLabel(qt(Strings::Settings::licenseSource(license_.file.string())), this);
    source->setObjectName("licenseSource");
    source->setTextFormat(Qt::PlainText);
    source->setFont(Panel::captionFont());
    source->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    source->setWordWrap(true);
    // A long path wraps at its spaces and is otherwise cut, so it never widens the dialog.
    source->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    Panel::setTone(source, Panel::Tone::secondary);
    layout->addWidget(source);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName("cancelButton");
    auto* accept = new QPushButton(QStringLiteral("Accept"), this);
    accept->setObjectName("acceptButton");
    for (auto* button : {cancel, accept}) {
        // Return must not answer for the user.
        button->setAutoDefault(false);
        button->setDefault(false);
        buttons->addWidget(button);
    }
    // An empty callback makes the buttons do nothing. The callback may dismiss this dialog while
    // the click is still being handled.
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (done_) done_(false);
    });
    connect(accept, &QPushButton::clicked, this, [this] {
        if (done_) done_(true);
    });
    layout->addLayout(buttons);
}

// The base `reject` is deliberately not called, because it would hide the dialog before the owner
// has dealt with the answer.
void LicenseSheet::reject() {
    if (done_) done_(false);
}

// Goes straight to the base class's `done`, since calling `reject` here would send a second answer
// of false.
void LicenseSheet::dismiss() { QDialog::done(QDialog::Rejected); }

}  // namespace velnor::app
