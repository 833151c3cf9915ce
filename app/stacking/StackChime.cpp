/*
 * Loads a sound on first use, remembers whether that worked, and plays it when the user's setting
 * asks for it. Playing goes through the same lazy load, so a switched-off chime costs no lookup.
 */
#include "app/stacking/StackChime.hpp"

#include <QFile>
#include <QSoundEffect>
#include <QUrl>

// Kept outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
static void velnorRegisterSounds() { Q_INIT_RESOURCE(sounds); }

namespace velnor::app {

BundledSound::BundledSound(QString name, Lookup lookup) : name_(std::move(name)), lookup_(std::move(lookup)) {
    if (!lookup_) lookup_ = &BundledSound::resourceLookup;
}

BundledSound::~BundledSound() = default;

std::optional<QString> BundledSound::resourceLookup(const QString& name, const QString& extension) {
    velnorRegisterSounds();
    const QString path = QStringLiteral(":/velnor/sounds/") + name + QLatin1Char('.') + extension;
    if (!QFile::exists(path)) return std::nullopt;
    return path;
}

QSoundEffect* BundledSound::sound() {
    if (state_ == State::notLoaded) {
        // Set before the lookup, so a failure at any later step, even an exception, leaves no
        // second attempt.
        state_ = State::missing;
        if (const auto file = lookup_(name_, QStringLiteral("wav"))) {
            auto effect = std::make_unique<QSoundEffect>();
            // QFile accepts ":/velnor/x.wav", but a URL needs the form "qrc:/velnor/x.wav".
            const QUrl url = file->startsWith(QLatin1Char(':')) ? QUrl(QStringLiteral("qrc") + *file)
                                                                : QUrl::fromLocalFile(*file);
            effect->setSource(url);
            if (effect->status() != QSoundEffect::Error) {
                sound_ = std::move(effect);
                state_ = State::loaded;
            }
        }
    }
    return sound_.get();
}

void BundledSound::play() {
    QSoundEffect* effect = sound();
    // Asked again here because the effect may load in the background and fail after `sound` has
    // accepted it.
    if (effect == nullptr || effect->status() == QSoundEffect::Error) return;
    effect->play();
}

StackChime StackChime::standard() {
    return StackChime{std::make_shared<Settings>(), std::make_shared<BundledSound>(QStringLiteral("stack-done"))};
}

void StackChime::playIfWanted() const {
    if (!player || !defaults) return;
    if (defaults->boolean(key).value_or(false)) player->play();
}

}  // namespace velnor::app
