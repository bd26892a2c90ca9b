#pragma once
// The sharing section's symbols. The views name a symbol by its design name ("arrow.clockwise");
// one table maps each name to a freedesktop icon name, looked up in the user's icon theme, with a
// drawing of our own (an SVG in the library's resources) when the theme has none.
#include <QIcon>
#include <QString>

#include <vector>

namespace quillfern {

struct ShareSymbol {
    const char* name;      // the design's symbol name
    const char* themeIcon; // the freedesktop icon name
};

// Every symbol of the section, in one table.
const std::vector<ShareSymbol>& shareSymbols();

// The icon for a design symbol name: the theme's icon when the theme has it, else our drawing;
// a name outside the table gives a null icon.
QIcon shareSymbol(const QString& name);
// Our own drawing of the symbol (what shareSymbol falls back to); null for an unknown name.
QIcon shareSymbolFallback(const QString& name);

} // namespace quillfern
