#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "core/Error.hpp"
#include "core/develop/PreviewRenderDescription.hpp"
#include "core/image/ImageBuffer.hpp"

namespace velnor::app {

/// Renders preview pictures on the graphics processor with OpenGL 4.3 compute
/// shaders: the stretch of the base layer and of the star light, chroma
/// smoothing, composition and cosmetics, clipping counts, histogram and the
/// 8-bit display picture, all in one submission per render.
///
/// The OpenGL context lives on the renderer's own thread; every render and upload
/// is handed to that thread and waited for, so renders of one renderer take turns
/// and any thread may call them. Display pictures are pooled host buffers
/// (at most three kept free) that come back when their `QImage` is released.
class MetalPreviewRenderer {
public:
    /// Every failure of the renderer; equal when kind and text are.
    class Failure : public Error {
    public:
        enum class Kind { compile, pipeline, command, noDevice, noCommandQueue, allocation, image, layerMismatch };
        Failure(Kind kind, std::string text = {});
        Kind kind() const { return kind_; }
        /// The compiler, linker or driver text of `compile`, `pipeline` and `command`.
        const std::string& text() const { return text_; }
        bool operator==(const Failure& other) const { return kind_ == other.kind_ && text_ == other.text_; }

    private:
        Kind kind_;
        std::string text_;
    };

    /// A layer uploaded to the graphics processor: interleaved RGB floats.
    class Input {
    public:
        std::int64_t width = 0;
        std::int64_t height = 0;

    private:
        friend class MetalPreviewRenderer;
        struct Buffer;
        std::shared_ptr<Buffer> buffer;
    };

    /// The result of one render.
    struct Frame {
        /// The display picture, `Format_ARGB32_Premultiplied` (blue, green, red,
        /// alpha in memory), sRGB, over a pooled buffer.
        QImage image;
        /// Shares of black-clipped and white-clipped pixels.
        double clippedBlack = 0;
        double clippedWhite = 0;
        /// Red, green and blue: 128 counts each.
        std::vector<std::vector<int>> histogramCounts;
        /// The composed picture (width × height × 3 floats) when asked for.
        std::optional<std::vector<float>> composite;
    };

    /// Makes the offscreen surface the renderer draws on. Call once on the GUI
    /// thread before the first renderer is made; later calls do nothing.
    static void prepareSurface();

    /// Starts the renderer's thread, makes an OpenGL 4.3 core context and compiles
    /// the eight kernels. Throws `Failure` (`noDevice` without a surface or
    /// context, `compile` or `pipeline` with the driver's log).
    MetalPreviewRenderer();
    ~MetalPreviewRenderer();
    MetalPreviewRenderer(const MetalPreviewRenderer&) = delete;
    MetalPreviewRenderer& operator=(const MetalPreviewRenderer&) = delete;

    /// Copies a layer to the graphics processor. Throws `Failure` (`allocation`).
    Input upload(const ImageBuffer& image);

    /// Renders one preview. `stars` is required, at the base's size, when the
    /// description has a star stretch (`layerMismatch` otherwise); with
    /// `keepComposite` the composed floats are read back too. Throws `Failure`;
    /// the renderer stays usable after any failure.
    Frame render(const Input& base, const Input* stars, const PreviewRenderDescription& description,
                 bool keepComposite);

    /// Buffers made on the graphics processor so far (scratch and uploads).
    std::size_t buffersMade() const;
    /// Display buffers waiting in the pool for reuse.
    std::size_t freeOutputBuffers() const;

private:
    struct Worker;
    struct OutputPool;
    std::shared_ptr<Worker> worker_;
    std::shared_ptr<OutputPool> outputs_;
};

}  // namespace velnor::app
