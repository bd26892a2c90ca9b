// GoogleTest entry point shared by every test binary. A Qt application object exists for the whole
// run (offscreen platform under tests/support/isolated.sh), so Qt-based suites can use widgets,
// timers and an event loop; plain suites simply ignore it.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Quillfern");
    QApplication::setApplicationName("QuillfernTests");
    return RUN_ALL_TESTS();
}
