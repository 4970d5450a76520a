#include "Modes.hpp"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QSettings>
#include <QThread>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Event.hpp"
#include "LoginRegistration.hpp"
#include "Model.hpp"
#include "Platform/Platform.hpp"
#include "Platform/ProcessTable.hpp"
#include "EventKinds.hpp"
#include "LogLine.hpp"
#include "Updater.hpp"
#include "Views/MenuBarMark.hpp"
#include "Views/PanelView.hpp"
#include "Views/Style.hpp"
#include "Views/USBMapView.hpp"
#include "Views/WelcomeView.hpp"

namespace roomtrace::Modes {

namespace {

constexpr const char* renderFailed = "render failed";
constexpr const char* exampleNote = "Example only: the H90 shown as if on a bad cable.";
constexpr const char* exampleDevice = "H90 Pedal";

// The agent a registration started, named by the pid in its START line: stopped once it is unregistered,
// as a service manager stops the service it takes away. Only a process that still runs the agent's
// program is signalled, never one that took over its pid.
void stopStartedAgent(const ProcessTable& processes, const std::string& startLine, const std::string& agent) {
    constexpr std::string_view pidPrefix = "pid ";
    const auto cut = LogLine::cut(startLine);
    if (!cut || cut->kind != EventKind::start || !cut->fields) return;
    const std::string_view first = cut->fields->substr(0, cut->fields->find(LogLine::separator));
    if (!first.starts_with(pidPrefix)) return;
    std::int32_t pid = 0;
    const std::string_view digits = first.substr(pidPrefix.size());
    if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc() || pid <= 0)
        return;
    std::error_code ec;
    const std::string program = std::filesystem::weakly_canonical(agent, ec).string();
    const auto runsAgent = [&] { return processes.executablePath(pid) == program; };
    if (!runsAgent() || ::kill(pid, SIGTERM) != 0) return;
    // The agent writes its STOP line and ends within moments.
    for (int wait = 0; wait < 100 && runsAgent(); ++wait) QThread::msleep(50);
}

double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes the image and reports it; a failed write is reported on standard error with status 1.
int finish(const QImage& image, const std::string& png) {
    if (auto written = writePng(image, png); !written) {
        std::cerr << "cannot write " << png << ": " << written.error().message() << std::endl;
        return 1;
    }
    std::cout << "wrote " << png << std::endl;
    return 0;
}

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<QImage> render(QWidget& view, int width) {
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    if (view.layout()) view.layout()->activate();
    int height = view.hasHeightForWidth() ? view.heightForWidth(width) : view.sizeHint().height();
    if (height <= 0) height = view.sizeHint().height();
    view.resize(width, height);
    if (view.layout()) view.layout()->activate();
    QSize size = view.size();
    if (size.isEmpty()) return std::nullopt;
    QImage image(size * 2, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return std::nullopt;
    image.setDevicePixelRatio(2);
    image.fill(Style::windowBackground());
    view.render(&image);
    view.hide();
    return image;
}

Result<void> writePng(const QImage& image, const std::string& path) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return Error(file.errorString().toStdString());
    if (!image.save(&file, "PNG")) return Error("the image could not be encoded");
    file.close();
    if (file.error() != QFileDevice::NoError) return Error(file.errorString().toStdString());
    return {};
}

QIcon appIcon(const AppLayout& layout) {
    QIcon icon(QString::fromStdString(layout.bundle + "/Contents/Resources/AppIcon.png"));
    if (!icon.availableSizes().isEmpty()) return icon;
    // A rounded tile with the all-well mark, for a build without its resources.
    QImage image(256, 256, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(250, 250, 250));
    p.drawRoundedRect(QRectF(16, 16, 224, 224), 48, 48);
    QImage mark(176, 144, QImage::Format_ARGB32_Premultiplied);
    mark.fill(Qt::transparent);
    {
        QPainter m(&mark);
        m.setRenderHint(QPainter::Antialiasing);
        m.scale(8, 8);
        MenuBarMark::draw(m, Card::Level::ok);
    }
    p.drawImage(QPointF(40, 56), mark);
    p.end();
    return QIcon(QPixmap::fromImage(image));
}

int menubarSnapshot(const std::string& png) {
    QImage image(720, 176, QImage::Format_ARGB32);
    if (image.isNull()) {
        std::cerr << renderFailed << std::endl;
        return 1;
    }
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        const Card::Level levels[] = {Card::Level::ok, Card::Level::warn, Card::Level::bad};
        for (int i = 0; i < 3; ++i)
            MenuBarMark::image(levels[i]).paint(&painter, QRect((i * 30 + 4) * 8, 16, 176, 144));
    }
    return finish(image, png);
}

