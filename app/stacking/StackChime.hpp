#pragma once
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "core/util/Settings.hpp"

class QSoundEffect;

namespace velnor::app {

/// Something that plays one short sound.
class SoundPlaying {
public:
    virtual ~SoundPlaying() = default;
    /// Plays the sound once and returns at once.
    virtual void play() = 0;
};

/// A sound shipped in the application's resources as "<name>.wav". The
/// resource is looked up on the first play only; a missing resource or an
/// unreadable file (or no audio output) makes it silent for good.
class BundledSound : public SoundPlaying {
public:
    /// Finds the file of a resource name and extension; nothing when it is not there.
    using Lookup = std::function<std::optional<QString>(const QString& name, const QString& extension)>;

    /// Stores the name; loads nothing. The default lookup searches the
    /// application's resources under ":/velnor/sounds/".
    explicit BundledSound(QString name, Lookup lookup = {});
    ~BundledSound() override;

    const QString& name() const { return name_; }
    /// The loaded sound, looked up on first use; null when missing.
    QSoundEffect* sound();
    void play() override;

    /// The resource path of a bundled sound file, when the resources hold it.
    static std::optional<QString> resourceLookup(const QString& name, const QString& extension);

private:
    enum class State { notLoaded, loaded, missing };
    QString name_;
    Lookup lookup_;
    State state_ = State::notLoaded;
    std::unique_ptr<QSoundEffect> sound_;
};

/// The completion chime of a stack run: played after a successful run when
/// the user's "stack.chimeWhenDone" setting is true (a missing key is false).
struct StackChime {
    /// The settings key of the chime switch.
    static constexpr const char* key = "stack.chimeWhenDone";

    std::shared_ptr<Settings> defaults;
    std::shared_ptr<SoundPlaying> player;

    /// The application's chime: the standard settings and the bundled "stack-done" sound.
    static StackChime standard();

    /// Plays the sound when the setting, read now, is true. Does nothing without a player.
    void playIfWanted() const;
};

}  // namespace velnor::app
