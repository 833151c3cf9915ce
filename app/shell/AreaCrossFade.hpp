#pragma once
#include <QPixmap>
#include <QWidget>

class QStackedWidget;
class QVariantAnimation;

namespace velnor::app {

/// Cross-fades the pages of a stacked widget: switching pages lays a picture
/// of the page that leaves over the one that arrives and fades it out over
/// 0.35 s (ease in and out). The page that arrives is live at once; the
/// picture takes no pointer input and no drops. Switching while a fade runs
/// starts a new one from what is on screen.
class AreaCrossFade : public QWidget {
    Q_OBJECT
public:
    static constexpr int durationMs = 350;

    /// Lies over `area`, which must outlive it.
    explicit AreaCrossFade(QStackedWidget& area);

    /// Shows page `index` of the area, fading from the page shown now when the
    /// area is on screen; a hidden area switches at once.
    void switchTo(int index);
    bool isFading() const;
    /// How much of the leaving page still shows, 1 to 0; 0 while no fade runs.
    double opacity() const;
    QVariantAnimation* animation() const { return fade_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void finish();

    QStackedWidget& area_;
    QPixmap leaving_;
    QVariantAnimation* fade_ = nullptr;
};

}  // namespace velnor::app
