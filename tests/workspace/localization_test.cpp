/*
 * Checks how a text is looked up: a language passed to the call wins over the stored setting, the
 * setting wins over the system's language, and a text with no entry comes back unchanged. The
 * tests share one QSettings key, which the fixture clears before and after each of them. Lookups
 * run either on the bundled tables or on small JSON tables written to a temporary root. The
 * system's language is pinned through environment variables in child processes, where a helper
 * makes the checks and reports through its exit code.
 */
#include "quillfern/workspace/localization.h"

#include "test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace quillfern;

namespace {

// Clears the stored language on both sides of a test, because QSettings outlives the test and even
// the process: a leftover "english" would change the lookups that pass no language.
class Localization : public ::testing::Test {
protected:
    void SetUp() override { QSettings().remove(QLatin1String(kLanguageSettingKey)); }
    void TearDown() override { QSettings().remove(QLatin1String(kLanguageSettingKey)); }

    // Writes the raw text as it is, with no check that it names a language.
    static void store(const QString& raw) { QSettings().setValue(QLatin1String(kLanguageSettingKey), raw); }

    // A table root on disk with the given language folders.
    static QString makeRoot(const test::TempDir& dir, const std::map<QString, QJsonObject>& tables)
    {
        const QString root = QString::fromStdString(dir.path().string());
        // A language left out of `tables` gets no folder at all, which is how the fallback cases
        // get a root without zh-Hans.
        for (const auto& [name, table] : tables) {
            QDir().mkpath(root + "/" + name + ".lproj");
            QFile file(root + "/" + name + ".lproj/Localizable.json");
            // EXPECT, because ASSERT does not compile in a function that returns a value.
            EXPECT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(QJsonDocument(table).toJson());
        }
        return root;
    }
};

// Sets environment variables for its lifetime.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::initializer_list<std::pair<const char*, const char*>> values)
    {
        for (const auto& [name, value] : values) {
            // getenv returns a pointer into the environment, which setenv may invalidate, so the
            // old value is copied before the change. A variable that was not set is kept as
            // nullopt, apart from one set to an empty text.
            const char* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            ::setenv(name, value, 1);
        }
    }
    // A variable that was not set before is removed again, not set to an empty text, so later code
    // sees the environment as it was.
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// In a process started with a pinned system language: checks "Open" with no stored language, with
// "system" and with unknown texts against `expected`, and simplifiedChinese on `partial` against
// `fallback`; ends the process with 0 when every text is right, else prints the wrong ones and ends with 1.
[[noreturn]] void exitWithSystemLanguageTexts(const QString& full, const QString& expected, const QString& partial,
                                              const std::optional<QString>& fallback)
{
    int wrong = 0;
    // Counts and prints a mismatch instead of using EXPECT: the parent test sees only the exit
    // code and the stderr text of this process.
    auto check = [&](const char* what, const QString& seen, const QString& wanted) {
        if (seen != wanted) {
            ++wrong;
            std::fprintf(stderr, "%s: \"%s\", not \"%s\"\n", what, qPrintable(seen), qPrintable(wanted));
        }
    };
    QSettings().remove(QLatin1String(kLanguageSettingKey));
    check("no stored language", localizedString("Open", std::nullopt, full), expected);
    // Raw texts are compared exactly: "English" with a capital is not "english", so it counts as
    // unknown and gives the system's language.
    for (const char* raw : {"system", "English", "chinese", ""}) {
        QSettings().setValue(QLatin1String(kLanguageSettingKey), QString::fromLatin1(raw));
        check(raw, localizedString("Open", std::nullopt, full), expected);
    }
    QSettings().remove(QLatin1String(kLanguageSettingKey));
    // Empty for zh_CN, where the two checks on the root without zh-Hans are left out.
    if (fallback) {
        check("simplifiedChinese without zh-Hans", localizedString("Open", QString("simplifiedChinese"), partial), *fallback);
        check("the zh-Hans bundle without zh-Hans", localizationBundle("zh-Hans", partial).languageFolder(), "en");
    }
    // _Exit runs no destructors or exit handlers and need not flush streams, so the messages are
    // flushed first.
    std::fflush(stderr);
    std::_Exit(wrong == 0 ? 0 : 1);
}

} // namespace

TEST_F(Localization, LanguageRawValues)
{
    ASSERT_EQ(allQuillfernLanguages.size(), 3u);
    EXPECT_EQ(rawValue(allQuillfernLanguages[0]), "system");
    EXPECT_EQ(rawValue(allQuillfernLanguages[1]), "english");
    EXPECT_EQ(rawValue(allQuillfernLanguages[2]), "simplifiedChinese");
    // Raw text and language must map back to each other, since the raw text is what the settings
    // hold.
    for (auto language : allQuillfernLanguages)
        EXPECT_EQ(quillfernLanguageFromRawValue(rawValue(language)), language);
    EXPECT_EQ(quillfernLanguageFromRawValue("chinese"), std::nullopt);
    EXPECT_EQ(quillfernLanguageFromRawValue("English"), std::nullopt);
    EXPECT_EQ(quillfernLanguageFromRawValue(""), std::nullopt);
}

