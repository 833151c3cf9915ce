#pragma once

namespace velnor {

/// One detected star of an image.
///
/// Coordinates are in pixels with whole numbers at pixel centres: column 0 is
/// the left edge, row 0 the top row. The four shape fields are 0 when the star
/// was not measured (its 21 x 21 window does not fit in the image or holds no
/// light above the window level).
struct Star {
    /// Centroid column in pixels.
    double x;
    /// Centroid row in pixels.
    double y;
    /// Summed luminance above the detection threshold over the star's pixels.
    double flux;
    /// Full width at half maximum in pixels; 0 when not measured.
    double fwhm = 0;
    /// 0 for a round star, towards 1 for an elongated one; 0 when not measured.
    double eccentricity = 0;
    /// Length in pixels of the elongation of the star image; 0 when not measured.
    double trailLength = 0;
    /// Direction of the long axis in degrees, from +x (right) towards +y (down),
    /// in the range -90 to +90; 0 when not measured.
    double trailAngle = 0;

    Star(double x, double y, double flux, double fwhm = 0, double eccentricity = 0,
         double trailLength = 0, double trailAngle = 0)
        : x(x), y(y), flux(flux), fwhm(fwhm), eccentricity(eccentricity),
          trailLength(trailLength), trailAngle(trailAngle) {}
};

} // namespace velnor
