#include <gtest/gtest.h>

#include <QCoreApplication>

// The model lives on a thread with a Qt event loop, as in the application.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