TEST_F(Localization, BundledTablesTranslateStatusTexts)
{
    store("simplifiedChinese");
    EXPECT_EQ(localizedString("Archive created and verified."), QString::fromUtf8("归档已创建并通过验证。"));
    EXPECT_EQ(localizedString("Cancelled"), QString::fromUtf8("已取消"));
    // A key without a translation shows unchanged.
    EXPECT_EQ(localizedString("IO_FAILURE: Could not create x."), "IO_FAILURE: Could not create x.");

    store("english");
    EXPECT_EQ(localizedString("Archive created and verified."), "Archive created and verified.");
    // A passed language wins over the stored one.
    EXPECT_EQ(localizedString("Failed", QStringLiteral("simplifiedChinese")), QString::fromUtf8("失败"));
    store("simplifiedChinese");
    EXPECT_EQ(localizedString("Failed", QStringLiteral("english")), "Failed");
}

TEST_F(Localization, EveryEnglishKeyHasAChineseEntry)
{
    auto load = [](const QString& name) {
        // QFile only keeps the path here. The file is opened after localizationBundle has
        // registered the resources; before that the path may lead to nothing.
        QFile file(defaultLocalizationRoot() + "/" + name + ".lproj/Localizable.json");
        localizationBundle(name); // registers the resources
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << name.toStdString();
        return QJsonDocument::fromJson(file.readAll()).object();
    };
    const QJsonObject en = load("en");
    const QJsonObject zh = load("zh-Hans");
    // A table that failed to load gives an empty object; without this bound the loop below would
    // check nothing and pass.
    ASSERT_GT(en.size(), 40);
    for (const QString& key : en.keys()) {
        EXPECT_EQ(en.value(key).toString(), key);
        EXPECT_TRUE(zh.contains(key)) << key.toStdString();
        EXPECT_FALSE(zh.value(key).toString().isEmpty()) << key.toStdString();
    }
    // The loop has shown that the Chinese table holds each English key, so equal sizes mean that
    // it has no extra key either.
    EXPECT_EQ(en.size(), zh.size());
}

TEST_F(Localization, LanguageChoiceOnACustomRoot)
{
    test::TempDir dir;
    QJsonObject en{{"Open", "Open…"}};
    QJsonObject zh{{"Open", QString::fromUtf8("打开")}};
    const QString full = makeRoot(dir, {{"en", en}, {"zh-Hans", zh}});

    struct Case {
        const char* name;
        std::optional<QString> stored;
        std::optional<QString> passed;
        QString key;
        QString expected;
    };
    // The chosen language decides the table, and a key missing from that table comes back as it
    // is: "Save" stays "Save".
    const std::vector<Case> cases{
        {"english entry", "english", std::nullopt, "Open", "Open…"},
        {"english without entry", "english", std::nullopt, "Save", "Save"},
        {"chinese entry", "simplifiedChinese", std::nullopt, "Open", QString::fromUtf8("打开")},
        {"passed wins", "english", QString("simplifiedChinese"), "Open", QString::fromUtf8("打开")},
    };
    for (const auto& c : cases) {
        // Cleared so that a case cannot see the language stored by the one before it.
        QSettings().remove(QLatin1String(kLanguageSettingKey));
        if (c.stored)
            store(*c.stored);
        EXPECT_EQ(localizedString(c.key, c.passed, full), c.expected) << c.name;
    }

    // No stored setting, "system" and an unknown text all use the system's language; simplifiedChinese
    // without a zh-Hans folder falls back to it too. A process reads the system's language from its
    // environment as it starts, so each one is pinned in a process of its own.
    test::TempDir onlyEnglish;
    const QString partial = makeRoot(onlyEnglish, {{"en", en}});
    struct SystemCase {
        const char* language; // LANGUAGE of the process
        QString expected;     // "Open" on the full root
        std::optional<QString> fallback; // "Open" in simplifiedChinese on the root without zh-Hans
    };
    const SystemCase systems[] = {
        {"zh_CN", QString::fromUtf8("打开"), std::nullopt},
        {"en_GB", "Open…", QString("Open…")},
        {"de_DE", "Open…", QString("Open…")}, // no table of its own: English
        {"zh_TW", "Open…", QString("Open…")}, // Traditional Chinese is not Simplified Chinese
    };
    // The threadsafe style starts the test binary anew for each child and runs this test again up
    // to its own EXPECT_EXIT. The fast style only forks, so the child would inherit whatever the
    // parent had already read as the system's language.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const SystemCase& system : systems) {
        // Must stand before EXPECT_EXIT, because the child takes over the environment as it
        // starts. The old values come back at the end of each round.
        const ScopedEnvironment environment{{"LANGUAGE", system.language}, {"LC_ALL", "C.UTF-8"}, {"LANG", "C.UTF-8"}};
        // One wrong text in the child gives exit code 1 and fails the round; the child's stderr
        // then appears in the failure message.
        EXPECT_EXIT(exitWithSystemLanguageTexts(full, system.expected, partial, system.fallback),
                    ::testing::ExitedWithCode(0), "")
            << system.language;
    }
}

