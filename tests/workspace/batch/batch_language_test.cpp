/*
 * Runs pack, restore, export and split one after another in a single workspace and checks that the
 * texts reported on the way can be shown in Chinese. Two signal handlers gather the status lines
 * and progress details in a set while the batches run, and the closing loop translates the whole
 * set. The batches feed one another: the archive packed from the beach pair is restored, the
 * restored Live Photo is exported, and the same archive is split, so their order matters.
 */
#include "batch_test_util.h"

#include "quillfern/workspace/localization.h"

#include <gtest/gtest.h>

#include <set>

using namespace quillfern;
using namespace quillfern::test;
namespace fs = std::filesystem;

using BatchLanguage = BatchWorkspace;

namespace {

const QString kChinese = QStringLiteral("simplifiedChinese");

// Has Chinese in it (the counts and names of a composed text stay as they are).
bool hasHan(const QString& text)
{
    // One character from U+4E00 to U+9FFF is enough, so a translated line may still carry Latin
    // file names and digits.
    return std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF; });
}

} // namespace

TEST_F(BatchLanguage, EveryStatusAndDetailOfTheFourBatchesShowsInChinese)
{
    // Every status line and progress detail the page would show while the batches run.
    std::set<QString> shown;
    const auto record = [&] {
        shown.insert(vm().statusMessage());
        if (vm().progressDetail())
            shown.insert(*vm().progressDetail());
    };
    QObject::connect(&vm(), &ProbeViewModel::statusMessageChanged, record);
    QObject::connect(&vm(), &ProbeViewModel::progressDetailChanged, record);

    const fs::path in = folder("in");
    makePair(in, "beach");
    fs::copy_file(trainPhoto(), in / "lonely.jpg");
    const fs::path packed = folder("packed");
    // Answers are taken in the order they are queued: the first goes to the input panel, the
    // second to the output folder panel.
    answerOpen({in});
    answerOpen({packed});
    vm().batchPackFinderPairs(FinderPairingMode::filename);
    ASSERT_TRUE(settle());
    ASSERT_EQ(vm().statusMessage(), "Batch pack complete: 1 created, 0 failed, 1 unmatched or ambiguous.");
    EXPECT_EQ(localizedString(vm().statusMessage(), kChinese),
              QString::fromUtf8("批量打包完成：1 个已创建，0 个失败，1 个未匹配或有歧义。"));

    writeFile(packed / "broken.kestrum", std::string("not an archive"));
    answerOpen({packed / "beach.kestrum", packed / "broken.kestrum"});
    vm().importArchivesToPhotos();
    ASSERT_TRUE(settle());
    ASSERT_EQ(vm().statusMessage(), "Restore complete: 1 succeeded, 1 failed.");

    answerOpen({folder("exported")});
    vm().exportAllLivePhotos();
    ASSERT_TRUE(settle());
    ASSERT_EQ(vm().statusMessage(), "Batch export complete: 1 Live Photos exported.");

    // One good archive and nine broken ones: nine failures are one more than the eight lines the
    // list shows, which brings up its counting line.
    std::vector<fs::path> archives{packed / "beach.kestrum"};
    for (int k = 1; k <= 9; ++k) {
        archives.push_back(packed / ("broken" + std::to_string(k) + ".kestrum"));
        writeFile(archives.back(), std::string("not an archive"));
    }
    answerOpen({folder("split")});
    vm().splitArchives(archives, KestrumSplitMode::photoAndVideo);
    ASSERT_TRUE(settle());
    ASSERT_EQ(vm().statusMessage(), "Split complete: 1 succeeded, 9 failed.");
    EXPECT_EQ(localizedString(vm().statusMessage(), kChinese), QString::fromUtf8("拆分完成：1 个成功，9 个失败。"));

    // The failure list: its lines name files and errors and stay; the line that counts the rest does not.
    ASSERT_TRUE(vm().errorMessage());
    const QStringList english = vm().errorMessage()->split('\n');
    const QStringList chinese = localizedString(*vm().errorMessage(), kChinese).split('\n');
    ASSERT_EQ(chinese.size(), english.size());
    // Eight failure lines come through untouched; the ninth and last line is the count, checked on
    // its own below.
    EXPECT_EQ(chinese.mid(0, 8), english.mid(0, 8));
    EXPECT_EQ(english.back(), "…and 1 more failures.");
    EXPECT_EQ(chinese.back(), QString::fromUtf8("…另有 1 项失败。"));

    // Without this floor the loop would pass on a set that caught little or nothing.
    ASSERT_GT(shown.size(), 15u);
    for (const QString& text : shown) {
        EXPECT_TRUE(hasHan(localizedString(text, kChinese))) << text.toStdString();
        EXPECT_EQ(localizedString(text, QStringLiteral("english")), text);
    }
}
