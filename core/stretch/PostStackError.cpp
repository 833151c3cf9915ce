/*
 * Turns each failure kind into a fixed sentence, while a crop that does not fit gets a text built
 * from its own numbers and keeps those numbers as payload for the catcher.
 */
#include "core/stretch/PostStackError.hpp"

#include <utility>

namespace velnor {

std::string PostStackError::message(Kind kind) {
    switch (kind) {
        case Kind::invalidCrop: return "The crop does not fit the image";
        case Kind::flatSolveFailed: return "Flat stretch could not be solved on the starless image";
        case Kind::statisticsMissing: return "The stretch statistics for this mode have not been collected";
        case Kind::psdRequiresStarLayers:
            return "A layered .psd export needs star separation: enable starless rendering";
    }
    // Reached only by a value outside the four enumerators, so that the function still returns a
    // text.
    return "The stretch statistics for this mode have not been collected";
}

PostStackError::PostStackError(Kind kind) : PostStackError(kind, message(kind), std::nullopt, 0, 0) {
    // Thrown after the delegated constructor has run, so no invalidCrop error without its crop
    // reaches a caller.
    if (kind == Kind::invalidCrop) throw PreconditionError("An invalid-crop failure needs its crop and image size.");
}

PostStackError::PostStackError(Kind kind, const std::string& text, std::optional<CropRect> crop, std::int64_t width,
                               std::int64_t height)
    : Error(text), kind_(kind), crop_(std::move(crop)), imageWidth_(width), imageHeight_(height) {}

// A crop of 10,20,300,400 on a 200 by 100 image reads "--crop 10,20,300,400 does not fit image
// 200x100".
PostStackError PostStackError::invalidCrop(const CropRect& crop, std::int64_t imageWidth, std::int64_t imageHeight) {
    const std::string text = "--crop " + std::to_string(crop.x) + "," + std::to_string(crop.y) + "," +
                             std::to_string(crop.width) + "," + std::to_string(crop.height) + " does not fit image " +
                             std::to_string(imageWidth) + "x" + std::to_string(imageHeight);
    return PostStackError(Kind::invalidCrop, text, crop, imageWidth, imageHeight);
}

}  // namespace velnor
