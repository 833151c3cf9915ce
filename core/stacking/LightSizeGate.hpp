#pragma once
#include <optional>
#include <string>
#include <vector>

#include "core/image/PixelSize.hpp"

namespace velnor {

/// Which lights of a night a run leaves out for their size: the lights must
/// all have one size, and the night's is the size most of them share. Both the
/// stacking run and the window that lists the lights ask this one gate.
namespace LightSizeGate {

/// The size most of these lights share, the sizes given in the lights' order
/// (none for a light whose header does not tell it); on a tie the size of the
/// earliest light among the tied ones. None when no size is known.
std::optional<PixelSize> commonSize(const std::vector<std::optional<PixelSize>>& sizes);

/// Why a light of `size` is left out of a night of `common` size:
/// "240x180 pixels, unlike the other lights' 480x360".
std::string refusal(PixelSize size, PixelSize common);

}  // namespace LightSizeGate
}  // namespace velnor
