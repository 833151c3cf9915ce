#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "core/Error.hpp"
#include "core/image/CropRect.hpp"

namespace velnor {

/// Failure of the post-stack developer: a crop that does not fit, a stretch
/// that cannot be measured or solved, or a layered export without star layers.
class PostStackError : public Error {
public:
    enum class Kind {
        /// The crop does not fit the picture it is applied to.
        invalidCrop,
        /// A needed set of stretch statistics could not be measured.
        flatSolveFailed,
        /// The statistics of the recipe's stretch mode were not collected.
        statisticsMissing,
        /// A layered PSD was asked for without separated stars.
        psdRequiresStarLayers,
    };

    /// One of the cases without payload. Precondition: not `invalidCrop`.
    explicit PostStackError(Kind kind);
    /// "--crop x,y,w,h does not fit image WxH".
    static PostStackError invalidCrop(const CropRect& crop, std::int64_t imageWidth, std::int64_t imageHeight);

    Kind kind() const { return kind_; }
    /// The crop of an `invalidCrop` failure.
    const std::optional<CropRect>& crop() const { return crop_; }
    std::int64_t imageWidth() const { return imageWidth_; }
    std::int64_t imageHeight() const { return imageHeight_; }

private:
    PostStackError(Kind kind, const std::string& message, std::optional<CropRect> crop, std::int64_t width,
                   std::int64_t height);
    static std::string message(Kind kind);

    Kind kind_;
    std::optional<CropRect> crop_;
    std::int64_t imageWidth_ = 0;
    std::int64_t imageHeight_ = 0;
};

}  // namespace velnor
