/*
 * Installs the build into a temporary folder and then asks the desktop's own command line tools
 * what they make of the result. It first checks the installed files and the generated databases,
 * then queries the type of two sample files and the default application for that type. The queries
 * need the tools and a finished build on the machine that runs the test.
 */
#include "test_support.h"

#include <gtest/gtest.h>

namespace {

using quillfern::test::runCommand;

// Installs the whole build into a private prefix, as a user would with `cmake --install`.
TEST(DesktopIntegration, AnInstallRegistersTheArchiveTypeAndTheApplication)
{
    quillfern::test::TempDir dir;
    const std::string prefix = (dir / "prefix").string();
    int status = -1;
    // The two macros are string literals joined at compile time. Error output is merged in, so the
    // log shows why an install failed.
    const std::string log = runCommand("'" CMAKE_COMMAND "' --install '" QUILLFERN_BUILD_DIR "' --prefix '" + prefix +
                                           "' 2>&1",
                                       &status);
    ASSERT_EQ(status, 0) << log;

    const std::string share = prefix + "/share";
    EXPECT_TRUE(std::filesystem::is_regular_file(prefix + "/bin/quillfern"));
    const std::string desktop = share + "/applications/quillfern.desktop";
    ASSERT_TRUE(std::filesystem::is_regular_file(desktop));
    // Empty output is required besides status 0, so a mere warning from the validator fails the
    // test too.
    EXPECT_EQ(runCommand("desktop-file-validate '" + desktop + "' 2>&1", &status), "");
    EXPECT_EQ(status, 0);
    const auto entry = quillfern::test::readFile(desktop);
    const std::string text(entry.begin(), entry.end());
    EXPECT_NE(text.find("\nMimeType=application/x-quillfern-kestrum;\n"), std::string::npos);
    EXPECT_NE(text.find("\nExec=quillfern %F\n"), std::string::npos);

    // The databases were refreshed after the MIME definition was installed.
    EXPECT_TRUE(std::filesystem::is_regular_file(share + "/mime/mime.cache"));
    const auto cache = quillfern::test::readFile(share + "/applications/mimeinfo.cache");
    EXPECT_NE(std::string(cache.begin(), cache.end()).find("application/x-quillfern-kestrum=quillfern.desktop;"),
              std::string::npos);

    // By name alone, and by the signature whatever the name.
    quillfern::test::writeFile(dir / "x.kestrum", std::string("anything"));
    // The explicit length of 16 keeps the zero bytes, at which a plain C string would end.
    quillfern::test::writeFile(dir / "renamed.bin", std::string("QFRNKSTM\1\0\0\0\0\0\0\0", 16));
    // The private prefix is searched first, and the data home names a folder that is never
    // created, so the user's own associations cannot decide the answers.
    const std::string env = "XDG_DATA_DIRS='" + share + ":/usr/share' XDG_DATA_HOME='" + (dir / "none").string() + "' ";
    EXPECT_EQ(runCommand(env + "xdg-mime query filetype '" + (dir / "x.kestrum").string() + "'"),
              "application/x-quillfern-kestrum\n");
    EXPECT_EQ(runCommand(env + "xdg-mime query filetype '" + (dir / "renamed.bin").string() + "'"),
              "application/x-quillfern-kestrum\n");
    EXPECT_EQ(runCommand(env + "xdg-mime query default application/x-quillfern-kestrum"), "quillfern.desktop\n");
}

} // namespace
