#pragma once
#include <QImage>
#include <QPointF>
#include <QSizeF>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/image/ImageBuffer.hpp"
#include "core/stars/AlignedFrames.hpp"
#include "core/stars/Star.hpp"

namespace velnor::app {

/// One picture shown while a stack runs: a detected sub-frame with its stars,
/// or the running mean of the frames aligned so far. Safe to pass between threads.
struct LivePicture {
    /// One detected light frame: its file name and its stars in pixels of `image`.
    struct Sub {
        std::string name;
        std::vector<QPointF> stars;
        bool operator==(const Sub&) const = default;
    };
    /// The running mean of `frames` aligned frames.
    struct Stack {
        std::int64_t frames = 0;
        bool operator==(const Stack&) const = default;
    };
    using Subject = std::variant<Sub, Stack>;

    /// Where a stack picture sits in the whole (reduced) frame.
    struct Placement {
        QPointF origin;
        QSizeF frameSize;
        bool operator==(const Placement&) const = default;
    };

    /// The display picture: 8-bit sRGB, rows from the top.
    QImage image;
    Subject subject;
    /// 1 for a renderer's first picture, then 2, 3 … without gaps; higher is newer.
    std::int64_t sequence = 0;
    /// Only for stack pictures.
    std::optional<Placement> placement;
};

/// Delivers live pictures; callable from any thread.
using LivePictureCallback = std::function<void(LivePicture)>;

/// What the stack job needs of a live-picture renderer: frames offered from
/// the pipeline's callbacks (any thread) and a drain before the master is written.
class LivePictureRendering {
public:
    virtual ~LivePictureRendering() = default;
    /// Offers one full-size light frame whose stars were found.
    virtual void show(const ImageBuffer& frame, const std::string& name, const std::vector<Star>& stars) = 0;
    /// Adds one aligned frame and its footprint to the running live stack.
    virtual void add(const ImageBuffer& frame, const AlignedFrames::Footprint& footprint) = 0;
    /// Returns once everything queued before the call has run.
    virtual void finish() = 0;

    /// Makes a renderer that hands its pictures to `deliver`.
    using Factory = std::function<std::unique_ptr<LivePictureRendering>(LivePictureCallback deliver)>;
};

}  // namespace velnor::app
