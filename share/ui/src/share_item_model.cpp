/*
 * Turns a share's listing into rows for Qt views, along with the text that describes them. In the
 * sorted order folders come before files and later date keys before earlier ones, and free
 * functions word the kind, size and date. The model keeps its rows in sorted_ and a hash table of
 * row numbers in rowSlots_; resort() rebuilds both, because a lookup by id reads them as a pair.
 * Selection and favourites are sets of ids held apart from the items, so a change to them repaints
 * rows without rebuilding any.
 */
#include "quillfern/share_ui/share_item_model.h"

#include "quillfern/platform/plain_text.h"
#include "quillfern/share_ui/share_media_preview.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace quillfern {

namespace {

// Saturates instead of overflowing, since signed overflow is undefined. Anything above max / 1000,
// which is 9223372036854775 seconds, gives max, and the negative side does the same with min.
std::int64_t secondsToMilliseconds(std::int64_t seconds)
{
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    if (seconds > max / 1000)
        return max;
    if (seconds < min / 1000)
        return min;
    return seconds * 1000;
}

} // namespace

// The key is in milliseconds since the epoch, with createdAt converted from seconds to match the
// other two times. Under addedTime the preference is created, capture, browser time; under any
// other order it is capture, browser, created. An item with createdAt 100 and captureTime 5000
// gives 100000 under addedTime and 5000 otherwise. With no time at all the key is 0.
std::int64_t shareItemDateKey(const CorvelShareItem& item, const QString& sortOrder)
{
    const std::optional<std::int64_t> created =
        item.createdAt ? std::optional<std::int64_t>(secondsToMilliseconds(*item.createdAt)) : std::nullopt;
    if (sortOrder == QLatin1String("addedTime"))
        return created.value_or(item.captureTime.value_or(item.browserMtime.value_or(0)));
    if (item.captureTime)
        return *item.captureTime;
    if (item.browserMtime)
        return *item.browserMtime;
    return created.value_or(0);
}

// Sorts small entries instead of the items, so that each item is moved once, at the end. The
// listing position breaks ties, which makes std::sort behave like a stable sort: files with keys
// 5, 9, 5 come out as positions 1, 0, 2.
std::vector<CorvelShareItem> shareDisplayOrder(std::vector<CorvelShareItem> items, const QString& sortOrder)
{
    struct Entry {
        bool folder;
        std::int64_t key;
        std::size_t position;
    };
    std::vector<Entry> entries;
    entries.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i)
        entries.push_back({isShareFolder(items[i]), shareItemDateKey(items[i], sortOrder), i});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.folder != b.folder)
            return a.folder;
        if (a.key != b.key)
            return a.key > b.key;
        return a.position < b.position;
    });
    std::vector<CorvelShareItem> sorted;
    sorted.reserve(items.size());
    // Each position occurs once among the entries, so no item is moved from twice.
    for (const Entry& entry : entries)
        sorted.push_back(std::move(items[entry.position]));
    return sorted;
}

std::vector<CorvelShareItem> shareFileItems(const std::vector<CorvelShareItem>& items)
{
    std::vector<CorvelShareItem> files;
    std::copy_if(items.begin(), items.end(), std::back_inserter(files),
                 [](const CorvelShareItem& item) { return !isShareFolder(item); });
    return files;
}

// Counts one column for every 122 pixels: a width of 500 leaves 496 usable, 498 / 122 is 4.08, so
// there are 4 columns. The side is then an equal share of what the three gaps leave over, held
// between 1 and kShareGalleryMaxSide.
ShareGalleryMetrics shareGalleryMetrics(double width)
{
    const double usable = std::max(width - 4, 1.0);
    double columns = std::trunc((usable + 2) / 122);
    if (!(columns >= 2)) // also NaN
        columns = 1;
    // Capped before the conversion to int, which is undefined for a double outside int's range. An
    // infinite width ends up here as 100000 columns.
    columns = std::min(columns, 100000.0);
    const double side = std::clamp((usable - kShareGallerySpacing * (columns - 1)) / columns, 1.0, kShareGalleryMaxSide);
    return {int(columns), side};
}

// The first match wins, so an archive that also counts as a video or an image still gets the
// archive's label.
QString itemKindLabel(const CorvelShareItem& item)
{
    if (isShareFolder(item))
        return QStringLiteral("Folder");
    if (isShareArchive(item))
        return QStringLiteral("Kestrum");
    if (item.isVideo())
        return QStringLiteral("Video");
    if (item.isImage())
        return QStringLiteral("Photo");
    return QStringLiteral("File");
}

