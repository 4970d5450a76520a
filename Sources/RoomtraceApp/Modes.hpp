#pragma once

#include <QIcon>
#include <QImage>
#include <optional>
#include <string>
#include <vector>

#include "Layout.hpp"
#include "Platform/Platform.hpp"
#include "Result.hpp"

class QWidget;

// The one-shot jobs of the command line: still images of the tray icon, the USB map, the welcome window
// and the panel, and the self-test of the agent's registration. Each returns the process's exit status.
namespace roomtrace::Modes {

int menubarSnapshot(const std::string& png);
int mapSnapshot(const AppLayout& layout, const PlatformServices& platform, const std::string& png, bool all,
                bool exampleSlow);
int recorderSelftest(const AppLayout& layout, const PlatformServices& platform);
int welcomeSnapshot(const AppLayout& layout, const PlatformServices& platform, const std::string& png);
int panelSnapshot(const AppLayout& layout, const PlatformServices& platform, const std::string& png,
                  const std::optional<std::string>& at);

// Lays a view out at its fixed width and the height its content needs, and draws it at twice the
// resolution on the window background. Empty when it cannot be drawn.
std::optional<QImage> render(QWidget& view, int width);
// Writes a PNG; the reason when it cannot be written.
Result<void> writePng(const QImage& image, const std::string& path);

// The application's icon: the bundle's PNG, else one drawn from the tray icon's shape.
QIcon appIcon(const AppLayout& layout);

}  // namespace roomtrace::Modes
