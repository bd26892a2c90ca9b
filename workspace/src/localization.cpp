/*
 * Translates interface texts through JSON tables, one per language folder. The free
 * localizedString picks the language from its argument or the stored setting, obtains a bundle for
 * it, and the bundle asks its table: exact entries first, then keys with placeholders, matched as
 * patterns against texts that are already composed. A text that finds no entry comes back as it
 * was passed in. Tables from the application's resources are shared through a locked cache, and
 * both ways of building a bundle register those resources before they load a table.
 */
#include "quillfern/workspace/localization.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QStringList>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

// Stands outside the namespace because Q_INIT_RESOURCE declares an external function and cannot be
// used inside one.
static void initLocalizationResources()
{
    // The tables live in this static library; register them before the first lookup.
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(localization); });
}

namespace quillfern {

// One language's entries, and those of its keys that hold placeholders as patterns that match
// composed texts, most literal text first, so that the most specific key wins.
struct LocalizationTable {
    struct Pattern {
        QRegularExpression match;   // the key, each placeholder a captured group
        std::vector<int> numbers;   // the placeholder number of each group, in order
        QString translation;
        // Characters of the key outside its placeholders; insert() orders the patterns by it.
        qsizetype literalLength = 0;
    };
    QHash<QString, QString> entries;
    std::vector<Pattern> patterns;

    void insert(const QString& key, const QString& translation);
    std::optional<QString> lookUp(const QString& text) const;
};

namespace {

using Table = LocalizationTable;

// The placeholder number (1 to 9) at `i` of `text`, or 0.
int placeholderAt(const QString& text, qsizetype i)
{
    // A "%" that ends the text has no digit after it, so the bounds test must come before the read
    // of i + 1.
    if (text[i] != QLatin1Char('%') || i + 1 >= text.size())
        return 0;
    const QChar digit = text[i + 1];
    return digit >= QLatin1Char('1') && digit <= QLatin1Char('9') ? digit.unicode() - '0' : 0;
}

// `translation` with each placeholder replaced by the text captured for it (read once, so a
// captured text that itself holds "%1" is left as it is).
QString fillPlaceholders(const QString& translation, const std::map<int, QString>& values)
{
    QString out;
    for (qsizetype i = 0; i < translation.size(); ++i) {
        const int n = placeholderAt(translation, i);
        // A placeholder without a captured value is copied as it stands. With 1 = "3" and 2 = "a",
        // "%2 of %1" gives "a of 3"; the extra step of i passes over the digit.
        if (auto it = values.find(n); n != 0 && it != values.end()) {
            out += it->second;
            ++i;
        } else {
            out += translation[i];
        }
    }
    return out;
}

} // namespace

// Stores the exact entry and, for a key with placeholders, also a pattern built from it. "Finished
// %1 of %2" matches like "Finished (.+?) of (.+?)", with numbers {1, 2} and a literalLength of 9 +
// 4 = 13.
void LocalizationTable::insert(const QString& key, const QString& translation)
{
    entries.insert(key, translation);
    Pattern pattern;
    QString expression;
    qsizetype literalStart = 0;
    for (qsizetype i = 0; i < key.size(); ++i) {
        const int n = placeholderAt(key, i);
        if (n == 0)
            continue;
        const QString literal = key.mid(literalStart, i - literalStart);
        // Escaping keeps a "." or "(" in the key from acting as pattern syntax. The group needs at
        // least one character, so a text composed with an empty value does not match.
        expression += QRegularExpression::escape(literal) + QStringLiteral("(.+?)");
        pattern.literalLength += literal.size();
        pattern.numbers.push_back(n);
        literalStart = i + 2;
        ++i;
    }
    // A key without placeholders is fully served by the exact entry.
    if (pattern.numbers.empty())
        return;
    const QString tail = key.mid(literalStart);
    expression += QRegularExpression::escape(tail);
    pattern.literalLength += tail.size();
    // Anchored, so a key cannot match in the middle of a longer text; the option lets a captured
    // value contain line breaks.
    pattern.match = QRegularExpression(QRegularExpression::anchoredPattern(expression),
                                       QRegularExpression::DotMatchesEverythingOption);
    pattern.translation = translation;
    // Inserting before the first pattern with less literal text keeps the list in descending
    // order; equal lengths stay in the order they were inserted.
    const auto at = std::find_if(patterns.begin(), patterns.end(),
                                 [&](const Pattern& p) { return p.literalLength < pattern.literalLength; });
    patterns.insert(at, std::move(pattern));
}

std::optional<QString> LocalizationTable::lookUp(const QString& text) const
{
    // An exact entry wins over every pattern and costs one hash lookup, while the patterns are
    // tried one after another.
    if (auto it = entries.constFind(text); it != entries.constEnd())
        return it.value();
    for (const Pattern& pattern : patterns) {
        const QRegularExpressionMatch match = pattern.match.match(text);
        if (!match.hasMatch())
            continue;
        std::map<int, QString> values;
        // Group 0 is the whole match, hence g + 1. When a number occurs twice in the key, emplace
        // keeps the first capture.
        for (std::size_t g = 0; g < pattern.numbers.size(); ++g)
            values.emplace(pattern.numbers[g], match.captured(static_cast<int>(g + 1)));
        return fillPlaceholders(pattern.translation, values);
    }
    return std::nullopt;
}

namespace {

// Reads "<root>/<name>.lproj/Localizable.json". Tables inside the application's resources never
// change, so they are read once; tables on disk (tests, tools) are read at every lookup.
std::shared_ptr<const Table> loadTable(const QString& root, const QString& name)
{
    const QString path = root + QLatin1Char('/') + name + QStringLiteral(".lproj/Localizable.json");
    // Qt resource paths begin with ":".
    const bool cacheable = path.startsWith(QLatin1Char(':'));
    static std::mutex mutex;
    static std::map<QString, std::shared_ptr<const Table>> cache;
    if (cacheable) {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(path); it != cache.end())
            return it->second;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return nullptr;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // Failures return null and are not cached, so a later call tries again.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return nullptr;
    auto table = std::make_shared<Table>();
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isString())
            table->insert(it.key(), it.value().toString());
    }
    if (cacheable) {
        // The lock is not held during parsing, so two threads may both build the table; emplace
        // keeps the first, and the other caller uses its own equal copy.
        std::lock_guard lock(mutex);
        cache.emplace(path, table);
    }
    return table;
}

