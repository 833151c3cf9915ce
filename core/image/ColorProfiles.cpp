/*
 * Builds two ICC profiles with Little CMS and keeps their bytes in function-local statics, so each
 * is made once, on first use, even with several threads, and the returned references stay valid. A
 * profile that cannot be created or saved gives an empty vector, which is then kept too.
 */
#include "core/image/ColorProfiles.hpp"

#include <lcms2.h>

#include <stdexcept>

namespace velnor::ColorProfiles {

namespace {

// Takes over the profile and closes it. The first save call only asks for the size, the second
// fills the buffer.
std::vector<std::uint8_t> save(cmsHPROFILE profile) {
    std::vector<std::uint8_t> bytes;
    if (!profile) return bytes;
    cmsUInt32Number size = 0;
    if (cmsSaveProfileToMem(profile, nullptr, &size) && size > 0) {
        bytes.resize(size);
        if (!cmsSaveProfileToMem(profile, bytes.data(), &size)) bytes.clear();
    }
    cmsCloseProfile(profile);
    return bytes;
}

}  // namespace

const std::vector<std::uint8_t>& linearSRGB() {
    static const std::vector<std::uint8_t> bytes = [] {
        cmsCIExyY white;
        cmsWhitePointFromTemp(&white, 6504);
        const cmsCIExyYTRIPLE primaries = {{0.6400, 0.3300, 1.0}, {0.3000, 0.6000, 1.0}, {0.1500, 0.0600, 1.0}};
        cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
        cmsToneCurve* curves[3] = {linear, linear, linear};
        cmsHPROFILE profile = cmsCreateRGBProfile(&white, &primaries, curves);
        // The profile has its own copy of the curve. One free is enough, as all three entries
        // point to the same curve.
        cmsFreeToneCurve(linear);
        if (profile) {
            cmsMLU* description = cmsMLUalloc(nullptr, 1);
            cmsMLUsetASCII(description, "en", "US", "Linear sRGB");
            cmsWriteTag(profile, cmsSigProfileDescriptionTag, description);
            cmsMLUfree(description);
        }
        return save(profile);
    }();
    return bytes;
}

const std::vector<std::uint8_t>& sRGB() {
    static const std::vector<std::uint8_t> bytes = save(cmsCreate_sRGBProfile());
    return bytes;
}

}  // namespace velnor::ColorProfiles
