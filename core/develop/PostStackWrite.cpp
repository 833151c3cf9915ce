// Writing rendered pictures: the output file's extension chooses the format.
#include <algorithm>
#include <string>

#include "core/develop/PostStackPipeline.hpp"
#include "core/image/PNGWriter.hpp"
#include "core/image/PSDWriter.hpp"
#include "core/image/TIFFWriter.hpp"

namespace velnor {

namespace fs = std::filesystem;

namespace {

enum class Format { psd, jpeg, png, tiff };

// Compares the extension without its dot and in lower case, so `m31.JPG` gives jpeg. Whatever
// matches no name, including a path without an extension, becomes tiff.
Format formatOf(const fs::path& url) {
    std::string ext = url.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
        // Maps only A to Z by arithmetic, so the result does not depend on the current locale.
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    if (ext == "psd") return Format::psd;
    if (ext == "jpg" || ext == "jpeg") return Format::jpeg;
    if (ext == "png") return Format::png;
    return Format::tiff;
}

}  // namespace

// Replaces only the last extension: `m31.new.tif` gives `m31.new.starless.tiff` and
// `m31.new.stars.tiff`.
std::pair<fs::path, fs::path> PostStackPipeline::sideFiles(const fs::path& url) {
    fs::path stem = url;
    stem.replace_extension();
    fs::path starless = stem;
    starless += ".starless.tiff";
    fs::path stars = stem;
    stars += ".stars.tiff";
    return {starless, stars};
}

std::vector<fs::path> PostStackPipeline::write(const Rendered& rendered, const fs::path& url) const {
    // Both star pictures must be there; with only one of them the result counts as a single
    // picture.
    const bool layered = rendered.starless.has_value() && rendered.stars.has_value();
    switch (formatOf(url)) {
        case Format::psd:
            // Checked before the writer runs, so a refused PSD request creates no file.
            if (!layered) throw PostStackError(PostStackError::Kind::psdRequiresStarLayers);
            PSDWriter().writeLayered(rendered.combined, *rendered.starless, *rendered.stars, rendered.width,
                                     rendered.height, url);
            return {url};
        case Format::jpeg:
            TIFFWriter().writeStretched(rendered.combined, rendered.width, rendered.height, url, PictureType::jpeg);
            return {url};
        case Format::png:
            PNGWriter().writeStretched(rendered.combined, rendered.width, rendered.height, url);
            return {url};
        case Format::tiff: break;
    }
    const TIFFWriter writer;
    writer.writeStretched(rendered.combined, rendered.width, rendered.height, url, PictureType::tiff);
    // The returned list names the files in the order they are written, the combined picture first.
    if (!layered) return {url};
    auto [starlessURL, starsURL] = sideFiles(url);
    writer.writeStretched(*rendered.starless, rendered.width, rendered.height, starlessURL, PictureType::tiff);
    writer.writeStretched(*rendered.stars, rendered.width, rendered.height, starsURL, PictureType::tiff);
    return {url, starlessURL, starsURL};
}

}  // namespace velnor
