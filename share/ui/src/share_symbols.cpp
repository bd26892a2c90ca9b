#include "quillfern/share_ui/share_symbols.h"

#include "share_resources.h"

namespace quillfern {

const std::vector<ShareSymbol>& shareSymbols()
{
    static const std::vector<ShareSymbol> table{
        {"icloud", "weather-overcast"},
        {"photo.on.rectangle.angled", "folder-pictures"},
        {"rectangle.stack", "view-paged"},
        {"arrow.clockwise", "view-refresh"},
        {"ellipsis.circle", "open-menu"},
        {"rectangle.portrait.and.arrow.right", "system-log-out"},
        {"photo.badge.plus", "insert-image"},
        {"doc.badge.plus", "document-new"},
        {"checkmark.circle", "object-select"},
        {"square.grid.3x3", "view-grid"},
        {"list.bullet", "view-list"},
        {"lock", "channel-secure"},
        {"folder.fill", "folder"},
        {"livephoto", "camera-photo"},
        {"video.fill", "video-x-generic"},
        {"photo.fill", "image-x-generic"},
        {"doc.fill", "text-x-generic"},
        {"externaldrive.fill", "drive-harddisk"},
        {"rectangle.stack.fill", "view-paged"},
        {"rectangle.stack.badge.photo", "folder-pictures"},
        {"chevron.left", "go-previous"},
        {"person.2", "system-users"},
        {"person.2.slash", "action-unavailable"},
        {"person.crop.square", "avatar-default"},
        {"link", "insert-link"},
        {"link.badge.plus", "insert-link"},
        {"trash", "user-trash"},
        {"map", "mark-location"},
        {"clock.arrow.circlepath", "document-open-recent"},
        {"heart.fill", "emblem-favorite"},
        {"heart", "emblem-favorite"},
        {"clock", "appointment-soon"},
        {"person.crop.rectangle.stack", "user-bookmarks"},
        {"plus", "list-add"},
        {"square.and.arrow.up", "document-send"},
    };
    return table;
}

namespace {
const ShareSymbol* findSymbol(const QString& name)
{
    for (const ShareSymbol& symbol : shareSymbols())
        if (name == QLatin1String(symbol.name))
            return &symbol;
    return nullptr;
}
} // namespace

QIcon shareSymbolFallback(const QString& name)
{
    if (!findSymbol(name))
        return {};
    initShareUiResources();
    return QIcon(QStringLiteral(":/quillfern/share-symbols/") + name + QStringLiteral(".svg"));
}

QIcon shareSymbol(const QString& name)
{
    const ShareSymbol* symbol = findSymbol(name);
    if (!symbol)
        return {};
    return QIcon::fromTheme(QString::fromLatin1(symbol->themeIcon), shareSymbolFallback(name));
}

} // namespace quillfern
