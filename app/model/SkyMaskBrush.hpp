#pragma once
#include <QString>

#include <array>
#include <optional>

namespace velnor {
class Settings;
}

namespace velnor::app {

/// The object-box brush: a square one, three or five sample boxes wide. The
/// raw value is the width handed to `SampleBoxLattice`.
enum class SkyMaskBrush { one = 1, three = 3, five = 5 };

namespace SkyMaskBrushes {

/// The brushes in picker order.
inline constexpr std::array<SkyMaskBrush, 3> all = {SkyMaskBrush::one, SkyMaskBrush::three, SkyMaskBrush::five};

/// The settings key the chosen brush is kept under, as its raw value.
inline constexpr const char* settingsKey = "skyMaskBrush";

/// The brush of raw value 1, 3 or 5; none for any other number.
std::optional<SkyMaskBrush> fromRaw(int raw);
/// The raw value (the brush's width in boxes).
int raw(SkyMaskBrush brush);
/// "1 Box", "3 × 3 Boxes", "5 × 5 Boxes".
QString label(SkyMaskBrush brush);

/// The remembered brush; `one` when none is stored or the stored value is not exactly 1, 3 or 5.
SkyMaskBrush load(const Settings& settings);
/// Remembers `brush` as its raw value.
void store(Settings& settings, SkyMaskBrush brush);

}  // namespace SkyMaskBrushes

}  // namespace velnor::app
