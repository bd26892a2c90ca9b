// The thumbnailer as the desktop sees it: the MIME type that names archives by extension and by
// content, and the installed ".thumbnailer" entry whose Exec line a file manager runs.
#include "kestrum_test_archive.h"
#include "test_support.h"
#include "thumbnailer_run.h"

#include <QImage>

#include <gtest/gtest.h>

#include <fstream>
#include <map>

namespace quillfern {
namespace {

namespace fs = std::filesystem;

// Shared by both tests. It needs the real-device fixtures, as readFile() throws when the photo is
// missing.
test::Bytes smallArchive() {
    return test::livePhotoArchive(test::readFile(test::realFixture("lychee-iphone6s-jpeg/train.jpg")), "IMG_0042.JPG",
                                  "public.jpeg");
}

TEST(ThumbnailerDesktopIntegration, MimeTypeMatchesByExtensionAndBySignature) {
    test::TempDir dir;
    const fs::path data = dir / "data";
    // update-mime-database expects the definitions in a "packages" folder below the one it is
    // given. Building this tree in the temporary folder leaves the user's own MIME database alone.
    fs::create_directories(data / "mime" / "packages");
    fs::copy_file(QUILLFERN_MIME_DEFINITION, data / "mime" / "packages" / "quillfern-kestrum.xml");
    int exitCode = -1;
    test::runCommand("update-mime-database " + test::shellQuoted((data / "mime").string()) + " 2>&1", &exitCode);
    ASSERT_EQ(exitCode, 0);

    const fs::path archive = dir / "sample.kestrum";
    test::writeFile(archive, smallArchive());
    // The same bytes without an extension, so only the signature rule can name the type; the text
    // file below checks that a similar beginning is not enough.
    const fs::path renamed = dir / "sample-without-extension";
    fs::copy_file(archive, renamed);
    const fs::path text = dir / "notes";
    test::writeFile(text, std::string("QFRNKST is not quite the signature\n"));

    // xdg-mime asks gio on a GNOME desktop; without a desktop it would fall back to file(1), which
    // does not read the shared MIME database.
    const auto query = [&](const fs::path& file) {
        // The variables hold for this one command, and XDG_DATA_HOME points it at the database
        // just built. The output keeps its line end, which is why the expected types end in "\n".
        return test::runCommand("XDG_DATA_HOME=" + test::shellQuoted(data.string()) +
                                " XDG_CURRENT_DESKTOP=GNOME xdg-mime query filetype " +
                                test::shellQuoted(file.string()) + " 2>/dev/null");
    };
    EXPECT_EQ(query(archive), "application/x-quillfern-kestrum\n");
    EXPECT_EQ(query(renamed), "application/x-quillfern-kestrum\n");
    // A query that printed nothing would pass this check too; the two above show that the query
    // works.
    EXPECT_NE(query(text), "application/x-quillfern-kestrum\n");
}

std::map<std::string, std::string> readEntry(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value; the
    // reading goes on after a mismatch.
    EXPECT_EQ(line, "[Thumbnailer Entry]");
    std::map<std::string, std::string> keys;
    while (std::getline(in, line)) {
        // Splits at the first '=', so a value may contain more of them. Comments and lines without
        // '=' are skipped, and a repeated key keeps its last value.
        const auto equals = line.find('=');
        if (!line.empty() && line[0] != '#' && equals != std::string::npos) {
            keys[line.substr(0, equals)] = line.substr(equals + 1);
        }
    }
    return keys;
}

std::string replaced(std::string text, const std::string& code, const std::string& value) {
    // The search goes on behind the inserted value, so a value that contains the code is not
    // expanded again and the loop ends. `code` must not be empty, as an empty string is found at
    // every position.
    for (auto at = text.find(code); at != std::string::npos; at = text.find(code, at + value.size())) {
        text.replace(at, code.size(), value);
    }
    return text;
}

TEST(ThumbnailerDesktopIntegration, InstalledEntryExecLineWritesThePng) {
    test::TempDir dir;
    const fs::path prefix = dir / "prefix";
    int exitCode = -1;
    // Installs just the thumbnailer component below the temporary prefix. Standard error is joined
    // to the output so that a failed install explains itself in the assertion.
    const std::string log = test::runCommand(test::shellQuoted(QUILLFERN_CMAKE_COMMAND) + " --install " +
                                                 test::shellQuoted(QUILLFERN_BUILD_DIR) + " --component thumbnailer --prefix " +
                                                 test::shellQuoted(prefix.string()) + " 2>&1",
                                             &exitCode);
    ASSERT_EQ(exitCode, 0) << log;
    const fs::path entryPath = prefix / "share" / "thumbnailers" / "quillfern.thumbnailer";
    ASSERT_TRUE(fs::exists(entryPath));
    ASSERT_TRUE(fs::exists(prefix / "bin" / "quillfern-thumbnailer"));

    const auto entry = readEntry(entryPath);
    EXPECT_EQ(entry.at("TryExec"), "quillfern-thumbnailer");
    EXPECT_EQ(entry.at("MimeType"), "application/x-quillfern-kestrum;");
    // Asserted, because the command run below is built from this line and means nothing if the
    // codes differ.
    ASSERT_EQ(entry.at("Exec"), "quillfern-thumbnailer -s %s %i %o");

    // Fill in the codes as a file manager does, with a path that needs quoting.
    const fs::path input = dir / "Holiday photo's.kestrum";
    const fs::path output = dir / "thumb out.png";
    test::writeFile(input, smallArchive());
    // The size goes in first, while the text holds no paths. A path already inserted is searched
    // for the codes that follow, so one containing "%o" would be altered by the last step.
    std::string command = replaced(entry.at("Exec"), "%s", "128");
    command = replaced(command, "%i", test::shellQuoted(input.string()));
    command = replaced(command, "%o", test::shellQuoted(output.string()));
    // Exec names the program without a folder, so the installed bin folder goes ahead of the rest
    // of PATH to have this copy found first.
    const std::string environment =
        "PATH=" + test::shellQuoted((prefix / "bin").string()) + ":\"$PATH\"";
    const test::ProgramRun run = test::runProgram(command, dir / "err", environment);
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const QImage thumbnail(QString::fromStdString(output.string()), "PNG");
    // The requested 128 is the longer side, and 128 x 3/4 = 96 keeps a 4:3 shape.
    EXPECT_EQ(thumbnail.size(), QSize(128, 96));
}

} // namespace
} // namespace quillfern
