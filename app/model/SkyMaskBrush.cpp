/*
 * Converts the brush between its enum, its width in boxes, its label and its stored setting.
 */
#include "app/model/SkyMaskBrush.hpp"

#include "core/util/Settings.hpp"

namespace velnor::app::SkyMaskBrushes {

std::optional<SkyMaskBrush> fromRaw(int raw) {
    switch (raw) {
        case 1: return SkyMaskBrush::one;
        case 3: return SkyMaskBrush::three;
        case 5: return SkyMaskBrush::five;
        default: return std::nullopt;
    }
}

int raw(SkyMaskBrush brush) { return static_cast<int>(brush); }

QString label(SkyMaskBrush brush) {
    switch (brush) {
        case SkyMaskBrush::one: return QStringLiteral("1 Box");
        case SkyMaskBrush::three: return QString::fromUtf8("3 × 3 Boxes");
        case SkyMaskBrush::five: return QString::fromUtf8("5 × 5 Boxes");
    }
    return {};
}

SkyMaskBrush load(const Settings& settings) {
    const auto stored = settings.value(settingsKey);
    // A number stored as a float, such as 3.0, is refused here too.
    if (!stored || !stored->is_number_integer()) return SkyMaskBrush::one;
    const auto value = stored->get<std::int64_t>();
    // Checked before narrowing to `int`: with 32 bits, 4294967297 would otherwise turn into 1 and
    // pass as a valid brush. The values 0, 2 and 4 get through here and are turned down by
    // `fromRaw`.
    if (value < 0 || value > 5) return SkyMaskBrush::one;
    return fromRaw(static_cast<int>(value)).value_or(SkyMaskBrush::one);
}

void store(Settings& settings, SkyMaskBrush brush) { settings.set(settingsKey, raw(brush)); }

}  // namespace velnor::app::SkyMaskBrushes
