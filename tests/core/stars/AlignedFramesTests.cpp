/*
 * Checks a store of equally sized float frames that holds them packed in memory, borrowed in
 * place, or as raw files in a private folder on disk, and hands out the same band of rows from its
 * frames at once. Most tests fill frames with values that encode their own position, so a wrong
 * offset, channel count or frame index shows as a wrong number. Other tests derive sky gains,
 * offsets and weights from values given at append time, and compare a footprint's column spans
 * with its per-pixel test. The last group runs the sweep of leftover cache folders, which must
 * delete only what a vanished process of the same user left behind.
 */
#include "core/stars/AlignedFrames.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "tests/support/TempDir.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;

// Sample i holds base + i, so a value gives its place: row y starts at base + y * w * 3.
ImageBuffer ramp(std::int64_t w, std::int64_t h, float base) {
    ImageBuffer frame(w, h);
    for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = base + static_cast<float>(i);
    return frame;
}

TEST(AlignedFrames, SizesAndBandRows) {
    // Two frames of 10 by 10 pixels, three channels, four bytes a float: 2 * 100 * 3 * 4 = 2400.
    EXPECT_EQ(AlignedFrames::bytesNeeded(2, 10, 10), 2400);
    EXPECT_GT(AlignedFrames::defaultBudgetBytes(), 0);
    AlignedFrames memory(8, 5);
    memory.append(ramp(8, 5, 0), std::nullopt);
    EXPECT_EQ(memory.bandRows(), 5);
    test::TempDir dir;
    AlignedFrames disk(8, 5, dir.path());
    EXPECT_EQ(disk.bandRows(), 5);  // no frames yet
    disk.append(ramp(8, 5, 0), std::nullopt);
    EXPECT_EQ(disk.bandRows(), 5);  // capped at the height
}

