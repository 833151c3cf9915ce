/*
 * Adapts the window model to the interface the object-box editor works against. The adapter holds
 * no editing state of its own: reads go straight to the model and steps change the model, so the
 * editor sees a step's effect on its next read. The model creates the adapter on first request and
 * keeps it for later ones.
 */
#include "app/model/SkyMaskSession.hpp"
#include "app/model/AppModel.hpp"

namespace velnor::app {

// The object-box editor's view of the window model: what it reads and the
// editing steps it asks for, each passed to the model's own operation.

class AppModel::SkySampleHost final : public SkySampleEditorHost {
public:
    explicit SkySampleHost(AppModel& model) : model_(model) {}

    QImage fitImage() const override { return model_.fitImage(); }
    QSize imageSize() const override {
        return QSize(static_cast<int>(model_.imageWidth()), static_cast<int>(model_.imageHeight()));
    }
    // Measured under the recipe's current rotation, so the answer changes when the picture is
    // turned.
    std::optional<QSize> turnedMasterSize() const override {
        const auto size = model_.turnedMasterSize(model_.recipe().rotation);
        if (!size) return std::nullopt;
        return QSize(static_cast<int>(size->width), static_cast<int>(size->height));
    }
    std::optional<CropRect> recipeCrop() const override { return model_.recipe().crop; }
    const GradientRemover::SampleReport* skySampleReport() const override {
        const auto& report = model_.skySampleReport();
        // An empty report becomes null; otherwise the pointer is borrowed and must not be kept
        // across a change of report.
        return report ? &*report : nullptr;
    }
    GradientRemover::SampleStatus skySampleStatus(const GradientRemover::SampleBox& box) const override {
        return model_.skySampleStatus(box);
    }
    SkyMaskSession* skyMaskSession() const override { return model_.skyMaskSession().get(); }
    bool skyMaskByHand() const override { return model_.skyMaskByHand(); }
    std::optional<QString> visibleExclusionBanner() const override { return model_.visibleExclusionBanner(); }

    void beginSkyMaskStroke(QPointF master, SkyMaskBrush brush) override { model_.beginSkyMaskStroke(master, brush); }
    void continueSkyMaskStroke(QPointF master, SkyMaskBrush brush) override {
        model_.continueSkyMaskStroke(master, brush);
    }
    void finishSkySamplesEditing() override { model_.finishSkySamplesEditing(); }
    // Drops the session directly, without going through the model's finishing step.
    void cancelSkySamplesEditing() override { model_.setSkyMaskSession(nullptr); }
    void fillSkyMaskFromAutomatic() override { model_.fillSkyMaskFromAutomatic(); }
    void beginSkySamplesEditing() override { model_.beginSkySamplesEditing(); }

private:
    AppModel& model_;
};

SkySampleEditorHost& AppModel::skySampleHost() {
    // The adapter refers back to this model, so the returned reference must not outlive it.
    if (!skySampleHost_) skySampleHost_ = std::make_shared<SkySampleHost>(*this);
    return *skySampleHost_;
}

}  // namespace velnor::app
