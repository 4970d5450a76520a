#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

// The model lives on a thread with a Qt event loop, as in the application. Widgets (the update box) are
// built off screen: a test never opens a window on the user's display.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