TEST(AlignedFrames, DiskStoreLayoutPermissionsAndCleanup) {
    test::TempDir dir;
    fs::path folder;
    {
        // The nested path does not exist yet, so the constructor has to create the parent folders
        // as well as its own.
        AlignedFrames store(4, 3, dir.path() / "deeper" / "cache");
        ASSERT_TRUE(store.cacheDirectory());
        folder = *store.cacheDirectory();
        const std::string name = folder.filename().string();
        const std::string prefix = "velnor-aligned-" + std::to_string(::getpid()) + "-";
        ASSERT_TRUE(name.starts_with(prefix));
        const std::string uuid = name.substr(prefix.size());
        ASSERT_EQ(uuid.size(), 36u);
        // In the 8-4-4-4-12 layout character 14 is the version digit, and 4 marks a random UUID.
        EXPECT_EQ(uuid[14], '4');
        // Hex digits must be upper case, the same form the stale-folder tests use in their names.
        EXPECT_TRUE(std::none_of(uuid.begin(), uuid.end(), [](char c) { return c >= 'a' && c <= 'f'; }));

        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        // The mask drops the file-type bits; what is left must give the owner full access and
        // others none.
        EXPECT_EQ(info.st_mode & 0777, 0700u);

        const ImageBuffer frame = ramp(4, 3, 0.5f);
        store.append(frame, std::nullopt);
        store.append(ramp(4, 3, 100), std::nullopt);
        const fs::path file = folder / "frame-0.f32";
        ASSERT_EQ(::stat(file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const std::string bytes = test::readFile(file);
        // The file is the bare samples with no header: 4 * 3 * 3 = 36 floats, 144 bytes, in the
        // machine's own byte order.
        ASSERT_EQ(bytes.size(), frame.pixels.size() * 4);
        EXPECT_EQ(std::memcmp(bytes.data(), frame.pixels.data(), bytes.size()), 0);
        EXPECT_TRUE(fs::exists(folder / "frame-1.f32"));

        // Rows 1 ..< 3 of frame 1, excluded frame 0 empty.
        store.exclude(0);
        // Excluding the same frame twice must count once; otherwise the included count would fall
        // from 2 to 0 instead of 1.
        store.exclude(0);
        EXPECT_EQ(store.includedCount(), 1);
        store.withBand(1, 3, [&](std::span<const std::span<const float>> views) {
            ASSERT_EQ(views.size(), 2u);
            EXPECT_TRUE(views[0].empty());
            // Two rows of 4 * 3 = 12 samples. Row 1 starts at sample 12 and row 2 ends at sample
            // 35, hence 112 and 135 with the base of 100.
            ASSERT_EQ(views[1].size(), 2u * 12u);
            EXPECT_EQ(views[1][0], 100.0f + 12.0f);
            EXPECT_EQ(views[1][23], 100.0f + 35.0f);
        });
    }
    // The inner scope has destroyed the store, whose destructor must take the folder and its frame
    // files with it. The path was copied out beforehand because the store can no longer be asked.
    EXPECT_FALSE(fs::exists(folder));
}

// A memory store packs the frames it is given and unpacks them into its
// bands and rows; a borrowed frame is read where it lies.
TEST(AlignedFrames, MemoryStorePacksItsFramesAndReadsBorrowedOnesInPlace) {
    AlignedFrames store(40, 3);
    const ImageBuffer borrowed = ramp(40, 3, 0.5f);
    // The store keeps a reference to these pixels, not a copy, so the buffer has to outlive the
    // store and stay unchanged meanwhile.
    store.appendBorrowed(borrowed);
    store.append(ramp(40, 3, 0), std::nullopt);
    store.append(ramp(40, 3, 7), std::nullopt);
    EXPECT_TRUE(store.readsRows());
    // 40 * 3 pixels, three channels, four bytes each: 1440 bytes for an unpacked frame.
    const std::int64_t rawFrame = 40 * 3 * 3 * 4;
    const std::int64_t packedBytes = PackedFrame::pack(ramp(40, 3, 0).pixels, 40, 3, 3).bytes() +
                                     PackedFrame::pack(ramp(40, 3, 7).pixels, 40, 3, 3).bytes();
    EXPECT_LT(packedBytes, 2 * rawFrame);
    // A borrowed frame counts at its full raw size even though the store does not own it; the two
    // appended frames count at their packed size.
    EXPECT_EQ(store.memoryBytes(), rawFrame + packedBytes);
    // The mean covers packed frames only, so the divisor is 2, not the 3 frames held.
    EXPECT_EQ(store.meanPackedFrameBytes(), packedBytes / 2);
    EXPECT_EQ(store.bandRows(), 3);
    store.withBand(2, 3, [&](std::span<const std::span<const float>> views) {
        ASSERT_EQ(views.size(), 3u);
        // Equal addresses prove that nothing was copied. Row 2 starts 2 * 40 * 3 = 240 samples
        // into the frame.
        EXPECT_EQ(views[0].data(), borrowed.pixels.data() + 2 * 40 * 3);
        ASSERT_EQ(views[2].size(), 120u);
        for (std::size_t i = 0; i < 120; ++i) ASSERT_EQ(views[2][i], 7.0f + 240.0f + static_cast<float>(i));
    });
    // Room for one row of 40 * 3 samples. A packed frame is unpacked into it, while a borrowed
    // frame leaves it alone and returns a pointer to its own row, so callers must use the returned
    // pointer.
    std::vector<float> scratch(40 * 3);
    EXPECT_EQ(store.row(0, 1, scratch.data()), borrowed.pixels.data() + 120);
    const float* row = store.row(1, 1, scratch.data());
    EXPECT_EQ(row, scratch.data());
    for (std::size_t i = 0; i < 120; ++i) ASSERT_EQ(row[i], 120.0f + static_cast<float>(i));
    // Valid indices are frames 0 to 2 and rows 0 to 2, so both calls ask for exactly one past the
    // end.
    EXPECT_THROW(store.row(3, 0, scratch.data()), PreconditionError);
    EXPECT_THROW(store.row(0, 3, scratch.data()), PreconditionError);

    // Only borrowed frames: one band, read in place.
    AlignedFrames inPlace(40, 3);
    inPlace.appendBorrowed(borrowed);
    // With no packed frame nothing needs unpacking, and there is no mean packed size to report.
    EXPECT_FALSE(inPlace.readsRows());
    EXPECT_FALSE(inPlace.meanPackedFrameBytes());
    // The band call passes on what the callback returns. The pointer stays usable afterwards only
    // because it points into the borrowed buffer.
    const auto* first = inPlace.withBand(0, 3, [](auto views) { return views[0].data(); });
    EXPECT_EQ(first, borrowed.pixels.data());
}

// A grey frame kept as its one channel: a band of it holds a sample a pixel
// and the store counts a third of a colour frame's bytes for it.
TEST(AlignedFrames, GreyPlanesGiveOneSampleAPixel) {
    AlignedFrames store(4, 3);
    store.append(ramp(4, 3, 0), std::nullopt);
    Samples plane(12);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = 100.0f + static_cast<float>(i);
    store.appendGrey(plane, std::nullopt, std::array<double, 3>{1, 1, 1});
    EXPECT_EQ(store.samplesPerPixel(0), 3);
    EXPECT_EQ(store.samplesPerPixel(1), 1);
    EXPECT_EQ(store.memoryBytes(),
              PackedFrame::pack(ramp(4, 3, 0).pixels, 4, 3, 3).bytes() + PackedFrame::pack(plane, 4, 3, 1).bytes());
    EXPECT_EQ(store.count(), 2);
    store.withBand(1, 3, [&](std::span<const std::span<const float>> views) {
        // Rows 1 and 2 hold 2 * 4 * 3 = 24 samples in the colour frame but 2 * 4 = 8 in the grey
        // one, so code reading a band must take its stride from samplesPerPixel. The grey part
        // runs from plane index 4 (104) to 11 (111).
        EXPECT_EQ(views[0].size(), 24u);
        ASSERT_EQ(views[1].size(), 8u);
        EXPECT_EQ(views[1][0], 104.0f);
        EXPECT_EQ(views[1][7], 111.0f);
    });

    // A plane needs exactly 4 * 3 = 12 samples; 11 is one short.
    EXPECT_THROW(store.appendGrey(Samples(11), std::nullopt), PreconditionError);
    test::TempDir dir;
    AlignedFrames disk(4, 3, dir.path());
    // Grey planes are for memory stores. The refusal must come before any state changes, so the
    // disk store still counts no frames.
    EXPECT_THROW(disk.appendGrey(plane, std::nullopt), PreconditionError);
    EXPECT_EQ(disk.count(), 0);
}

// A borrowed plane is read where it is, a sample a pixel, with neutral sky
// values; a plane of another size or a disk store is refused.
TEST(AlignedFrames, BorrowedGreyPlaneIsReadInPlace) {
    Samples plane(12);
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = 50.0f + static_cast<float>(i);
    AlignedFrames store(4, 3);
    store.appendBorrowedGrey(plane);
    store.appendGrey(plane, std::nullopt, std::array<double, 3>{0.5, 0.5, 0.5}, std::array<double, 3>{2, 2, 2});
    EXPECT_EQ(store.samplesPerPixel(0), 1);
    // The borrowed plane costs its raw 4 * 3 * 4 = 48 bytes, and the owned copy its packed size.
    EXPECT_EQ(store.memoryBytes(), 4 * 3 * 4 + PackedFrame::pack(plane, 4, 3, 1).bytes());
    store.withBand(2, 3, [&](std::span<const std::span<const float>> views) {
        ASSERT_EQ(views[0].size(), 4u);
        // Row 2 starts at plane index 8, whose value is 50 + 8 = 58 in both frames.
        EXPECT_EQ(views[0].data(), plane.data() + 8);
        EXPECT_EQ(views[1][0], 58.0f);
    });
    // The borrowed plane counts as a plane appended without sky values.
    AlignedFrames owning(4, 3);
    owning.appendGrey(plane, std::nullopt);
    owning.appendGrey(plane, std::nullopt, std::array<double, 3>{0.5, 0.5, 0.5}, std::array<double, 3>{2, 2, 2});
    EXPECT_EQ(store.skyOffsets(), owning.skyOffsets());
    EXPECT_EQ(store.skyGains(), owning.skyGains());
    EXPECT_EQ(store.skyWeights(), owning.skyWeights());

    EXPECT_THROW(store.appendBorrowedGrey(std::span<const float>(plane.data(), 11)), PreconditionError);
    test::TempDir dir;
    AlignedFrames disk(4, 3, dir.path());
    EXPECT_THROW(disk.appendBorrowedGrey(plane), PreconditionError);
    EXPECT_EQ(disk.count(), 0);
}

// One way to damage a cached frame, with the error text expected in front of the file's path.
struct BandFailure {
    const char* name;
    bool truncate;
    const char* message;
};

class DiskBandFailure : public ::testing::TestWithParam<BandFailure> {};

TEST_P(DiskBandFailure, NamesTheFile) {
    test::TempDir dir;
    AlignedFrames store(4, 3, dir.path());
    store.append(ramp(4, 3, 0), std::nullopt);
    const fs::path file = *store.cacheDirectory() / "frame-0.f32";
    // Cutting the 144-byte file to 20 bytes leaves it openable, so the read is what fails;
    // deleting it makes the open fail. The two cases must give different messages.
    if (GetParam().truncate)
        fs::resize_file(file, 20);
    else
        fs::remove(file);
    // The exception is caught by hand because its text is checked, not just its type.
    try {
        store.withBand(0, 3, [](auto) {});
        FAIL() << "no error";
    } catch (const AlignedFramesError& error) {
        EXPECT_EQ(std::string(error.what()), std::string(GetParam().message) + file.string());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, DiskBandFailure,
                         ::testing::Values(BandFailure{"missing", false, "Cannot open aligned-frame cache: "},
                                           BandFailure{"truncated", true, "Cannot read aligned-frame cache: "}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AlignedFrames, NormalisationFromSkyValues) {
    AlignedFrames plain(1, 1);
    plain.append(ImageBuffer(1, 1), std::nullopt);
    plain.append(ImageBuffer(1, 1), std::nullopt);
    // Results are flat, three channels per frame: index = frame * 3 + channel, so two frames give
    // six entries.
    EXPECT_EQ(plain.skyOffsets(), std::vector<double>(6, 0.0));
    EXPECT_EQ(plain.skyGains(), std::vector<double>(6, 1.0));
    EXPECT_EQ(plain.skyWeights(), std::vector<double>(6, 1.0));

    AlignedFrames store(1, 1);
    // One value per frame. The scales go into green, the differences and noises into red, so the
    // rules can be checked apart from one another.
    const double scales[4] = {0.9, 1.0, 1.2, 3.0};
    const double differences[4] = {0.0, 0.02, 0.0, 0.0};
    const double noises[4] = {0.01, 0.02, 0.0, 0.05};
    for (int i = 0; i < 4; ++i)
        store.append(ImageBuffer(1, 1), std::nullopt, std::array<double, 3>{differences[i], 0, 0},
                     std::array<double, 3>{1, scales[i], 1}, std::array<double, 3>{noises[i], 0, 0});
    // Frame 3 must stay out of the reference values: with its 3.0 included the upper median of the
    // green scales would be 1.2 instead of 1.0, and every green gain would change.
    store.exclude(3);
    const auto gains = store.skyGains(), offsets = store.skyOffsets(), weights = store.skyWeights();
    // Green: upper median of 0.9, 1.0, 1.2 is 1.0.
    EXPECT_DOUBLE_EQ(gains[1], 1 / 0.9);
    EXPECT_DOUBLE_EQ(gains[4], 1.0);
    EXPECT_DOUBLE_EQ(gains[7], 1 / 1.2);
    EXPECT_DOUBLE_EQ(gains[10], 1 / 3.0);  // excluded, still normalised
    // Red: steps 0, 0.02, 0 → step 0; offsets are the differences.
    EXPECT_DOUBLE_EQ(offsets[3], 0.02);
    EXPECT_DOUBLE_EQ(offsets[0], 0.0);
    // Red noises of included frames 0.01, 0.02 (frame 2 has none): m = 0.02².
    EXPECT_DOUBLE_EQ(weights[0], 4.0);
    // Weight is m over the frame's own variance: 0.0004 / 0.0001 = 4 for frame 0 and 0.0004 /
    // 0.0004 = 1 for frame 1.
    EXPECT_DOUBLE_EQ(weights[3], 1.0);
    EXPECT_DOUBLE_EQ(weights[6], 1.0);  // no noise measured
    EXPECT_DOUBLE_EQ(weights[9], 1.0);  // excluded
}

// MARK: Footprints

TEST(Footprint, IdentityCoversEveryColumnOfItsRows) {
    const AlignedFrames::Footprint footprint{SimilarityTransform::identity, 10, 4};
    for (std::int64_t y = 0; y < 4; ++y)
        EXPECT_EQ(footprint.columns(y, 10), (std::vector<AlignedFrames::ColumnRange>{{0, 10}}));
    // Only rows 0 to 3 exist in the frame, so row 4 gives no span at all.
    EXPECT_TRUE(footprint.columns(4, 10).empty());
    EXPECT_TRUE(footprint.covers(9, 3));
    EXPECT_FALSE(footprint.covers(10, 3));
    const AlignedFrames::Footprint nudged{{1, 0, 1e-9, 0}, 10, 4};
    EXPECT_FALSE(nudged.covers(9, 0));  // just beyond the last column
}

// Columns must agree with `covers` pixel by pixel, whatever the geometry.
TEST(Footprint, ColumnsAgreeWithCovers) {
    QuadraticDistortion bend;
    bend.x[3] = 40;   // X² term: strongly curved rows
    bend.y[5] = -25;  // Y²
    bend.x[0] = 1.5;
    const std::vector<AlignedFrames::Footprint> cases{
        {{1, 0, 3.5, -2.25}, 40, 30},
        {{0, 1, 20, -5}, 30, 40},                  // a quarter turn: a = 0
        {{0.98, 0.17, -4, 6}, 40, 30},             // small rotation
        {{-1, 0, 45, 28}, 40, 30},                 // half turn
        {{1, 0, -10, 0, bend}, 40, 30},            // curved
        {{0.999, -0.02, 2, 1, bend}, 25, 20},
    };
    // The grid is larger than the frames of the cases, and the rows run from -1 to H, so spans
    // that begin or end inside it and rows with no cover are tried too.
    const std::int64_t W = 48, H = 36;
    for (std::size_t k = 0; k < cases.size(); ++k) {
        for (std::int64_t y = -1; y <= H; ++y) {
            std::vector<bool> expected(W), got(W);
            for (std::int64_t x = 0; x < W; ++x) expected[x] = cases[k].covers(x, y);
            const auto spans = cases[k].columns(y, W);
            std::int64_t previousEnd = -1;
            for (const auto& span : spans) {
                EXPECT_LT(span.start, span.end);
                // Spans must be ascending and separated by at least one uncovered column, so two
                // that touch have to be merged. Starting from -1 lets the first span begin at
                // column 0.
                EXPECT_GT(span.start, previousEnd);
                previousEnd = span.end;
                for (std::int64_t x = span.start; x < span.end; ++x) got[x] = true;
            }
            EXPECT_EQ(got, expected) << "case " << k << " row " << y;
        }
    }
}

// MARK: Stale folders

struct StaleFixture {
    test::TempDir dir;
    // The frame file makes the folder non-empty, and later checks look for that file to tell
    // whether a folder was left whole.
    fs::path make(const std::string& name) {
        const fs::path p = dir / name;
        fs::create_directory(p);
        test::writeFile(p / "frame-0.f32", "data");
        return p;
    }
};

// Signal 0 delivers nothing and only asks whether the process exists. ESRCH means it does not;
// EPERM would mean it exists but belongs to someone else. The result is 0 when the whole range is
// taken.
pid_t deadProcess() {
    for (pid_t pid = 999999; pid < 1100000; ++pid)
        if (::kill(pid, 0) != 0 && errno == ESRCH) return pid;
    return 0;
}

TEST(AlignedFrames, RemovesOnlyStaleFoldersOfGoneProcesses) {
    StaleFixture f;
    const std::string uuid = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9";
    const pid_t dead = deadProcess();
    ASSERT_NE(dead, 0);
    const fs::path stale = f.make("velnor-aligned-" + std::to_string(dead) + "-" + uuid);
    const fs::path mine = f.make("velnor-aligned-" + std::to_string(::getpid()) + "-" + uuid);
    const fs::path init = f.make("velnor-aligned-1-" + uuid);  // alive (or EPERM)
    const fs::path notNumber = f.make("velnor-aligned-abc-" + uuid);
    const fs::path prefixOnly = f.make("velnor-aligned-");
    const fs::path noUUID = f.make("velnor-aligned-" + std::to_string(dead));
    // The whole name has to fit the pattern, not just its start, so text after the UUID protects a
    // folder.
    const fs::path trailing = f.make("velnor-aligned-" + std::to_string(dead) + "-" + uuid + "-x");
    const fs::path other = f.make("other-" + std::to_string(dead));
    // A link with a matching name pointing at a folder of stale-looking content.
    const fs::path target = f.make("target");
    // The sweep must not follow the link, or it would empty a folder that lies outside the naming
    // pattern.
    const fs::path link = f.dir / ("velnor-aligned-" + std::to_string(dead) + "-1F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
    fs::create_directory_symlink(target, link);
    // A stale-looking folder whose lock is still held.
    const fs::path locked = f.make("velnor-aligned-" + std::to_string(dead) + "-2F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
    // An flock belongs to the open file description, so a fresh open of the same file conflicts
    // with it even within this process. That lets one test play both the holder and the sweeper.
    const int lock = ::open((locked / ".lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);

    // The descriptor stays open across the sweep, since closing it would release the lock.
    const auto removed = AlignedFrames::removeStaleCaches(f.dir.path());
    ::close(lock);

    EXPECT_EQ(removed, std::vector<fs::path>{stale});
    EXPECT_FALSE(fs::exists(stale));
    for (const auto& kept : {mine, init, notNumber, prefixOnly, noUUID, trailing, other, target, locked})
        EXPECT_TRUE(fs::exists(kept / "frame-0.f32")) << kept;
    EXPECT_TRUE(fs::is_symlink(link));
}

TEST(AlignedFrames, KeepsAnotherUsersFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
    StaleFixture f;
    const pid_t dead = deadProcess();
    const fs::path foreign = f.make("velnor-aligned-" + std::to_string(dead) + "-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9");
    // Root could delete this folder without trouble, so only a check of the owner keeps it.
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(AlignedFrames::removeStaleCaches(f.dir.path()).empty());
    EXPECT_TRUE(fs::exists(foreign / "frame-0.f32"));
}

TEST(AlignedFrames, StaleSweepKeepsALiveStoreAndIgnoresAMissingDirectory) {
    test::TempDir dir;
    AlignedFrames store(2, 2, dir.path());
    EXPECT_TRUE(AlignedFrames::removeStaleCaches(dir.path()).empty());
    EXPECT_TRUE(fs::exists(*store.cacheDirectory()));
    // A directory that is not there gives an empty result, not an exception.
    EXPECT_TRUE(AlignedFrames::removeStaleCaches(dir / "missing").empty());
}

}  // namespace
}  // namespace velnor
