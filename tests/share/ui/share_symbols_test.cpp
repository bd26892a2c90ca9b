// The section's symbol table: every symbol draws, with or without an icon theme.
#include "quillfern/share_ui/share_symbols.h"

#include <QImage>
#include <QPixmap>
#include <QSet>
#include <gtest/gtest.h>

using namespace quillfern;

namespace {
// A null icon yields a null image of height 0, so the loops never run and the answer is false;
// otherwise one pixel with any alpha at all is enough.
bool hasInk(const QIcon& icon)
{
    const QImage image = icon.pixmap(24, 24).toImage();
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0)
                return true;
    return false;
}
} // namespace

TEST(ShareSymbolsTest, EverySymbolHasAThemeNameAndADrawingOfItsOwn)
{
    QSet<QString> names;
    for (const ShareSymbol& symbol : shareSymbols()) {
        EXPECT_FALSE(names.contains(symbol.name)) << symbol.name;
        names.insert(symbol.name);
        EXPECT_FALSE(QString::fromLatin1(symbol.themeIcon).isEmpty()) << symbol.name;
        EXPECT_TRUE(hasInk(shareSymbolFallback(symbol.name))) << symbol.name;
        EXPECT_TRUE(hasInk(shareSymbol(symbol.name))) << symbol.name;
    }
    // Extra symbols in the table are fine; only a missing one of these names fails.
    for (const char* used : {"icloud", "photo.on.rectangle.angled", "rectangle.stack", "arrow.clockwise", "ellipsis.circle",
                             "rectangle.portrait.and.arrow.right", "photo.badge.plus", "doc.badge.plus", "checkmark.circle",
                             "square.grid.3x3", "list.bullet"})
        EXPECT_TRUE(names.contains(used)) << used;
    EXPECT_TRUE(shareSymbol("no.such.symbol").isNull());
    EXPECT_TRUE(shareSymbolFallback("no.such.symbol").isNull());
}

TEST(ShareSymbolsTest, AThemeWithoutTheIconFallsBackToOurDrawing)
{
    // The theme name belongs to the whole process, so it is kept and put back for later tests. The
    // check in between is an EXPECT, which lets the test run on to that line even when it fails.
    const QString theme = QIcon::themeName();
    QIcon::setThemeName("quillfern-no-such-theme");
    EXPECT_TRUE(hasInk(shareSymbol("arrow.clockwise")));
    QIcon::setThemeName(theme);
}
