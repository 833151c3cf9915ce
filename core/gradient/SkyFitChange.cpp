#include "core/gradient/SkyFitChange.hpp"

#include <algorithm>

#include "core/Error.hpp"

namespace velnor {

SkyFitChange::SkyFitChange(const ImageBuffer& toolInput, const ImageBuffer& ownFrame,
                           const std::optional<CropRect>& region) {
    if (region) {
        if (!region->fits(ownFrame.width, ownFrame.height))
            throw PreconditionError("The tool region must lie inside the own sky frame.");
        const std::int64_t W = ownFrame.width;
        std::vector<float> cut(static_cast<std::size_t>(region->width * region->height * 3));
        for (std::int64_t i = 0; i < region->height; ++i) {
            const auto from = ownFrame.pixels.begin() + 3 * ((region->y + i) * W + region->x);
            std::copy(from, from + region->width * 3, cut.begin() + i * region->width * 3);
        }
        picture = ImageBuffer(region->width, region->height, std::move(cut));
    } else {
        picture = ownFrame;
    }
    if (toolInput.width != picture.width || toolInput.height != picture.height ||
        toolInput.pixels.size() != picture.pixels.size())
        throw PreconditionError("The tool input must have the size of the tool region.");
    surface.resize(picture.pixels.size());
    for (std::size_t i = 0; i < surface.size(); ++i) surface[i] = toolInput.pixels[i] - picture.pixels[i];
}

ImageBuffer SkyFitChange::removed(ImageBuffer output) const {
    if (surface.empty()) return output;
    if (output.pixels.size() < surface.size())
        throw PreconditionError("A tool output must cover the whole sky-fit change.");
    float* p = output.pixels.data();
    for (std::size_t i = 0; i < surface.size(); ++i) {
        const float value = p[i] - surface[i];
        p[i] = value > 0 ? value : 0.0f;
    }
    return output;
}

}  // namespace velnor
