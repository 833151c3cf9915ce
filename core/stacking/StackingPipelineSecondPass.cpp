// Stages 10 to 12 of a stacking run: the canvas and the reference on it, the
// aligned-frame store, and the second pass that warps, sky-matches and stores
// every matched frame.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/image/FITSFrameReader.hpp"
#include "core/image/OrderedPrefetch.hpp"
#include "core/stacking/DriftTrim.hpp"
#include "core/stacking/SkyLevelMatch.hpp"
#include "core/stacking/StackingPipelineRun.hpp"
#include "core/util/Alongside.hpp"
#include "core/util/LargePages.hpp"

namespace velnor {

namespace {

/// One second-pass frame, carried from a prefetch lane to the consumer.
struct Warped {
    ImageBuffer frame;
    /// A grey frame's one channel, in place of `frame`, for a memory store.
    Samples plane;
    /// The frame (or its one channel) packed for a memory store, in place of both.
    std::optional<PackedFrame> packed;
    AlignedFrames::Footprint footprint;
    std::vector<SkyLevelMatch::Normalization> normalization;
    /// Lines the sky match wanted to log; sent by the consumer on the running thread.
    std::vector<std::string> notes;
};

/// The one channel of a frame whose three channels are equal bit for bit
/// (missing pixels included); empty for any other frame. The frame is looked
/// over before anything is allocated: a colour frame, known within its first
/// pixels with data, costs no plane.
Samples greyPlane(const ImageBuffer& frame) {
    if (!frame.isGrey()) return {};
    const auto n = static_cast<std::int64_t>(frame.pixelCount());
    const float* samples = frame.pixels.data();
    constexpr std::int64_t pixelsPerChunk = std::int64_t{1} << 16;
    Samples plane(static_cast<std::size_t>(n));
    ParallelRows::forRows(n, pixelsPerChunk, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              for (std::int64_t p = begin; p < end; ++p) plane[static_cast<std::size_t>(p)] = samples[p * 3];
                          });
    return plane;
}

/// The frame with three equal channels whose one channel is `plane`.
ImageBuffer replicated(const Samples& plane, std::int64_t width, std::int64_t height) {
    ImageBuffer image(width, height);
    const auto n = static_cast<std::int64_t>(plane.size());
    float* out = image.pixels.data();
    const float* in = plane.data();
    constexpr std::int64_t pixelsPerChunk = std::int64_t{1} << 16;
    ParallelRows::forRows(n, pixelsPerChunk, CancellationToken::none, Parallelism::full,
                          [&](std::int64_t begin, std::int64_t end) {
                              for (std::int64_t p = begin; p < end; ++p) out[p * 3] = out[p * 3 + 1] = out[p * 3 + 2] = in[p];
                          });
    return image;
}

/// Whether `url` is a FITS frame without a colour-filter pattern (read from
/// its header only); an unreadable file is not.
bool isMonoFITSInput(const std::filesystem::path& url) {
    if (!isFITSInput(url)) return false;
    try {
        return !FITSFrameReader::bayerPattern(FITSFrameReader::headerOfRegularFile(url));
    } catch (const Error&) {
        return false;
    }
}

/// A trail found in a frame (frame pixels after the crop) as a band of the
/// canvas. `toFrame` maps the reference's pixels to the frame's (the star-pattern
/// match); absent for the reference itself. The distortion is left aside: the
/// band's margin covers it.
SkyLevelMatch::Band bandOnCanvas(const StarTrail& trail, const SimilarityTransform* toFrame, const StackCanvas& canvas) {
    const auto onCanvas = [&](PixelPoint f) -> PixelPoint {
        PixelPoint q = f;
        if (toFrame) {
            const double det = toFrame->a * toFrame->a + toFrame->b * toFrame->b;
            const double ux = f.x - toFrame->tx, uy = f.y - toFrame->ty;
            q = {(toFrame->a * ux + toFrame->b * uy) / det, (-toFrame->b * ux + toFrame->a * uy) / det};
        }
        return {q.x - static_cast<double>(canvas.originX), q.y - static_cast<double>(canvas.originY)};
    };
    const PixelPoint p0 = onCanvas(trail.through);
    const PixelPoint p1 = onCanvas({trail.through.x + 100.0 * trail.dx, trail.through.y + 100.0 * trail.dy});
    const double length = std::hypot(p1.x - p0.x, p1.y - p0.y);
    SkyLevelMatch::Band band;
    band.x = p0.x;
    band.y = p0.y;
    band.dx = length > 0 ? (p1.x - p0.x) / length : 1.0;
    band.dy = length > 0 ? (p1.y - p0.y) / length : 0.0;
    band.halfWidth = trail.halfWidth * (length > 0 ? length / 100.0 : 1.0) + 2.0;
    return band;
}

}  // namespace