std::optional<QDateTime> shareItemDate(std::int64_t key)
{
    // shareItemDateKey uses 0 for an item without a time. Negative keys, times before 1970, are
    // treated the same way.
    if (key <= 0)
        return std::nullopt;
    // QDateTime holds years up to about 292 million; beyond that it turns invalid (or wraps).
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(key, Qt::UTC);
    // A date that wrapped can still call itself valid, so the key must also survive the round
    // trip.
    if (!date.isValid() || date.toMSecsSinceEpoch() != key)
        return std::nullopt;
    return date.toLocalTime();
}

// Units step by 1000, not 1024. Kilobytes show no decimals, megabytes one and larger units two, so
// 999 gives "999 bytes" and 1540000 gives "1.5 MB".
QString shareFileSizeText(std::int64_t bytes, const QLocale& locale)
{
    if (bytes == 0)
        return QStringLiteral("Zero KB");
    // Converted to double before taking the absolute value, because that of the smallest 64-bit
    // integer does not fit its own type.
    const double magnitude = std::abs(double(bytes));
    if (magnitude < 1000)
        return locale.toString(qlonglong(bytes)) + (magnitude == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = double(bytes) / 1000;
    int unit = 0;
    // Moves up at 999.95 because megabytes are rounded to one decimal: 999960000 bytes would read
    // as 1000.0 MB and becomes 1 GB instead. The bound on unit keeps the index inside the table.
    while (std::abs(value) >= 999.95 && unit < 5) {
        value /= 1000;
        ++unit;
    }
    const int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    QString number = locale.toString(value, 'f', decimals);
    // Trailing zeros of the fraction are dropped ("2 MB", "1.5 GB").
    if (decimals > 0) {
        const QString point = locale.decimalPoint();
        // The zeros go first and the bare decimal point after them: 2.00, then "2.", then 2.
        // Kilobytes must stay out of this block, or 120 would lose its last digit.
        while (number.endsWith(QLatin1Char('0')))
            number.chop(1);
        if (number.endsWith(point))
            number.chop(point.size());
    }
    return number + QLatin1Char(' ') + QLatin1String(units[unit]);
}

QString shareItemFacts(const CorvelShareItem& item, const QString& sortOrder, const QLocale& locale)
{
    QStringList facts{itemKindLabel(item)};
    if (item.size)
        facts << shareFileSizeText(*item.size, locale);
    // Uses the same key as the sorting, so the date in the text is the one that the rows are
    // compared by.
    if (const auto date = shareItemDate(shareItemDateKey(item, sortOrder)))
        facts << shareDateTimeText(*date, locale);
    return facts.join(QStringLiteral(" \u00B7 "));
}

QString shareDateTimeText(const QDateTime& date, const QLocale& locale)
{
    const QString day = locale.language() == QLocale::English || locale.language() == QLocale::C
                          ? locale.toString(date.date(), QStringLiteral("MMM d, yyyy"))
                          : locale.toString(date.date(), QLocale::ShortFormat);
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // A locale format of HH:mm:ss becomes HH:mm.
    timeFormat.remove(QStringLiteral(":ss")); // a shortened time: hours and minutes
    return day + QLatin1Char(' ') + locale.toString(date.time(), timeFormat);
}

// --- the model ---

ShareItemListModel::ShareItemListModel(QObject* parent) : QAbstractListModel(parent) {}

void ShareItemListModel::setItems(std::vector<CorvelShareItem> items)
{
    items_ = std::move(items);
    resort();
}

void ShareItemListModel::setSortOrder(const QString& sortOrder)
{
    if (sortOrder == sortOrder_)
        return;
    sortOrder_ = sortOrder;
    resort();
}

void ShareItemListModel::setKeepsListingOrder(bool keeps)
{
    if (keeps == keepsListingOrder_)
        return;
    if (keeps)
        items_ = sorted_;
    keepsListingOrder_ = keeps;
    resort();
}

// Favourites affect neither the order nor the set of rows, so only this role is announced. An
// empty model has no first and last row to name and stays silent.
void ShareItemListModel::setFavorites(const std::set<std::string>& favoriteIDs)
{
    if (favoriteIDs == favorites_)
        return;
    favorites_ = favoriteIDs;
    if (!sorted_.empty())
        emit dataChanged(index(0), index(int(sorted_.size()) - 1), {FavoriteRole});
}

void ShareItemListModel::resort()
{
    // In listing order the rows are the listing itself (held once: a library holds many items).
    std::vector<CorvelShareItem> sorted;
    if (keepsListingOrder_) {
        sorted = std::move(items_);
        // A moved-from vector has no guaranteed content, so it is emptied explicitly.
        items_.clear();
    } else {
        sorted = shareDisplayOrder(items_, sortOrder_);
    }
    // Rows count as the same when their ids match in order. An item whose size alone changed is
    // then refreshed through dataChanged, which spares the views a reset and the loss of their
    // scroll position.
    const bool sameRows = sorted.size() == sorted_.size()
                       && std::equal(sorted.begin(), sorted.end(), sorted_.begin(),
                                     [](const CorvelShareItem& a, const CorvelShareItem& b) { return a.id == b.id; });
    rowSlots_ = rowSlotsOf(sorted);
    if (sameRows) {
        sorted_ = std::move(sorted);
        if (!sorted_.empty())
            emit dataChanged(index(0), index(int(sorted_.size()) - 1));
        return;
    }
    beginResetModel();
    sorted_ = std::move(sorted);
    endResetModel();
}

// The mode is compared as well as the ids, because the delegate draws marks only while selecting:
// entering the mode with nothing selected still has to repaint.
void ShareItemListModel::setSelection(bool selecting, const std::set<std::string>& selectedIDs)
{
    if (selecting == selecting_ && selectedIDs == selected_)
        return;
    selecting_ = selecting;
    selected_ = selectedIDs;
    if (!sorted_.empty())
        emit dataChanged(index(0), index(int(sorted_.size()) - 1), {SelectedRole});
}

// The pointer leads into sorted_ and holds only until the rows are next rebuilt.
const CorvelShareItem* ShareItemListModel::itemAt(int row) const
{
    if (row < 0 || row >= int(sorted_.size()))
        return nullptr;
    return &sorted_[std::size_t(row)];
}

// The rows by item id: an open-addressed table of row numbers, twice as many slots as rows (at least),
// probed from the id's hash. One block for a library of 50,000 items instead of a node and a copy of
// the id per item. An id listed twice finds its first row.
std::vector<int> ShareItemListModel::rowSlotsOf(const std::vector<CorvelShareItem>& rows)
{
    if (rows.empty())
        return {};
    // A power of two lets the mask stand in for a modulo: 50 rows need at least 100 slots and get
    // 128. As at least half of the slots stay at -1, every probe meets a free one and ends.
    std::size_t size = 16;
    while (size < rows.size() * 2)
        size *= 2;
    std::vector<int> table(size, -1);
    const std::size_t mask = size - 1;
    for (std::size_t row = 0; row < rows.size(); ++row) {
        for (std::size_t at = std::hash<std::string>{}(rows[row].id) & mask;; at = (at + 1) & mask) {
            if (table[at] < 0) {
                table[at] = int(row);
                break;
            }
            if (rows[std::size_t(table[at])].id == rows[row].id)
                break;
        }
    }
    return table;
}

// Follows the same probe path as rowSlotsOf, so the hash and the step must stay alike in both. A
// free slot means the id is not listed, and its -1 is returned as it is.
int ShareItemListModel::rowOf(const std::string& itemID) const
{
    // Without rows there is no table, and size() - 1 would wrap round to a huge mask.
    if (rowSlots_.empty())
        return -1;
    const std::size_t mask = rowSlots_.size() - 1;
    for (std::size_t at = std::hash<std::string>{}(itemID) & mask;; at = (at + 1) & mask) {
        const int row = rowSlots_[at];
        if (row < 0 || sorted_[std::size_t(row)].id == itemID)
            return row;
    }
}

QModelIndex ShareItemListModel::indexOf(const std::string& itemID) const
{
    const int row = rowOf(itemID);
    return row < 0 ? QModelIndex() : index(row);
}

int ShareItemListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(sorted_.size());
}

QVariant ShareItemListModel::data(const QModelIndex& index, int role) const
{
    const CorvelShareItem* item = itemAt(index);
    if (!item)
        return {};
    switch (role) {
    case Qt::DisplayRole: // drawn by the details list's delegate: its display form
        return platform::displayLine(QString::fromStdString(item->displayName()));
    case Qt::ToolTipRole:
        return platform::plainToolTip(QString::fromStdString(item->displayName()));
    case ItemIDRole:
        return QString::fromStdString(item->id);
    case KindLabelRole:
        return itemKindLabel(*item);
    case FactsRole:
        return shareItemFacts(*item, sortOrder_);
    case IsFolderRole:
        return isShareFolder(*item);
    case SelectedRole:
        return selected_.count(item->id) > 0;
    case FavoriteRole:
        return favorites_.count(item->id) > 0;
    // Tests the archive before the video, as itemKindLabel does, so badge and label agree. An
    // empty string means no badge.
    case BadgeSymbolRole:
        if (isShareArchive(*item))
            return QStringLiteral("livephoto");
        if (item->isVideo())
            return QStringLiteral("play.fill");
        return QString();
    default:
        return {};
    }
}

} // namespace quillfern