// Accepts "zh", "zh-Hans-CN" and "zh_CN"; rejects "zh-TW" and "zh-Hant-HK", and also codes that
// merely begin with the same letters, such as "zha".
bool prefersSimplifiedChinese(const QString& language)
{
    const QString l = language.toLower();
    if (l != QLatin1String("zh") && !l.startsWith(QLatin1String("zh-")) && !l.startsWith(QLatin1String("zh_")))
        return false;
    // Traditional Chinese (script or regions that write it) is not Simplified Chinese.
    for (const char* traditional : {"hant", "-tw", "-hk", "-mo", "_tw", "_hk", "_mo"}) {
        if (l.contains(QLatin1String(traditional)))
            return false;
    }
    return true;
}

} // namespace

QString rawValue(QuillfernLanguage language)
{
    switch (language) {
    case QuillfernLanguage::system:
        return QStringLiteral("system");
    case QuillfernLanguage::english:
        return QStringLiteral("english");
    case QuillfernLanguage::simplifiedChinese:
        return QStringLiteral("simplifiedChinese");
    }
    return QStringLiteral("system");
}

// The inverse of rawValue, found by comparing with each language's text, case included. An unknown
// text gives nullopt, which the callers here treat as the system language.
std::optional<QuillfernLanguage> quillfernLanguageFromRawValue(const QString& raw)
{
    for (QuillfernLanguage language : allQuillfernLanguages) {
        if (rawValue(language) == raw)
            return language;
    }
    return std::nullopt;
}

QString defaultLocalizationRoot()
{
    return QStringLiteral(":/quillfern/localization");
}

