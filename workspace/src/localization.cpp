#include "quillfern/workspace/localization.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

#include <map>
#include <mutex>

static void initLocalizationResources()
{
    // The tables live in this static library; register them before the first lookup.
    static std::once_flag once;
    std::call_once(once, [] { Q_INIT_RESOURCE(localization); });
}

namespace quillfern {

namespace {

using Table = QHash<QString, QString>;

// Reads "<root>/<name>.lproj/Localizable.json". Tables inside the application's resources never
// change, so they are read once; tables on disk (tests, tools) are read at every lookup.
std::shared_ptr<const Table> loadTable(const QString& root, const QString& name)
{
    const QString path = root + QLatin1Char('/') + name + QStringLiteral(".lproj/Localizable.json");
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
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return nullptr;
    auto table = std::make_shared<Table>();
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.value().isString())
            table->insert(it.key(), it.value().toString());
    }
    if (cacheable) {
        std::lock_guard lock(mutex);
        cache.emplace(path, table);
    }
    return table;
}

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
    initLocalizationResources();
    QString folder = QStringLiteral("en");
    for (const QString& language : QLocale::system().uiLanguages()) {
        if (prefersSimplifiedChinese(language)) {
            folder = QStringLiteral("zh-Hans");
            break;
        }
        if (language.startsWith(QLatin1String("en"), Qt::CaseInsensitive))
            break;
    }
    auto table = loadTable(root, folder);
    if (!table)
        table = std::make_shared<const Table>();
    return LocalizationBundle(folder, std::move(table));
}

QString LocalizationBundle::localizedString(const QString& key) const
{
    if (table_) {
        if (auto it = table_->constFind(key); it != table_->constEnd())
            return it.value();
    }
    return key;
}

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
    static QuillfernLanguageSetting* setting = new QuillfernLanguageSetting;
    return *setting;
}

QString QuillfernLanguageSetting::languageRawValue() const
{
    return QSettings().value(QLatin1String(kLanguageSettingKey), QStringLiteral("system")).toString();
}

void QuillfernLanguageSetting::setLanguageRawValue(const QString& raw)
{
    if (languageRawValue() == raw)
        return;
    QSettings().setValue(QLatin1String(kLanguageSettingKey), raw);
    emit languageChanged(raw);
}

} // namespace quillfern
