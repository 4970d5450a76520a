#include <gtest/gtest.h>

#include <QApplication>
#include <vector>

// The model lives on a thread with a Qt event loop, as in the application. Widgets (the update box) are
// built off screen, so a test never opens a window on the user's display; the platform is chosen on the
// command line rather than in the environment, which the programs the tests start inherit.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    std::vector<char*> args(argv, argv + argc);
    char platform[] = "-platform", offscreen[] = "offscreen";
    args.insert(args.begin() + 1, {platform, offscreen});
    int count = static_cast<int>(args.size());
    args.push_back(nullptr);
    QApplication app(count, args.data());
    return RUN_ALL_TESTS();
}
