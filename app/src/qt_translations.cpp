/*
 * Keeps one translator in step with the language setting. The public starter connects the
 * setting's change signal to apply() and then calls it once itself; apply() compares the language
 * wanted with the translator pointer and installs or removes to match. That pointer doubles as the
 * record of what is installed, which the query function reads.
 */
#include "qt_translations.h"

#include "quillfern/workspace/localization.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace quillfern {

namespace {

QTranslator* chineseQtTexts = nullptr;

// The table the interface shows for a stored language ("system" follows the system's languages).
bool interfaceIsChinese(const QString& languageRawValue)
{
    // A stored value that is not recognised counts as "system".
    switch (quillfernLanguageFromRawValue(languageRawValue).value_or(QuillfernLanguage::system)) {
    case QuillfernLanguage::english:
        return false;
    case QuillfernLanguage::simplifiedChinese:
        return true;
    case QuillfernLanguage::system:
        break;
    }
    return LocalizationBundle::main(defaultLocalizationRoot()).languageFolder() == QLatin1String("zh-Hans");
}

void apply(const QString& languageRawValue)
{
    const bool chinese = interfaceIsChinese(languageRawValue);
    if (chinese == (chineseQtTexts != nullptr))
        return;
    if (!chinese) {
        QCoreApplication::removeTranslator(chineseQtTexts);
        delete chineseQtTexts;
        chineseQtTexts = nullptr;
        return;
    }
    auto* translator = new QTranslator(QCoreApplication::instance());
    const QLocale chineseLocale(QLocale::Chinese, QLocale::SimplifiedHanScript, QLocale::China);
    if (!translator->load(chineseLocale, QStringLiteral("qtbase"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        // Without Qt's translations installed its texts stay English.
        delete translator;
        // The pointer stays null, so a later change signal that calls for Chinese tries the load
        // again.
        return;
    }
    QCoreApplication::installTranslator(translator);
    chineseQtTexts = translator;
}

} // namespace

void followInterfaceLanguageWithQtTexts()
{
    static bool following = false;
    // Without an application nothing is marked as done, so a call made once it exists still takes
    // effect.
    if (following || !QCoreApplication::instance())
        return;
    following = true;
    QuillfernLanguageSetting& setting = QuillfernLanguageSetting::instance();
    QObject::connect(&setting, &QuillfernLanguageSetting::languageChanged, QCoreApplication::instance(), &apply);
    // The signal tells only of changes; the language already set is applied here.
    apply(setting.languageRawValue());
}

bool qtTextsAreChinese()
{
    return chineseQtTexts != nullptr;
}

} // namespace quillfern
