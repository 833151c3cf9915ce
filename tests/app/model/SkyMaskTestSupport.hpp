#pragma once
// Reports, pickers and a fake window model shared by the object-box tests.
#include <QImage>
#include <QPainter>

#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "app/model/SkyMaskSession.hpp"
#include "app/model/SkySampleEditorHost.hpp"
#include "core/develop/Recipe.hpp"
#include "core/gradient/GradientRemover.hpp"
#include "core/gradient/ObjectBoxPicker.hpp"

namespace velnor::app::testing {

using SampleBox = GradientRemover::SampleBox;
using SampleReport = GradientRemover::SampleReport;
using SampleStatus = GradientRemover::SampleStatus;

/// A report of `columns` × `rows` boxes of `side` pixels from (`x0`, `y0`), in row order.
/// Boxes whose index is in `objects` are automatic objects (status and automatic status).
inline SampleReport gridReport(int columns, int rows, std::int64_t side, const std::set<int>& objects = {},
                               std::int64_t x0 = 0, std::int64_t y0 = 0) {
    SampleReport report;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const int index = r * columns + c;
            const auto status = objects.contains(index) ? SampleStatus::object : SampleStatus::sky;
            report.boxes.push_back(SampleBox{CropRect{x0 + c * side, y0 + r * side, side, side}, status, status});
        }
    return report;
}

/// A picker over a columns × rows grid of flat sky with a few raised boxes, so
/// that different sensitivities pick different boxes: a very bright box at
/// (6, 4), a bright one at (3, 5) and a faint one at (3, 2).
inline ObjectBoxPicker raisedPicker(int columns = 10, int rows = 8) {
    ObjectBoxPicker picker;
    picker.medians.assign(3, {});
    picker.minimumBoxes = 12;
    constexpr double t = 0.0005 * 0.1;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            picker.cells.push_back({c, r});
            picker.us.push_back(2.0 * (c + 0.5) / columns - 1);
            picker.vs.push_back(2.0 * (r + 0.5) / rows - 1);
            double level = 0.1;
            if (c == 6 && r == 4) level += 100 * t;
            if (c == 3 && r == 5) level += 40 * t;
            if (c == 3 && r == 2) level += 20 * t;
            for (auto& channel : picker.medians) channel.push_back(level);
        }
    return picker;
}

/// The 10 × 8 report of 400-pixel boxes on a 4000 × 3200 master, with the
/// raised picker, its automatic objects being the picker's choice at sensitivity 0.
inline SampleReport pickedReport() {
    const ObjectBoxPicker picker = raisedPicker();
    SampleReport report = gridReport(10, 8, 400, picker.objectBoxes(0));
    report.picker = picker;
    return report;
}

/// The object samples at the centres of the boxes of `indices`, in the order given.
inline std::vector<SkySample> centres(const SampleReport& report, const std::vector<int>& indices) {
    std::vector<SkySample> out;
    for (int i : indices) out.push_back(objectSampleAtCentre(report.boxes[static_cast<std::size_t>(i)].rect));
    return out;
}

/// A stand-in for the window model.
class FakeEditorHost : public SkySampleEditorHost {
public:
    QImage image;
    QSize size{4000, 3200};
    std::optional<QSize> master = QSize(4000, 3200);
    std::optional<CropRect> crop;
    std::optional<SampleReport> report;
    std::unique_ptr<SkyMaskSession> session;
    std::optional<QString> banner;
    Recipe recipe;
    int finished = 0;
    int cancelled = 0;

    FakeEditorHost() {
        recipe.removeGradient = true;
        image = QImage(400, 320, QImage::Format_RGB32);
        QPainter painter(&image);
        QLinearGradient sky(0, 0, 400, 320);
        sky.setColorAt(0, QColor(20, 24, 40));
        sky.setColorAt(1, QColor(60, 40, 70));
        painter.fillRect(image.rect(), sky);
        QRadialGradient nebula(QPointF(260, 180), 90);
        nebula.setColorAt(0, QColor(230, 120, 150));
        nebula.setColorAt(1, QColor(230, 120, 150, 0));
        painter.fillRect(image.rect(), nebula);
    }

    void open() { session = std::make_unique<SkyMaskSession>(recipe, report ? *report : SampleReport::empty); }

    QImage fitImage() const override { return image; }
    QSize imageSize() const override { return size; }
    std::optional<QSize> turnedMasterSize() const override { return master; }
    std::optional<CropRect> recipeCrop() const override { return crop; }
    const SampleReport* skySampleReport() const override { return report ? &*report : nullptr; }
    SampleStatus skySampleStatus(const SampleBox& box) const override {
        return app::skySampleStatus(box, session.get());
    }
    SkyMaskSession* skyMaskSession() const override { return session.get(); }
    bool skyMaskByHand() const override { return session ? session->byHand() : recipe.skyMaskByHand; }
    std::optional<QString> visibleExclusionBanner() const override { return banner; }
    void beginSkyMaskStroke(QPointF point, SkyMaskBrush brush) override {
        if (!report || !session) return;
        if (const auto box = boxAt(*report, point)) session->beginStroke(*box, brush);
    }
    void continueSkyMaskStroke(QPointF point, SkyMaskBrush brush) override {
        if (!report || !session) return;
        if (const auto box = boxAt(*report, point)) session->continueStroke(*box, brush);
    }
    void finishSkySamplesEditing() override {
        ++finished;
        session.reset();
    }
    void cancelSkySamplesEditing() override {
        ++cancelled;
        session.reset();
    }
    void fillSkyMaskFromAutomatic() override {
        if (session) session->fill(report ? *report : SampleReport::empty);
    }
    void beginSkySamplesEditing() override {
        if (!session && report && recipe.removeGradient) open();
    }
};

}  // namespace velnor::app::testing
