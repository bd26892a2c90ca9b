// Outside text as the user sees it: names that would reorder, break or split what is drawn, and
// names in right-to-left scripts that must read as they are written.
#include "quillfern/platform/display_form.h"
#include "quillfern/platform/plain_text.h"

#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTextLayout>
#include <QWidget>
#include <QWindow>
#include <gtest/gtest.h>

namespace quillfern::platform {
namespace {

const QChar kPlaceholder(QChar::ReplacementCharacter);

// The x position of every character of `text` laid out on one line, the paragraph's direction taken
// from its first letter as Qt takes it for rich text (tooltips). Text in one left-to-right script is
// drawn in the order it is stored exactly when these only grow.
bool drawnInStoredOrder(const QString& text)
{
    QTextLayout layout(text, QFont());
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(100000);
    layout.endLayout();
    if (layout.lineCount() != 1)
        return false;
    for (int i = 1; i < text.size(); ++i)
        if (line.cursorToX(i) < line.cursorToX(i - 1))
            return false;
    return true;
}

struct Case {
    const char* what;
    QString name;
    QString line;  // its display form as a name
    QString lines; // as a message
};

std::vector<Case> cases()
{
    const QString p(kPlaceholder);
    return {
        {"right-to-left override", u"Tom\u202Egpj.exe"_qs, "Tom" + p + "gpj.exe", "Tom" + p + "gpj.exe"},
        {"left-to-right override and pop", u"a\u202Dcba\u202C.jpg"_qs, "a" + p + "cba" + p + ".jpg", "a" + p + "cba" + p + ".jpg"},
        {"embeddings", u"photo\u202B.exe\u202C\u202A"_qs, "photo" + p + ".exe" + p + p, "photo" + p + ".exe" + p + p},
        {"isolates", u"report\u2067.pdf\u2069\u2066\u2068"_qs, "report" + p + ".pdf" + p + p + p,
         "report" + p + ".pdf" + p + p + p},
        {"direction marks", u"\u200Ftxt\u200F.\u200Fexe\u200E\u061C"_qs, p + "txt" + p + "." + p + "exe" + p + p,
         p + "txt" + p + "." + p + "exe" + p + p},
        {"line feed", "photo.jpg\nfake.exe", "photo.jpg fake.exe", "photo.jpg\nfake.exe"},
        {"CR LF", "a\r\nb", "a  b", "a\nb"},
        {"lone CR, VT and FF", "a\rb\vc\fd", "a b c d", "a b c d"},
        {"tab (a menu's shortcut column)", "Team\tCtrl+Q", "Team Ctrl+Q", "Team Ctrl+Q"},
        {"line and paragraph separators, next line", u"a\u2028b\u2029c\u0085d"_qs, "a b c d", "a b c d"},
        {"NUL", QString("a") + QChar(0) + "b", "a" + p + "b", "a" + p + "b"},
        {"escape and delete", "\x1B[31mred\x7F", p + "[31mred" + p, p + "[31mred" + p},
        {"C1 controls", u"\u009B31m\u0080\u009F"_qs, p + "31m" + p + p, p + "31m" + p + p},
        {"Arabic", u"صور الصيف.jpg"_qs, u"صور الصيف.jpg"_qs, u"صور الصيف.jpg"_qs},
        {"Hebrew with digits", u"תמונות 2024 (1).heic"_qs, u"תמונות 2024 (1).heic"_qs, u"תמונות 2024 (1).heic"_qs},
        {"Arabic and Latin", u"Trip رحلة 2023.mov"_qs, u"Trip رحلة 2023.mov"_qs, u"Trip رحلة 2023.mov"_qs},
        {"joined emoji and Chinese", u"家庭 👨\u200D👩\u200D👧.jpg"_qs, u"家庭 👨\u200D👩\u200D👧.jpg"_qs,
         u"家庭 👨\u200D👩\u200D👧.jpg"_qs},
        {"tag characters (\"evil\")", u"tag\U000E0065\U000E0076\U000E0069\U000E006C.jpg"_qs, "tag" + p + p + p + p + ".jpg",
         "tag" + p + p + p + p + ".jpg"},
        {"deprecated format controls", u"a\u206Ab\u206Bc\u206Cd\u206De\u206Ef\u206F"_qs,
         "a" + p + "b" + p + "c" + p + "d" + p + "e" + p + "f" + p, "a" + p + "b" + p + "c" + p + "d" + p + "e" + p + "f" + p},
        {"interlinear annotation", u"\uFFF9base\uFFFAnote\uFFFB.png"_qs, p + "base" + p + "note" + p + ".png",
         p + "base" + p + "note" + p + ".png"},
        {"zero-width space, word joiner, byte order mark", u"pay\u200Bpal\u2060.com\uFEFF"_qs,
         "pay" + p + "pal" + p + ".com" + p, "pay" + p + "pal" + p + ".com" + p},
        {"soft hyphen, Mongolian vowel separator, Hangul filler", u"in\u00ADvoice\u180E\u3164.pdf"_qs,
         "in" + p + "voice" + p + p + ".pdf", "in" + p + "voice" + p + p + ".pdf"},
        {"a black flag before tag text without its end", u"\U0001F3F4\U000E0068\U000E0069\U000E0064\U000E0065.jpg"_qs,
         u"\U0001F3F4"_qs + p + p + p + p + ".jpg", u"\U0001F3F4"_qs + p + p + p + p + ".jpg"},
        {"a black flag before a code too long for a subdivision",
         u"\U0001F3F4\U000E0068\U000E0069\U000E0064\U000E0064\U000E0065\U000E006E\U000E0069\U000E0074\U000E007F"_qs,
         u"\U0001F3F4"_qs + p + p + p + p + p + p + p + p + p, u"\U0001F3F4"_qs + p + p + p + p + p + p + p + p + p},
        {"tag characters that are no letters, after a black flag", u"\U0001F3F4\U000E0020\U000E0041\U000E0042\U000E007F"_qs,
         u"\U0001F3F4"_qs + p + p + p + p, u"\U0001F3F4"_qs + p + p + p + p},
        {"the flags of Scotland and England", u"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"
                                              u"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F.jpg"_qs,
         u"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"
         u"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F.jpg"_qs,
         u"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F"
         u"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F.jpg"_qs},
        {"non-joiner, variation selectors, Arabic number sign", u"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u2764\uFE0F \u845B\U000E0100 \u0600\u0661.jpg"_qs,
         u"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u2764\uFE0F \u845B\U000E0100 \u0600\u0661.jpg"_qs,
         u"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645 \u2764\uFE0F \u845B\U000E0100 \u0600\u0661.jpg"_qs},
        {"empty", QString(), QString(), QString()},
    };
}

TEST(PlainText, DisplayFormsShowControlsAsPlaceholdersOrSpacesAndKeepLetters)
{
    for (const Case& c : cases()) {
        EXPECT_EQ(displayLine(c.name), c.line) << c.what;
        EXPECT_EQ(displayLines(c.name), c.lines) << c.what;
        EXPECT_FALSE(displayLine(c.name).contains(QLatin1Char('\n'))) << c.what;
        EXPECT_EQ(displayLine(displayLine(c.name)), displayLine(c.name)) << c.what << ": the form is its own form";
        EXPECT_EQ(QString::fromStdString(displayLineUtf8(c.name.toStdString())), c.line) << c.what << ": as UTF-8";
    }
    // Drawn, the spoofing names keep the order in which they are stored.
    for (const char* what : {"right-to-left override", "direction marks"})
        for (const Case& c : cases())
            if (QLatin1String(c.what) == QLatin1String(what)) {
                EXPECT_FALSE(drawnInStoredOrder(c.name)) << what << ": the raw name is drawn reordered";
                EXPECT_TRUE(drawnInStoredOrder(displayLine(c.name))) << what;
            }
}

// In the form of UTF-8 text, each byte that begins no UTF-8 sequence shows as one placeholder: a
// stray continuation byte, an overlong form, a sequence cut short, and a surrogate, which UTF-8 may
// not encode (the code points on either side of the surrogates are characters).
TEST(PlainText, EachByteThatIsNoUtf8ShowsAsAPlaceholder)
{
    const std::string p = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"a\xFF\x80" "b", "a" + p + p + "b"},
        {"a\xC0\xAF" "b", "a" + p + p + "b"},
        {"a\xE2\x80", "a" + p + p},
        {"a\xED\xA0\x80" "b", "a" + p + p + p + "b"},
        {"a\xED\xBF\xBF" "b", "a" + p + p + p + "b"},
        {"\xED\xA0\xBD\xED\xB8\x80", p + p + p + p + p + p},
        {"a\xED\x9F\xBF\xEE\x80\x80" "b", "a\xED\x9F\xBF\xEE\x80\x80" "b"},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(displayLineUtf8(text), shown) << testing::PrintToString(text);
}

// Every helper that puts outside text on a widget shows its display form, and nothing more of it
// acts: no line break in a label or tooltip, no mnemonic and no shortcut column in a menu, no mark
// in a window title.
TEST(PlainText, HelpersShowTheDisplayFormOnRealWidgets)
{
    const QString spoof = u"Tom\u202Egpj.exe"_qs;
    const QString shownSpoof = QStringLiteral("Tom") + kPlaceholder + QStringLiteral("gpj.exe");

    QLabel label;
    setPlainLine(label, "Summer\nTrip " + spoof);
    EXPECT_EQ(label.text(), "Summer Trip " + shownSpoof);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    setPlainText(label, "Couldn't upload:\r\n" + spoof + "\tdenied");
    EXPECT_EQ(label.text(), "Couldn't upload:\n" + shownSpoof + " denied");

    const QString tip = plainToolTip("<b>A</b>\n" + spoof);
    EXPECT_FALSE(tip.contains(QChar(0x202E)));
    EXPECT_FALSE(tip.contains(QLatin1Char('\n')));
    EXPECT_TRUE(tip.contains("&lt;b&gt;A&lt;/b&gt; " + shownSpoof)) << tip.toStdString();
    EXPECT_TRUE(plainToolTip(QString()).isEmpty());

    QMenu menu;
    QAction* entry = menu.addAction(plainMenuText("Family & Friends\tCtrl+Q\n" + spoof));
    EXPECT_EQ(entry->text(), "Family && Friends Ctrl+Q " + shownSpoof);
    EXPECT_EQ(entry->iconText(), "Family & Friends Ctrl+Q " + shownSpoof) << "the text a user reads";
    EXPECT_TRUE(entry->shortcut().isEmpty());

    QWidget window;
    window.setWindowTitle(plainWindowTitle("draft[*]\n" + spoof));
    window.winId();
    ASSERT_NE(window.windowHandle(), nullptr);
    EXPECT_EQ(window.windowHandle()->title(), "draft[*] " + shownSpoof);

    QMessageBox box;
    setPlainMessage(box, "Couldn't open " + spoof, "Line one\nLine two\u2029" + spoof);
    EXPECT_EQ(box.text(), "Couldn't open " + shownSpoof);
    EXPECT_EQ(box.informativeText(), "Line one\nLine two " + shownSpoof);
}

} // namespace
} // namespace quillfern::platform
