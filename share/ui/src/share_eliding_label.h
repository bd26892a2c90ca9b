#pragma once
// A one-line label of the sharing section's pages that gives way to the width there is.
#include <QLabel>
#include <QPainter>
#include <QStyle>

namespace quillfern {

// A one-line label that elides its text at the end when it is given less width than the text needs
// (its minimum is the ellipsis); text() stays the whole text.
class ElidingLabel final : public QLabel {
public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override
    {
        const QMargins margins = contentsMargins();
        return QSize(fontMetrics().horizontalAdvance(QStringLiteral("\u2026")) + margins.left() + margins.right(),
                     QLabel::minimumSizeHint().height());
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QRect area = contentsRect();
        const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
        style()->drawItemText(&painter, area, int(alignment() | Qt::TextSingleLine), palette(), isEnabled(), shown,
                              foregroundRole());
    }
};

} // namespace quillfern
