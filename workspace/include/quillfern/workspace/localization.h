#pragma once
// The interface language and the localized text lookup. Every text of the interface is composed in
// English; the English text is the key of the string tables ("en" and "zh-Hans", bundled as Qt
// resources), and a key without an entry shows unchanged. The chosen language lives in the setting
// "quillfern.language" (QSettings) as the raw value of a QuillfernLanguage.
#include <QHash>
#include <QLocale>
#include <QObject>
#include <QString>

#include <array>
#include <memory>
#include <optional>

namespace quillfern {

// The setting that holds the raw value of the chosen QuillfernLanguage.
inline constexpr char kLanguageSettingKey[] = "quillfern.language";

enum class QuillfernLanguage { system, english, simplifiedChinese };

// All cases in declaration order: system, english, simplifiedChinese.
inline constexpr std::array<QuillfernLanguage, 3> allQuillfernLanguages{
    QuillfernLanguage::system, QuillfernLanguage::english, QuillfernLanguage::simplifiedChinese};

// "system", "english", "simplifiedChinese"; also the language's identity.
QString rawValue(QuillfernLanguage language);
// The language of an exact raw value (letter case included); any other text gives no value.
std::optional<QuillfernLanguage> quillfernLanguageFromRawValue(const QString& raw);

struct LocalizationTable;

// One language's string table ("<root>/<name>.lproj/Localizable.json": a JSON object mapping the
// English text to the shown text), or the main table, which follows the system's preferred
// languages. Cheap to copy.
//
// A key may hold the placeholders %1 to %9 for the counts and names of a composed text, as in
// "Split complete: %1 succeeded, %2 failed.": a text without an entry of its own that reads like
// such a key, with any text in place of each placeholder, shows as that key's entry with the same
// texts put in for the placeholders. A text of several lines without an entry is shown line by line.
class LocalizationBundle {
public:
    // The table of the system's preferred language among the bundled ones (English when none of
    // them is preferred).
    static LocalizationBundle main(const QString& root);
    // The table of `locale`'s preferred language among the bundled ones (English when none is).
    static LocalizationBundle forLocale(const QLocale& locale, const QString& root);
    // The text of `key` (its own entry, else that of a key with placeholders it reads like, else
    // line by line); the key itself when the table has nothing for it.
    QString localizedString(const QString& key) const;
    // The language folder this bundle reads ("en" or "zh-Hans").
    const QString& languageFolder() const { return folder_; }

private:
    LocalizationBundle(QString folder, std::shared_ptr<const LocalizationTable> table)
        : folder_(std::move(folder)), table_(std::move(table)) {}
    friend LocalizationBundle localizationBundle(const QString& name, const QString& root);

    QString folder_;
    std::shared_ptr<const LocalizationTable> table_;
};

// Where the bundled tables live (a Qt resource folder).
QString defaultLocalizationRoot();

// The bundle of the language folder `name` ("en" or "zh-Hans") under `root`; the main bundle when
// there is no such folder or its table cannot be read. Never fails.
LocalizationBundle localizationBundle(const QString& name, const QString& root = defaultLocalizationRoot());

// The text to show for the English text `key`. The language is `languageRawValue` when given,
// otherwise the setting "quillfern.language" read at this call; "english" uses the "en" table,
// "simplifiedChinese" the "zh-Hans" table, anything else (including "system", no setting or an
// unknown text) the main bundle. Never fails.
QString localizedString(const QString& key, const std::optional<QString>& languageRawValue = std::nullopt,
                        const QString& root = defaultLocalizationRoot());

// The locale views set for a stored raw value: "english" gives "en", "simplifiedChinese" gives
// "zh-Hans", anything else the system locale.
QLocale localeForLanguage(const QString& languageRawValue);

// The setting "quillfern.language" with a change signal, so that open windows retranslate at once
// when the language picker writes it. Use the one instance().
class QuillfernLanguageSetting : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString languageRawValue READ languageRawValue WRITE setLanguageRawValue NOTIFY languageChanged)

public:
    static QuillfernLanguageSetting& instance();

    // The stored raw value; "system" when nothing is stored.
    QString languageRawValue() const;
    // Stores the raw value and emits languageChanged when it differs from the stored one.
    void setLanguageRawValue(const QString& raw);

signals:
    void languageChanged(const QString& languageRawValue);

private:
    QuillfernLanguageSetting() = default;
};

} // namespace quillfern