void StackingPipeline::Run::placeReference() {
    // The canvas needs only the reference's size, which the first pass saw;
    // the reference itself is loaded and warped alongside the second pass.
    const PixelSize referenceSize = loadedSizes[static_cast<std::size_t>(reference)];
    if (!pipeline.autoCropCoverage) {
        canvas = StackCanvas{};
        canvas.width = pipeline.crop ? pipeline.crop->width : referenceSize.width;
        canvas.height = pipeline.crop ? pipeline.crop->height : referenceSize.height;
        canvas.cropX = pipeline.crop ? pipeline.crop->x : 0;
        canvas.cropY = pipeline.crop ? pipeline.crop->y : 0;
    } else {
        std::vector<SimilarityTransform> transforms;
        transforms.reserve(estimates.size() + 1);
        transforms.push_back(SimilarityTransform::identity);
        for (const auto& [i, estimate] : estimates) transforms.push_back(estimate.transform);
        canvas = DriftTrim(*pipeline.autoCropCoverage)
                     .plan(transforms, referenceSize.width, referenceSize.height, pipeline.crop)
                     .canvas;
    }

    referenceTransform = canvas.warp(SimilarityTransform::identity);
    referenceFootprint = AlignedFrames::Footprint{referenceTransform, referenceSize.width, referenceSize.height};

    quality[static_cast<std::size_t>(reference)].fieldMove = FrameQuality::FieldMove(0, 0, 0);
    for (const auto& [i, estimate] : estimates)
        quality[static_cast<std::size_t>(i)].fieldMove =
            FrameQuality::FieldMove(estimate.transform, canvas.width, canvas.height);
}

void StackingPipeline::Run::openStore() {
    const std::int64_t frames = count - static_cast<std::int64_t>(exclusion.size());
    const std::int64_t bytes = AlignedFrames::bytesNeeded(frames, canvas.width, canvas.height);
    // Folders that killed runs left behind go whether or not this run needs
    // the disk, so they never wait for the next large stack.
    for (const auto& removed : AlignedFrames::removeStaleCaches(pipeline.cacheDirectory))
        say("Removed a frame cache left by an earlier run: " + removed.string());
    if (pipeline.inMemoryFrameBudgetBytes >= bytes) {
        // What a memory store holds is known once it is filled: packed, and a
        // grey frame as its one channel, it takes less than the reckoning.
        store = std::make_unique<AlignedFrames>(canvas.width, canvas.height);
        say("Aligned frames: kept in memory");
    } else {
        store = std::make_unique<AlignedFrames>(canvas.width, canvas.height, pipeline.cacheDirectory);
        say(fmt::format("Aligned frames: {:.1f} GB cached in {}", static_cast<double>(bytes) / 1073741824.0,
                        store->cacheDirectory()->string()));
    }

    skipped.clear();
    inliers.clear();
    storedOrder.clear();
    greenScales.clear();
    noStructure = 0;
    completion = 0;
}

void StackingPipeline::Run::storeReference() {
    // The reference goes to the store as any frame does, packed in memory or
    // written to the disk: the frames are matched against its block sums, so
    // its canvas goes as soon as the caller has seen it.
    if (store->cacheDirectory())
        store->append(pipeline.frameAligned ? ImageBuffer(referenceCanvas) : std::move(referenceCanvas),
                      referenceFootprint);
    else if (!referencePlane.empty())
        store->appendPacked(PackedFrame::pack(referencePlane, canvas.width, canvas.height, 1), referenceFootprint);
    else
        store->appendPacked(PackedFrame::pack(referenceCanvas.pixels, canvas.width, canvas.height, 3),
                            referenceFootprint);
    if (pipeline.frameAligned) pipeline.frameAligned(referenceCanvas, referenceFootprint);
    referencePlane = Samples();
    referenceCanvas = ImageBuffer();
    storedOrder = {reference};
    greenScales = {1.0};
    completion = 1;
    send(Progress::aligning(completion, count));
}