TEST_F(Localization, ComposedTextsReadLikeKeysWithPlaceholders)
{
    test::TempDir dir;
    const QJsonObject zh{
        {"Split complete: %1 succeeded, %2 failed.", QString::fromUtf8("拆分完成：%1 个成功，%2 个失败。")},
        {"Copied %1 of %2", QString::fromUtf8("共 %2 个，已复制 %1 个")},
        {"Copied %1", QString::fromUtf8("已复制 %1")},
        {"Copied 1 of 1", QString::fromUtf8("全部复制完成")},
        {"…and %1 more failures.", QString::fromUtf8("…另有 %1 项失败。")},
    };
    const QString root = makeRoot(dir, {{"zh-Hans", zh}});
    const struct {
        const char* name;
        QString text;
        QString expected;
    } cases[] = {
        {"counts", "Split complete: 3 succeeded, 12 failed.", QString::fromUtf8("拆分完成：3 个成功，12 个失败。")},
        // "Copied %1" reads like it too: the key with more fixed text wins.
        {"placeholders in another order", "Copied 2 of 5", QString::fromUtf8("共 5 个，已复制 2 个")},
        {"the shorter key", "Copied 7", QString::fromUtf8("已复制 7")},
        {"an entry of its own wins", "Copied 1 of 1", QString::fromUtf8("全部复制完成")},
        {"a name that holds a placeholder stays as it is", "Copied %2 of 3", QString::fromUtf8("共 3 个，已复制 %2 个")},
        {"the whole text must read like the key", "Split complete: 3 succeeded, 1 failed. Again",
         "Split complete: 3 succeeded, 1 failed. Again"},
        {"a placeholder stands for some text", "Split complete:  succeeded, 1 failed.",
         "Split complete:  succeeded, 1 failed."},
        {"lists line by line", "a.kestrum: IO_FAILURE: x\nb.kestrum: IO_FAILURE: y\n…and 4 more failures.",
         QString::fromUtf8("a.kestrum: IO_FAILURE: x\nb.kestrum: IO_FAILURE: y\n…另有 4 项失败。")},
    };
    // In "Copied %2 of 3" the placeholder %1 stands for the text "%2", and %2 for "3". Filling in
    // %1 first and then replacing %2 in the result would put 3 in both places, so a value that was
    // put in must not be read as a placeholder again.
    for (const auto& c : cases)
        EXPECT_EQ(localizedString(c.text, QStringLiteral("simplifiedChinese"), root), c.expected) << c.name;
}

TEST_F(Localization, SettingSwitchesAtOnceAndSignals)
{
    auto& setting = QuillfernLanguageSetting::instance();
    // SetUp has removed the key, and no stored language reads as "system".
    EXPECT_EQ(setting.languageRawValue(), "system");
    QStringList changes;
    auto connection = QObject::connect(&setting, &QuillfernLanguageSetting::languageChanged,
                                       [&](const QString& raw) { changes << raw; });
    setting.setLanguageRawValue("simplifiedChinese");
    ASSERT_EQ(changes, QStringList{"simplifiedChinese"});
    EXPECT_EQ(localizedString("Ready"), QString::fromUtf8("就绪"));
    setting.setLanguageRawValue("simplifiedChinese");
    EXPECT_EQ(changes.size(), 1); // unchanged: no signal
    setting.setLanguageRawValue("english");
    EXPECT_EQ(changes.size(), 2);
    EXPECT_EQ(localizedString("Ready"), "Ready");
    // The lambda writes to a local list while the setting is a shared instance that outlives this
    // test, so the connection must end before the list does.
    QObject::disconnect(connection);
}

TEST_F(Localization, LocaleRule)
{
    EXPECT_EQ(localeForLanguage("english").language(), QLocale::English);
    const QLocale zh = localeForLanguage("simplifiedChinese");
    EXPECT_EQ(zh.language(), QLocale::Chinese);
    // The script is checked as well, because the language alone would also fit Traditional
    // Chinese.
    EXPECT_EQ(zh.script(), QLocale::SimplifiedHanScript);
    EXPECT_EQ(localeForLanguage("system"), QLocale::system());
    // An unknown language text is handled like "system".
    EXPECT_EQ(localeForLanguage("Klingon"), QLocale::system());
}
