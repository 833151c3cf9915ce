// The pipeline value, its conventions and the geometric stages: turning the
// master, the tool region, the tool input and the final crop of the layers.
#include <cstring>
#include <string>

#include "core/develop/PostStackPipeline.hpp"
#include "core/image/StackCanvas.hpp"

namespace velnor {

namespace {

// Copies the rectangle (x, y, w, h) of `image` row by row into a new image.
// The rectangle is known to lie inside the image.
ImageBuffer cut(const ImageBuffer& image, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    ImageBuffer out(w, h);
    const std::size_t rowFloats = static_cast<std::size_t>(w) * 3;
    const float* src = image.pixels.data();
    float* dst = out.pixels.data();
    ParallelRows::forRows(h, 64, CancellationToken::none, Parallelism::full, [&](std::int64_t begin, std::int64_t end) {
        for (std::int64_t row = begin; row < end; ++row)
            std::memcpy(dst + row * w * 3, src + image.index(x, y + row), rowFloats * sizeof(float));
    });
    return out;
}

}  // namespace

PostStackPipeline::PostStackPipeline(std::optional<std::string> starlessToolPath, ToolSelection tools, Log log,
                                     ShouldCancel shouldCancel)
    : starlessToolPath(std::move(starlessToolPath)), tools(std::move(tools)), log(std::move(log)),
      shouldCancel(std::move(shouldCancel)) {}

CancellationToken PostStackPipeline::cancellationToken() const {
    if (!shouldCancel) return CancellationToken::none;
    return CancellationToken(shouldCancel);
}

void PostStackPipeline::checkCancellation() const {
    if (shouldCancel && shouldCancel()) throw CancellationError();
}

void PostStackPipeline::emit(std::string_view line) const {
    if (log) log(line);
}

bool PostStackPipeline::Layers::covers(const std::optional<CropRect>& crop) const {
    return PostStackPipeline::region(region, crop);
}

ImageBuffer PostStackPipeline::prepare(ImageBuffer master, const Recipe& recipe) const {
    checkCancellation();
    ImageBuffer turnedMaster = turned(std::move(master), recipe.rotation);
    (void)buildRegion(recipe.crop, turnedMaster.width, turnedMaster.height);
    return turnedMaster;
}

CropRect PostStackPipeline::buildRegion(const std::optional<CropRect>& crop, std::int64_t width, std::int64_t height) {
    if (!crop) return CropRect{0, 0, width, height};
    const CropRect& c = *crop;
    // `fits` compares differences, so no sum below can leave the 64-bit range:
    // x + w ≤ W and y + h ≤ H hold from here on.
    if (!c.fits(width, height)) throw PostStackError::invalidCrop(c, width, height);
    const std::int64_t left = c.x <= toolMarginPixels ? 0 : c.x - toolMarginPixels;
    const std::int64_t top = c.y <= toolMarginPixels ? 0 : c.y - toolMarginPixels;
    const std::int64_t cropRight = c.x + c.width;
    const std::int64_t cropBottom = c.y + c.height;
    const std::int64_t right = width - cropRight <= toolMarginPixels ? width : cropRight + toolMarginPixels;
    const std::int64_t bottom = height - cropBottom <= toolMarginPixels ? height : cropBottom + toolMarginPixels;
    return CropRect{left, top, right - left, bottom - top};
}

std::optional<CropRect> PostStackPipeline::layersRegion(const std::optional<CropRect>& crop, std::int64_t width,
                                                        std::int64_t height) {
    const CropRect r = buildRegion(crop, width, height);
    if (r == CropRect{0, 0, width, height}) return std::nullopt;
    return r;
}

bool PostStackPipeline::region(const std::optional<CropRect>& region, const std::optional<CropRect>& covers) {
    if (!region) return true;
    if (!covers) return false;
    if (covers->width <= 0 || covers->height <= 0) return false;
    // Containment tested without overflow, whatever the numbers.
    return region->contains(*covers);
}

std::pair<ImageBuffer, std::optional<CropRect>> PostStackPipeline::toolInput(ImageBuffer image,
                                                                             const Recipe& recipe) const {
    checkCancellation();
    const CropRect r = buildRegion(recipe.crop, image.width, image.height);
    if (r == CropRect{0, 0, image.width, image.height}) return {std::move(image), std::nullopt};
    ImageBuffer input = cut(image, r.x, r.y, r.width, r.height);
    return {std::move(input), r};
}

PostStackPipeline::Layers PostStackPipeline::crop(Layers layers, const Recipe& recipe) const {
    checkCancellation();
    if (!recipe.crop) return layers;
    const CropRect& c = *recipe.crop;
    const std::int64_t W = layers.base.width;
    const std::int64_t H = layers.base.height;
    // Every layer has the base's size (the layers' invariant); a star layer or
    // statistics picture of another size is a caller's fault, not a user's.
    if ((layers.stars && (layers.stars->width != W || layers.stars->height != H)) || layers.statsSource.width != W ||
        layers.statsSource.height != H)
        throw PreconditionError("The layers to crop differ in size.");
    std::int64_t ox = c.x;
    std::int64_t oy = c.y;
    bool overflow = false;
    if (layers.region) {
        overflow = __builtin_sub_overflow(c.x, layers.region->x, &ox) || __builtin_sub_overflow(c.y, layers.region->y, &oy);
    }
    if (overflow || !CropRect{ox, oy, c.width, c.height}.fits(W, H)) throw PostStackError::invalidCrop(c, W, H);
    emit("Cropped " + std::to_string(c.width) + "x" + std::to_string(c.height) + " at (" + std::to_string(c.x) + "," +
         std::to_string(c.y) + ")");
    std::optional<ImageBuffer> stars;
    if (layers.stars) stars = cut(*layers.stars, ox, oy, c.width, c.height);
    return Layers(cut(layers.base, ox, oy, c.width, c.height), std::move(stars),
                  cut(layers.statsSource, ox, oy, c.width, c.height), c);
}

}  // namespace velnor
