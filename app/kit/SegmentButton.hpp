#pragma once
#include <QPushButton>

namespace velnor::app {

/// One segment of a segmented control: a checkable button drawn as part of a
/// row of segments (the outer corners rounded). The chosen segment is filled
/// with the palette's highlight colour and its text drawn in the highlighted
/// text colour, so it stands out from the others in the light and the dark
/// appearance alike. Colours are read from the palette when it paints.
class SegmentButton : public QPushButton {
    Q_OBJECT
public:
    /// Where the segment sits in its row, which decides its rounded corners.
    enum class Place { only, first, middle, last };

    explicit SegmentButton(const QString& text, Place place = Place::only, QWidget* parent = nullptr);

    Place place() const { return place_; }
    void setPlace(Place place);
    /// The fill and the text colour the segment is drawn with now.
    QColor fillColor() const;
    QColor textColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    /// The place of segment `index` of `count` in a row.
    static Place placeAt(int index, int count);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Place place_;
};

}  // namespace velnor::app