int mapSnapshot(const AppLayout& layout, const PlatformServices& platform, const std::string& png, bool all,
                bool exampleSlow) {
    Model model(Model::Config::standard(layout, platform));
    model.refreshNow(now(), false);
    if (all) model.setUsbMidi(model.usbAll());
    if (exampleSlow) {
        auto rows = model.usbMidi();
        for (auto& row : rows) {
            if (row.title != exampleDevice) continue;
            row.actual = 1;
            row.slowed = true;
            model.setUsbMidi(std::move(rows));
            model.setExampleNote(std::string(exampleNote));
            break;
        }
    }
    USBMapView view(model, true, all);
    auto image = render(view, USBMapView::width);
    if (!image) {
        std::cerr << renderFailed << std::endl;
        return 1;
    }
    return finish(*image, png);
}

int recorderSelftest(const AppLayout& layout, const PlatformServices& platform) {
    auto service = platform.loginItems(layout.agent);
    // Where the agent writes when it runs from the bundle, also in owner mode.
    const std::string& log = layout.agentLog;
    const std::size_t before = readWhole(log).value_or("").size();

    // The agent's start is waited for through the event loop, as the welcome window waits for it.
    std::optional<Result<void>> registered;
    QEventLoop waiting;
    service->registerAgent([&](Result<void> result) {
        registered = std::move(result);
        waiting.quit();
    });
    if (!registered) waiting.exec();
    if (!*registered) {
        std::cout << "REGISTER_FAILED " << registered->error().message() << std::endl;
        return 1;
    }
    std::cout << "STATUS_AFTER_REGISTER " << static_cast<int>(service->status()) << std::endl;

    std::optional<std::string> start;
    for (int attempt = 0; attempt < 40 && !start; ++attempt) {
        auto text = readWhole(log);
        if (text && text->size() > before) {
            std::istringstream lines(text->substr(before));
            for (std::string line; std::getline(lines, line);)
                if (auto cut = LogLine::cut(line); cut && cut->kind == EventKind::start) {
                    start = line;
                    break;
                }
        }
        if (!start) QThread::msleep(500);
    }
    if (start)
        std::cout << "START_LINE " << *start << std::endl;
    else
        std::cout << "NO_START_LINE in " << log << std::endl;

    // A failed unregistration shows in the status printed next.
    static_cast<void>(service->unregisterAgent());
    if (start) stopStartedAgent(*platform.processTable(), *start, layout.agent);
    QThread::msleep(1000);
    std::cout << "STATUS_AFTER_UNREGISTER " << static_cast<int>(service->status()) << " (0 = not registered)"
              << std::endl;
    return 0;
}

int welcomeSnapshot(const AppLayout& layout, const PlatformServices& platform, const std::string& png) {
    QIcon icon = appIcon(layout);
    QApplication::setWindowIcon(icon);
    LoginRegistration registration([&platform, agent = layout.agent] { return platform.loginItems(agent); },
                                   layout.ownerStudio);
    WelcomeView view(registration, true, icon,
                     Updater::updateHost(QSettings().value(Updater::feedKey).toString().toStdString()), {});
    auto image = render(view, WelcomeView::width);
    // The welcome image ends quietly when it cannot be drawn.
    if (!image) return 0;
    return finish(*image, png);
}

int panelSnapshot(const AppLayout& layout, const PlatformServices& platform, const std::string& png,
                  const std::optional<std::string>& at) {
    std::optional<double> time;
    if (at) time = LogTime().parse(*at);
    Model model(Model::Config::standard(layout, platform));
    model.refreshNow(time.value_or(now()), time.has_value());
    PanelView view(model, PanelView::Options{true, true, {}, {}, layout.ownerStudio, layout.statusPage});
    auto image = render(view, PanelView::width);
    if (!image) {
        std::cerr << renderFailed << std::endl;
        return 1;
    }
    return finish(*image, png);
}

}  // namespace roomtrace::Modes