void StackingPipeline::Run::secondPass() {
    std::vector<std::int64_t> others;
    others.reserve(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i)
        if (i != reference) others.push_back(i);

    const std::vector<ImageLoader> loaders = loaderPerSlot(*frameLoader, lanes);
    const PixelSize canvasSize{canvas.width, canvas.height};
    // The sky match leaves out the paths of trails, the reference's and each frame's own.
    std::vector<SkyLevelMatch::Band> referenceBands;
    for (const StarTrail& t : trails[static_cast<std::size_t>(reference)])
        referenceBands.push_back(bandOnCanvas(t, nullptr, canvas));

    const bool storeInMemory = !store->cacheDirectory();
    // The frames go to the store as they are when the caller watches each one.
    const bool keepGreyAsPlane = storeInMemory && !pipeline.frameAligned;
    // A night whose reference is a mono FITS frame is a mono night: its
    // frames go through and are kept as one plane each.
    monoSky = !pipeline.rgbCalibration && isMonoFITSInput(inputs[static_cast<std::size_t>(reference)]);
    const bool monoNight = keepGreyAsPlane && monoSky;

    // With the aligned frames in memory, the store grows by a frame for each
    // one taken. The lanes may use the room the store has yet to fill (the
    // frames still to come, each as large as the frames so far were packed
    // to; before the first, two thirds of a frame, about what a sky packs
    // to), and one lane always works, so the pass holds about that full
    // store, and at its end the store and the last frame in the making: at
    // the start of the pass the lanes are busy, near its end they make way
    // for the store. A mono frame in the making is small beside the store,
    // so a mono night's lanes have one lane's room more: near the end of the
    // pass a lane more works, for little memory. A mono night's store
    // and lanes are reckoned by the plane each frame is kept and worked as;
    // any other by full colour frames, each lane with the lists of a colour
    // frame (the reference is still to be made).
    constexpr std::pair<std::int64_t, std::int64_t> packedShareGuess{2, 3};
    std::int64_t storedAtEnd = 1;
    for (const std::int64_t i : others)
        if (!exclusion.contains(i) && estimates.contains(i)) ++storedAtEnd;
    const std::int64_t sourcePixels = referenceFootprint.sourceWidth * referenceFootprint.sourceHeight;
    const std::int64_t fullStoreBytes = AlignedFrames::bytesNeeded(storedAtEnd, canvas.width, canvas.height) /
                                        (monoNight ? AlignedFrames::channels : 1);
    // A lane's frames, and the lists of the sky match it holds while it
    // matches one. A mono lane's lists are most of what it holds, for only
    // part of its frame's time: the lanes that work take turns with fewer
    // sets of lists (see `SkyLevelMatch::Turns`), so more of them fit the same room.
    const std::int64_t listBytes = SkyLevelMatch::workingListBytes(canvas.width, canvas.height, monoNight);
    const std::int64_t laneBytes =
        monoNight ? std::max<std::int64_t>(1, sourcePixels * greyLaneBytesPerPixel)
                  : std::max<std::int64_t>(1, sourcePixels * laneBytesPerPixel + listBytes);
    const std::int64_t planeBytes =
        std::max<std::int64_t>(1, canvas.width * canvas.height * static_cast<std::int64_t>(sizeof(float)));
    // Only a master large enough to be mapped on its own can take a block a
    // frame leaves; a smaller one comes from the heap.
    const bool masterIsMapped =
        AlignedFrames::bytesNeeded(1, canvas.width, canvas.height) >= LargePages::mappedBlockBytes;
    // Whether the window has shrunk below the lanes to make room for the store.
    std::atomic<bool> makingRoom{false};
    std::atomic<std::int64_t> windowNow{lanes};
    // The window the heap was last given back at, by a lane held back for the store's room.
    std::atomic<std::int64_t> heapGivenBackAt{lanes};
    SkyLevelMatch::Turns matchTurns(lanes);
    const auto ahead = [&](std::int64_t) -> std::int64_t {
        if (!storeInMemory) return lanes;
        const std::int64_t perFrame =
            store->meanPackedFrameBytes().value_or(fullStoreBytes / storedAtEnd * packedShareGuess.first /
                                                   packedShareGuess.second);
        const std::int64_t room = std::max<std::int64_t>(0, (storedAtEnd - store->count()) * perFrame);
        std::int64_t window = std::max<std::int64_t>(1, room / laneBytes), matches = window;
        if (monoNight) {
            // A mono night's lanes have the room and one lane's more, with
            // its lists: one lane always works and matches. As many lanes
            // work as fit with a set of lists for every three (a match takes
            // about a third of a mono frame's time), and the room left gives
            // more of them their turn at once.
            const std::int64_t budget = room + laneBytes + listBytes;
            window = lanes;
            while (window > 1 && window * laneBytes + (window + 2) / 3 * listBytes > budget) --window;
            matches = std::clamp<std::int64_t>((budget - window * laneBytes) / std::max<std::int64_t>(1, listBytes),
                                               1, window);
            matchTurns.allow(matches);
        }
        makingRoom.store(window < lanes, std::memory_order_relaxed);
        // The first pass's blocks are kept for the lanes that may work.
        if (blocksBetweenPasses && !blocksForStack) blocksBetweenPasses->narrow(static_cast<int>(window));
        windowNow.store(window, std::memory_order_relaxed);
        if (window < lanes || !monoNight) return std::min<std::int64_t>(window, lanes);
        // Every lane may work. A mono frame done and waiting for those
        // before it to be taken holds only its packed plane (a small part of
        // what a lane works with), which the store takes next: as many as the
        // rest of the room holds may wait, up to one a lane, so that a slow
        // frame holds back no other lane.
        const std::int64_t spare = room + listBytes - (window - 1) * laneBytes - matches * listBytes;
        return lanes + std::min<std::int64_t>(lanes, spare / planeBytes);
    };

    // The lists the lanes left for the next frame go once the pass is over,
    // however it ends, and with them the heap the lanes' frames were made in:
    // the stack needs that room.
    struct ListsGiveBack {
        ~ListsGiveBack() {
            SkyLevelMatch::releaseWorkingLists();
            giveBackFreedHeap();
        }
    } listsGiveBack;

    // The reference is loaded and warped on a thread of its own while the
    // lanes load and warp the first frames; each lane waits for it only to
    // match its frame's sky against its block sums, and the consumer stores
    // it before the first frame, as the frame made first.
    SkyLevelMatch::Reference levelReference;
    std::promise<void> referenceMade;
    const std::shared_future<void> referenceReady = referenceMade.get_future().share();
    const auto makeReference = [&] {
        try {
            const ParallelRows::LaneAtWork atWork;
            const std::filesystem::path& url = inputs[static_cast<std::size_t>(reference)];
            // A grey reference of a store that keeps grey frames as planes is
            // kept as its plane too, and a mono one is loaded and warped as
            // its plane, as the frames are; the frames are matched against
            // its block sums, whichever it is kept as.
            ImageBuffer referenceFrame;
            bool warpedAsPlane = false;
            if (keepGreyAsPlane) {
                ImageLoader::Frame loaded = frameLoader->loadFrame(url, cancellation);
                if (loaded.grey()) {
                    referenceFootprint = AlignedFrames::Footprint{referenceTransform, loaded.width, loaded.height};
                    referencePlane = pipeline.aligner.warpPlane(loaded.plane, loaded.width, loaded.height,
                                                                referenceTransform, canvasSize, cancellation);
                    warpedAsPlane = true;
                } else {
                    referenceFrame = std::move(loaded.image);
                }
            } else {
                referenceFrame = frameLoader->load(url, cancellation);
            }
            if (!warpedAsPlane) {
                referenceFootprint =
                    AlignedFrames::Footprint{referenceTransform, referenceFrame.width, referenceFrame.height};
                referenceCanvas = pipeline.aligner.warp(referenceFrame, referenceTransform, canvasSize, cancellation);
                referenceFrame = ImageBuffer();
                if (keepGreyAsPlane) referencePlane = greyPlane(referenceCanvas);
            }
            if (!referencePlane.empty()) {
                referenceCanvas = ImageBuffer();
                levelReference = SkyLevelMatch::Reference(referencePlane, canvas.width, canvas.height);
            } else {
                levelReference = SkyLevelMatch::Reference(referenceCanvas);
            }
        } catch (...) {
            referenceMade.set_exception(std::current_exception());
            throw;
        }
        referenceMade.set_value();
    };
    // A memory store's frames are packed by the lane that made them, so the
    // packing is spread over every lane and the consumer only files them.
    const auto packForStore = [&](Warped& w) {
        if (!w.plane.empty()) {
            w.packed = PackedFrame::pack(w.plane, canvas.width, canvas.height, 1);
            w.plane = Samples();
        } else {
            w.packed = PackedFrame::pack(w.frame.pixels, canvas.width, canvas.height, 3);
            // The caller still sees the frame once it is stored.
            if (!pipeline.frameAligned) w.frame = ImageBuffer();
        }
    };
    bool referenceStored = false;
    const auto referenceFirst = [&] {
        if (referenceStored) return;
        referenceReady.get();
        storeReference();
        referenceStored = true;
    };
    alongside(makeReference, [&] {
        OrderedPrefetch::forEach<std::optional<Warped>>(
            static_cast<std::int64_t>(others.size()), lanes, cancellation,
            [&](std::int64_t k, int lane) -> std::optional<Warped> {
                const std::int64_t i = others[static_cast<std::size_t>(k)];
                const auto estimate = estimates.find(i);
                if (exclusion.contains(i) || estimate == estimates.end()) return std::nullopt;
                const ImageLoader& loader = loaders[static_cast<std::size_t>(lane)];
                const std::filesystem::path& url = inputs[static_cast<std::size_t>(i)];
                const SimilarityTransform t = canvas.warp(estimate->second.transform);
                const auto bandsOfFrame = [&] {
                    std::vector<SkyLevelMatch::Band> bands = referenceBands;
                    for (const StarTrail& trail : trails[static_cast<std::size_t>(i)])
                        bands.push_back(bandOnCanvas(trail, &estimate->second.transform, canvas));
                    return bands;
                };
                Warped w;
                const auto note = [&w](std::string_view line) { w.notes.emplace_back(line); };
                ImageBuffer frame;
                if (keepGreyAsPlane) {
                    // A mono frame goes through as its one plane: no three
                    // equal channels are made, warped or copied back to one.
                    ImageLoader::Frame loaded = loader.loadFrame(url, cancellation);
                    if (loaded.grey()) {
                        w.plane = pipeline.aligner.warpPlane(loaded.plane, loaded.width, loaded.height, t, canvasSize,
                                                             cancellation);
                        w.footprint = AlignedFrames::Footprint{t, loaded.width, loaded.height};
                        loaded = ImageLoader::Frame();
                        referenceReady.get();
                        const std::vector<SkyLevelMatch::Band> bands = bandsOfFrame();
                        if (levelReference.grey()) {
                            const SkyLevelMatch::Turns::Turn turn(matchTurns);
                            w.normalization = SkyLevelMatch::measurePlanes(w.plane, levelReference, w.footprint,
                                                                           referenceFootprint, note, bands);
                        } else {
                            const ImageBuffer grey = replicated(w.plane, canvas.width, canvas.height);
                            const SkyLevelMatch::Turns::Turn turn(matchTurns);
                            w.normalization =
                                SkyLevelMatch::measure(grey, levelReference, w.footprint, referenceFootprint, note, bands);
                        }
                        packForStore(w);
                        return w;
                    }
                    frame = std::move(loaded.image);
                } else {
                    frame = loader.load(url, cancellation);
                }
                w.frame = pipeline.aligner.warp(frame, t, canvasSize, cancellation);
                w.footprint = AlignedFrames::Footprint{t, frame.width, frame.height};
                frame = ImageBuffer();
                referenceReady.get();
                {
                    std::optional<SkyLevelMatch::Turns::Turn> turn;
                    if (monoNight) turn.emplace(matchTurns);
                    w.normalization = SkyLevelMatch::measure(w.frame, levelReference, w.footprint,
                                                             referenceFootprint, note, bandsOfFrame());
                }
                if (keepGreyAsPlane) {
                    w.plane = greyPlane(w.frame);
                    if (!w.plane.empty()) w.frame = ImageBuffer();
                }
                if (storeInMemory) packForStore(w);
                return w;
            },
            [&](std::int64_t k, std::optional<Warped>&& w) {
                // The lanes have found the first pass's blocks they need. With
                // the frames on disk, from here on one frame's blocks are kept
                // past the pass: the master and counts the stack starts with
                // are frame-sized, as are the blocks the last frame leaves,
                // and taking those saves the stack from mapping and clearing
                // fresh memory while the machine waits on it. With the frames
                // in memory, packed, a frame's blocks more would raise the
                // run's peak (the full store and a frame in the making), so
                // none are kept.
                if (!blocksForStack) {
                    if (blocksBetweenPasses) blocksBetweenPasses->end();
                    blocksForStack.emplace(masterIsMapped && !storeInMemory ? 1 : 0);
                }
                referenceFirst();
                const std::int64_t i = others[static_cast<std::size_t>(k)];
                const std::string p = path(i);
                const auto estimate = estimates.find(i);
                if (exclusion.contains(i)) {
                    // A light refused for its size is one the stack could not take, as one without a match.
                    if (refusedBySize.contains(i)) skipped.push_back(p);
                    const auto entry = autoExcluded.find(p);
                    send(Progress::leftOut(i + 1, entry == autoExcluded.end() ? std::vector<QualityFlag>{}
                                                                              : entry->second));
                    ++completion;
                    send(Progress::aligning(completion, count));
                } else if (estimate != estimates.end() && w) {
                    for (const auto& note : w->notes) say(note);
                    std::array<double, 3> difference{}, scale{}, noise{};
                    for (std::size_t c = 0; c < 3; ++c) {
                        const SkyLevelMatch::Normalization& n =
                            c < w->normalization.size() ? w->normalization[c] : SkyLevelMatch::Normalization::neutral;
                        difference[c] = n.difference;
                        scale[c] = n.scale;
                        noise[c] = n.noise;
                    }
                    try {
                        // The callback below still needs the frame, so a disk store gets a copy then.
                        if (w->packed)
                            store->appendPacked(std::move(*w->packed), w->footprint, difference, scale, noise);
                        else if (!w->plane.empty())
                            store->appendGrey(std::move(w->plane), w->footprint, difference, scale, noise);
                        else
                            store->append(pipeline.frameAligned ? ImageBuffer(w->frame) : std::move(w->frame),
                                          w->footprint, difference, scale, noise);
                    } catch (...) {
                        ++completion;
                        send(Progress::aligning(completion, count));
                        throw;
                    }
                    const double green = scale[1];
                    if (green == 1.0) ++noStructure;
                    storedOrder.push_back(i);
                    greenScales.push_back(green);
                    if (pipeline.frameAligned) pipeline.frameAligned(w->frame, w->footprint);
                    const Aligner::Estimate& e = estimate->second;
                    inliers[p] = e.votes;
                    const SimilarityTransform& t = e.transform;
                    std::string lens;
                    if (t.distortion)
                        lens = fmt::format(", lens correction up to {:.1f} px",
                                           t.distortion->largestOffset(canvas.width, canvas.height));
                    say(fmt::format("  aligned {} ({} inliers, scale {:.4f}, shift {:.1f},{:.1f}, exposure {:.3f} "
                                    "of the reference's{})",
                                    name(i), e.votes, std::hypot(t.a, t.b), t.tx, t.ty, green, lens));
                    ++completion;
                    send(Progress::aligning(completion, count));
                } else {
                    say("  skip " + name(i) + ": its stars could not be matched with the reference frame's");
                    skipped.push_back(p);
                    send(Progress::leftOut(i + 1, {}));
                    ++completion;
                    send(Progress::aligning(completion, count));
                }
            },
            ahead,
            // A lane held back for the store's room gives back the sky match's
            // lists, the blocks kept beyond what the lanes the window lets
            // work may use, and the heap its frames were made in; one waiting
            // for the frames before its own to be taken leaves them.
            [&makingRoom, &windowNow, &heapGivenBackAt](int) {
                if (makingRoom.load(std::memory_order_relaxed)) {
                    const std::int64_t window = windowNow.load(std::memory_order_relaxed);
                    const auto working = static_cast<int>(window);
                    SkyLevelMatch::releaseWorkingLists(working);
                    releaseKeptBlocksBeyond(working);
                    // The heap goes back once each time the window narrows, by
                    // the first lane to see it: each time asks every part of
                    // the heap, the working lanes' too.
                    std::int64_t last = heapGivenBackAt.load(std::memory_order_relaxed);
                    if (window < last && heapGivenBackAt.compare_exchange_strong(last, window)) giveBackFreedHeap();
                }
            });
        referenceFirst();
        return 0;
    });
}

}  // namespace velnor
