// GoogleTest entry point shared by every test binary. A Qt application object exists for the whole
// run (offscreen platform under tests/support/isolated.sh), so Qt-based suites can use widgets,
// timers and an event loop; plain suites simply ignore it.
#include <QApplication>
#include <QSettings>
#include <gtest/gtest.h>

// A test binary that must do something before the application object exists (WebEngine takes its
// URL schemes only then) defines this function.
extern "C" void quillfernTestBeforeApplication() __attribute__((weak));

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (quillfernTestBeforeApplication)
        quillfernTestBeforeApplication();
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Quillfern");
    QApplication::setApplicationName("QuillfernTests");
    // Tests never reach the network: a map shown by a test that names no tile server of its own
    // asks a closed local port instead of the public tile server.
    QSettings settings;
    if (!settings.contains("share.map.tileURLTemplate"))
        settings.setValue("share.map.tileURLTemplate", "https://127.0.0.1:9/{z}/{x}/{y}.png");
    return RUN_ALL_TESTS();
}