LocalizationBundle LocalizationBundle::main(const QString& root)
{
    return forLocale(QLocale::system(), root);
}

// Walks the locale's languages in order of preference; the first one that is Simplified Chinese or
// English decides. {"fr", "zh-Hans"} gives "zh-Hans", while {"fr"} alone ends with the default
// "en".
LocalizationBundle LocalizationBundle::forLocale(const QLocale& locale, const QString& root)
{
    initLocalizationResources();
    QString folder = QStringLiteral("en");
    for (const QString& language : locale.uiLanguages()) {
        if (prefersSimplifiedChinese(language)) {
            folder = QStringLiteral("zh-Hans");
            break;
        }
        // Stops with "en", so Chinese further down the list does not override a preferred English.
        if (language.startsWith(QLatin1String("en"), Qt::CaseInsensitive))
            break;
    }
    auto table = loadTable(root, folder);
    // An empty table stands in for one that failed to load; every lookup then returns its key.
    if (!table)
        table = std::make_shared<const Table>();
    return LocalizationBundle(folder, std::move(table));
}

QString LocalizationBundle::localizedString(const QString& key) const
{
    if (!table_)
        return key;
    if (auto text = table_->lookUp(key))
        return *text;
    // The whole text was tried first, so an entry that itself spans several lines takes precedence
    // over the split.
    if (!key.contains(QLatin1Char('\n')))
        return key;
    // A list (failures, details): each line on its own; lines without an entry stay as they are.
    QStringList lines = key.split(QLatin1Char('\n'));
    for (QString& line : lines)
        line = table_->lookUp(line).value_or(line);
    return lines.join(QLatin1Char('\n'));
}

// A name whose table cannot be loaded falls back to the system locale's bundle instead of failing.
LocalizationBundle localizationBundle(const QString& name, const QString& root)
{
    initLocalizationResources();
    if (auto table = loadTable(root, name))
        return LocalizationBundle(name, std::move(table));
    return LocalizationBundle::main(root);
}

QString localizedString(const QString& key, const std::optional<QString>& languageRawValue, const QString& root)
{
    QString language;
    // A given value bypasses the stored setting, even when it names no known language; it then
    // means the system language.
    if (languageRawValue)
        language = *languageRawValue;
    else
        language = QSettings().value(QLatin1String(kLanguageSettingKey)).toString();

    switch (quillfernLanguageFromRawValue(language).value_or(QuillfernLanguage::system)) {
    case QuillfernLanguage::english:
        return localizationBundle(QStringLiteral("en"), root).localizedString(key);
    case QuillfernLanguage::simplifiedChinese:
        return localizationBundle(QStringLiteral("zh-Hans"), root).localizedString(key);
    case QuillfernLanguage::system:
        break;
    }
    return LocalizationBundle::main(root).localizedString(key);
}

QLocale localeForLanguage(const QString& languageRawValue)
{
    switch (quillfernLanguageFromRawValue(languageRawValue).value_or(QuillfernLanguage::system)) {
    case QuillfernLanguage::english:
        return QLocale(QStringLiteral("en"));
    case QuillfernLanguage::simplifiedChinese:
        return QLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China);
    case QuillfernLanguage::system:
        break;
    }
    return QLocale::system();
}

QuillfernLanguageSetting& QuillfernLanguageSetting::instance()
{
    // Created at the first call and never deleted, so the reference stays valid even while static
    // objects are destroyed at exit.
    static QuillfernLanguageSetting* setting = new QuillfernLanguageSetting;
    return *setting;
}

QString QuillfernLanguageSetting::languageRawValue() const
{
    return QSettings().value(QLatin1String(kLanguageSettingKey), QStringLiteral("system")).toString();
}

void QuillfernLanguageSetting::setLanguageRawValue(const QString& raw)
{
    // Setting the same value again neither writes nor signals. Otherwise the setting is stored
    // before the signal, so a slot that reads it back gets the new value.
    if (languageRawValue() == raw)
        return;
    QSettings().setValue(QLatin1String(kLanguageSettingKey), raw);
    emit languageChanged(raw);
}

} // namespace quillfern
