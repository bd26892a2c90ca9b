#pragma once
// The items of an album (or of a library destination) as a list model, with the display order, the
// gallery's arithmetic and the words and dates of the details rows. Generic: any view of Corvel
// Share items uses it with the one tile delegate (share_item_delegate.h).
#include "quillfern/share/share_models.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillfern {

// --- display order ---

// The date key in milliseconds since 1970 under a sort setting: "addedTime" takes the creation time
// (seconds × 1000, saturated at the int64 limits), else the capture time, else the modification
// time; "captureTime" and any other value take the capture time, else the modification time, else
// the creation time. 0 when the item has none.
std::int64_t shareItemDateKey(const CorvelShareItem& item, const QString& sortOrder);
// Folders first, then files; newest key first within each; equal keys keep the listing's order.
std::vector<CorvelShareItem> shareDisplayOrder(std::vector<CorvelShareItem> items, const QString& sortOrder);
// The items that are not folders, in their order.
std::vector<CorvelShareItem> shareFileItems(const std::vector<CorvelShareItem>& items);

// --- gallery arithmetic ---

struct ShareGalleryMetrics {
    int columns = 1;
    double side = 1; // tile side in pixels
    bool operator==(const ShareGalleryMetrics&) const = default;
};
inline constexpr double kShareGallerySpacing = 2;  // between tiles, after every column, and around
inline constexpr double kShareGalleryMaxSide = 220;
// Columns and tile side for a gallery `width` wide: usable = max(width − 4, 1); columns =
// ⌊(usable + 2) / 122⌋, 1 when under 2; side = (usable − 2·(columns − 1)) / columns within 1...220.
ShareGalleryMetrics shareGalleryMetrics(double width);

// --- details rows ---

// "Folder", "Kestrum", "Video", "Photo" or "File" (shown as they are, never translated).
QString itemKindLabel(const CorvelShareItem& item);
// The date of a key, or none when the key is 0 or less or lies outside what QDateTime holds.
std::optional<QDateTime> shareItemDate(std::int64_t key);
// The facts line of a details row: kind word, size (file style), date (abbreviated date, short time
// in `locale`), joined with " · ".
QString shareItemFacts(const CorvelShareItem& item, const QString& sortOrder, const QLocale& locale = QLocale());
// A date with an abbreviated date and a shortened time in `locale` ("Nov 14, 2023 22:13").
QString shareDateTimeText(const QDateTime& date, const QLocale& locale = QLocale());
// A byte count in the file style ("1.2 MB", decimal units).
QString shareFileSizeText(std::int64_t bytes, const QLocale& locale = QLocale());

// --- the model ---

// One row per item, in display order, keyed by item id. Selection marks are part of the model so
// that the delegate draws them from the row alone.
class ShareItemListModel final : public QAbstractListModel {
    Q_OBJECT

public:
    enum Role {
        ItemIDRole = Qt::UserRole + 1, // QString
        KindLabelRole,                 // QString: itemKindLabel
        FactsRole,                     // QString: shareItemFacts
        IsFolderRole,                  // bool
        SelectedRole,                  // bool: the item's id is selected
        BadgeSymbolRole,               // QString: "livephoto", "play.fill" or empty
        FavoriteRole,                  // bool: the item's id is among the favourites given
    };

    explicit ShareItemListModel(QObject* parent = nullptr);

    // Replaces the rows (sorted here). Rows whose item is unchanged keep their place in the views
    // when the order is unchanged; otherwise the model resets.
    void setItems(std::vector<CorvelShareItem> items);
    void setSortOrder(const QString& sortOrder);
    QString sortOrder() const { return sortOrder_; }
    // Keeps the rows in the order they are given (the library's server order) instead of sorting.
    void setKeepsListingOrder(bool keeps);
    // The favourite ids, as the rows show them (the library grid draws a heart on them).
    void setFavorites(const std::set<std::string>& favoriteIDs);
    // Selection mode and the selected ids, as the rows show them.
    void setSelection(bool selecting, const std::set<std::string>& selectedIDs);
    bool isSelecting() const { return selecting_; }

    const std::vector<CorvelShareItem>& sortedItems() const { return sorted_; }
    const CorvelShareItem* itemAt(int row) const;
    const CorvelShareItem* itemAt(const QModelIndex& index) const { return itemAt(index.row()); }
    // The row of an item id, or -1.
    int rowOf(const std::string& itemID) const;
    QModelIndex indexOf(const std::string& itemID) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

private:
    void resort();
    static std::vector<int> rowSlotsOf(const std::vector<CorvelShareItem>& rows);

    std::vector<CorvelShareItem> items_;
    std::vector<CorvelShareItem> sorted_;
    std::vector<int> rowSlots_; // item id -> row of sorted_ (see rowSlotsOf)
    QString sortOrder_ = QStringLiteral("captureTime");
    bool selecting_ = false;
    std::set<std::string> selected_;
    bool keepsListingOrder_ = false;
    std::set<std::string> favorites_;
};

} // namespace quillfern
