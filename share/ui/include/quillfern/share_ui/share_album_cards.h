#pragma once
// The albums list of the sharing section: one card per album with its cover tile, name, item count
// and kind, in columns 180 to 260 pixels wide; or "No Albums" when the account has none. The
// window feeds it the view model's spaces, counts, covers and busy state and opens the album a
// pressed card asks for.
#include "quillfern/share/share_models.h"
#include "quillfern/share_ui/share_media_preview.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillfern {

// "photo.on.rectangle.angled" (gallery, album), "externaldrive.fill" (drive) or
// "rectangle.stack.fill", by the kind in any letter case.
QString albumKindSymbol(const CorvelShareSpace& space);
// "Gallery" for gallery: each word's first letter upper case, the rest lower case.
QString albumKindTitle(const std::string& kind);
// "1 item", "12 items", or "Loading…" while the count has not arrived.
QString albumCountText(const std::optional<std::int64_t>& count, const QLocale& locale = QLocale());

struct ShareAlbumColumns {
    int columns = 1;
    int width = 180;
    bool operator==(const ShareAlbumColumns&) const = default;
};
// Adaptive columns for `width`: as many `minimum`-wide columns as fit between `padding` on either
// side with `spacing` between them, widened to share the rest, at most `maximum`.
ShareAlbumColumns shareAdaptiveColumns(int width, int padding, int spacing, int minimum, int maximum);
// Adaptive columns for a list `width` wide: as many 180-pixel columns as fit between 24 pixels of
// padding with 18 between them, widened to share the rest, at most 260.
ShareAlbumColumns shareAlbumColumns(int width);

class ShareAlbumCard final : public QAbstractButton {
    Q_OBJECT

public:
    ShareAlbumCard(CorvelShareSpace space, ShareThumbnailLoader* loader, QWidget* parent = nullptr);
    const CorvelShareSpace& space() const { return space_; }
    void setCard(std::optional<std::int64_t> count, std::optional<CorvelShareItem> cover);
    QString countText() const;
    QSize sizeHint() const override;
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    CorvelShareSpace space_;
    ShareThumbnailLoader* loader_;
    std::optional<std::int64_t> count_;
    std::optional<CorvelShareItem> cover_;
};

class ShareAlbumsGrid final : public QScrollArea {
    Q_OBJECT

public:
    explicit ShareAlbumsGrid(ShareThumbnailLoader* loader, QWidget* parent = nullptr);

    // The albums in their order, their counts and covers by album id, and whether an operation runs
    // (cards do not react then).
    void setAlbums(const std::vector<CorvelShareSpace>& spaces, const std::map<std::string, std::int64_t>& counts,
                   const std::map<std::string, CorvelShareItem>& covers, bool busy);
    const std::vector<ShareAlbumCard*>& cards() const { return cards_; }
    QWidget* emptyState() const { return empty_; }

signals:
    void albumPressed(const quillfern::CorvelShareSpace& space);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void layoutCards();

    ShareThumbnailLoader* loader_;
    QWidget* canvas_;
    QWidget* empty_;
    std::vector<ShareAlbumCard*> cards_;
};

} // namespace quillfern
