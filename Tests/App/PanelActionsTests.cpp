// The panel's row of actions stays on one line at scale 1 and at scale 2, with every button the live
// panel can show, whatever the cards and the desktop's font.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFont>
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "App/AppSupport.hpp"
#include "Event.hpp"
#include "Model.hpp"
#include "Platform/ManualEventLoop.hpp"
#include "Support/FakeDevices.hpp"
#include "Support/FakeProcesses.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Views/PanelView.hpp"

using namespace roomtrace;
using namespace roomtrace::test;

namespace {

// Set in the copy of this test that runs at scale 2.
constexpr const char* scaledRun = "STAGEWARDEN_TEST_SCALED_RUN";

// What is wrong with the action row of a shown panel: empty when its buttons share one line inside the
// panel, side by side, each wide enough for its label.
std::string actionRowProblem(const PanelView& panel) {
    auto* row = panel.findChild<QWidget*>(QStringLiteral("actions"));
    if (!row) return "no action row";
    std::vector<QAbstractButton*> buttons;
    for (auto* button : row->findChildren<QAbstractButton*>())
        if (button->isVisible()) buttons.push_back(button);
    std::sort(buttons.begin(), buttons.end(), [](auto* a, auto* b) { return a->x() < b->x(); });
    std::ostringstream problem;
    if (buttons.size() < 6) problem << "only " << buttons.size() << " buttons shown; ";
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const QRect shape = buttons[i]->geometry();
        const QString name = buttons[i]->text();
        if (shape.y() != buttons[0]->y()) problem << name.toStdString() << " is on another line; ";
        if (shape.left() < 0 || shape.right() >= row->width())
            problem << name.toStdString() << " leaves the row; ";
        if (i > 0 && shape.y() == buttons[i - 1]->y() && shape.left() <= buttons[i - 1]->geometry().right())
            problem << name.toStdString() << " overlaps its neighbour; ";
        if (shape.width() < buttons[i]->minimumSizeHint().width())
            problem << name.toStdString() << " is " << shape.width() << " wide, its label needs "
                    << buttons[i]->minimumSizeHint().width() << "; ";
    }
    if (row->mapTo(&panel, QPoint(row->width(), 0)).x() > PanelView::width)
        problem << "the row is wider than the panel; ";
    return problem.str();
}

// The live panel with every action it can offer (owner mode's status page and the update check
// included), after a real refresh, shown at the application's scale.
std::string livePanelProblem() {
    TempDir dir;
    EngineFiles files(dir);
    Model::Config config;
    config.engine = files.setup(std::make_shared<FakeUsb>(), std::make_shared<FakeProcesses>());
    config.incidents = (dir / "logs/incidents").string();
    config.processes = std::make_shared<FakeProcesses>();
    ManualEventLoop loop;
    config.scheduler = &loop;
    Model model(config);
    model.refreshNow(*LogTime().parse("2026-12-16 12:00:00"), false);
    PanelView::Options options;
    options.statusPage = "http://studio.example/status";
    options.checkForUpdates = [] {};
    options.updateHost = "updates.example.org";
    PanelView panel(model, options);
    panel.resize(panel.sizeHint());
    panel.show();
    QApplication::processEvents();
    return actionRowProblem(panel);
}

}  // namespace

TEST(PanelActions, OneRowAtScaleOneAndTwoWhateverTheDesktopFont) {
    if (std::getenv(scaledRun)) {
        EXPECT_EQ(livePanelProblem(), "");
        return;
    }
    EXPECT_EQ(livePanelProblem(), "");
    // A desktop with a large font of its own.
    const QFont desktop = QApplication::font();
    QFont large = desktop;
    large.setPointSize(14);
    QApplication::setFont(large);
    EXPECT_EQ(livePanelProblem(), "") << "with the desktop's font at 14 pt";
    QApplication::setFont(desktop);

    // Scale 2, as a high-resolution desktop runs the application: this test again in a process of its
    // own, since the scale is fixed when the application starts.
    auto scaled = runProcess("/proc/self/exe", {"--gtest_filter=PanelActions.*"},
                             {{"QT_SCALE_FACTOR", "2"}, {scaledRun, "1"}});
    EXPECT_EQ(scaled.status, 0) << scaled.out << scaled.err;
    EXPECT_NE(scaled.out.find("[  PASSED  ] 1 test"), std::string::npos) << scaled.out;
}
