#include "Modes.hpp"

#include <QApplication>
#include <QFile>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QSettings>
#include <charconv>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "Event.hpp"
#include "EventKinds.hpp"
#include "LogLine.hpp"
#include "LoginRegistration.hpp"
#include "Model.hpp"
#include "Platform/Platform.hpp"
#include "Platform/ProcessTable.hpp"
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

std::optional<std::string> readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The agent's pid as its START line names it; absent when the line names none.
std::optional<std::int32_t> startedPid(const std::string& startLine) {
    constexpr std::string_view pidPrefix = "pid ";
    const auto cut = LogLine::cut(startLine);
    if (!cut || cut->kind != EventKind::start || !cut->fields) return std::nullopt;
    const std::string_view first = cut->fields->substr(0, cut->fields->find(LogLine::separator));
    if (!first.starts_with(pidPrefix)) return std::nullopt;
    std::int32_t pid = 0;
    const std::string_view digits = first.substr(pidPrefix.size());
    if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc() || pid <= 0)
        return std::nullopt;
    return pid;
}

// The registration self-test, as steps on the application's one event loop: register the agent, look
// for its START line now and every half second up to 40 times, unregister it and stop the agent that
// registration started, and say the status a second later. A registration found before is someone
// else's (the welcome window's, the user's own): it is left exactly as it is, neither written again nor
// taken away, and its agent neither started nor stopped.
class RecorderSelftest {
  public:
    RecorderSelftest(const AppLayout& layout, const PlatformServices& platform)
        : layout_(layout),
          platform_(platform),
          loop_(*platform.eventLoop()),
          service_(platform.loginItems(layout.agent)) {}

    // The mode's exit status.
    int run() {
        before_ = readWhole(layout_.agentLog).value_or("").size();
        if (service_->agentRegistrationFound()) {
            kept_ = true;
            std::cerr << "Stagewarden: the recorder was registered already; the self-test leaves its "
                         "registration as it is"
                      << std::endl;
            registered();
        } else {
            // The agent's start is waited for through the event loop, as the welcome window waits for it.
            service_->registerAgent([this](Result<void> result) {
                if (result) return registered();
                std::cout << "REGISTER_FAILED " << result.error().message() << std::endl;
                finish(1);
            });
        }
        if (!status_) QCoreApplication::exec();
        return status_.value_or(1);
    }

  private:
    static constexpr int startLooks = 40;
    static constexpr double startLookInterval = 0.5;
    // The agent writes its STOP line and ends within moments.
    static constexpr double agentStopInterval = 0.05;
    static constexpr double agentStopLimit = 5.0;
    static constexpr double settleSeconds = 1.0;

    enum class Step { registering, looking, stopping, settling, done };

    void registered() {
        step_ = Step::looking;
        std::cout << "STATUS_AFTER_REGISTER " << static_cast<int>(service_->status()) << std::endl;
        if (lookForStart()) return;
        // Timers are never destroyed from their own call: a step only moves on, and a later tick of a
        // step left behind does nothing.
        looking_ = loop_.every(startLookInterval, [this] {
            if (step_ == Step::looking) lookForStart();
        });
    }

    // One look; true once looking is over, with the line found or the looks used up.
    bool lookForStart() {
        ++looks_;
        auto text = readWhole(layout_.agentLog);
        if (text && text->size() > before_) {
            std::istringstream lines(text->substr(before_));
            for (std::string line; std::getline(lines, line);)
                if (auto cut = LogLine::cut(line); cut && cut->kind == EventKind::start) {
                    start_ = line;
                    break;
                }
        }
        if (!start_ && looks_ < startLooks) return false;
        step_ = Step::stopping;
        loop_.post([this] { unregister(); });
        return true;
    }

    void unregister() {
        if (start_)
            std::cout << "START_LINE " << *start_ << std::endl;
        else
            std::cout << "NO_START_LINE in " << layout_.agentLog << std::endl;
        if (kept_) return settle();
        // A failed unregistration shows in the status printed next.
        static_cast<void>(service_->unregisterAgent());
        // As a service manager stops the service it takes away. Only a process that still runs the
        // agent's program is signalled, never one that took over its pid.
        agent_ = start_ ? startedPid(*start_) : std::nullopt;
        if (!agent_ || !runsAgent() || ::kill(*agent_, SIGTERM) != 0) return settle();
        stopLimit_ = loop_.steadyNow() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                             std::chrono::duration<double>(agentStopLimit));
        stopping_ = loop_.every(agentStopInterval, [this] {
            if (step_ == Step::stopping && (!runsAgent() || loop_.steadyNow() >= stopLimit_)) settle();
        });
    }

    bool runsAgent() const {
        std::error_code ec;
        const std::string program = std::filesystem::weakly_canonical(layout_.agent, ec).string();
        return platform_.processTable()->executablePath(*agent_) == program;
    }

    void settle() {
        step_ = Step::settling;
        settling_ = loop_.later(settleSeconds, [this] {
            std::cout << "STATUS_AFTER_UNREGISTER " << static_cast<int>(service_->status())
                      << " (0 = not registered)" << std::endl;
            finish(0);
        });
    }

    void finish(int status) {
        step_ = Step::done;
        status_ = status;
        QCoreApplication::exit(status);
    }

    const AppLayout& layout_;
    const PlatformServices& platform_;
    EventLoop& loop_;
    std::shared_ptr<LoginItems> service_;
    std::size_t before_ = 0;
    bool kept_ = false;
    Step step_ = Step::registering;
    int looks_ = 0;
    std::optional<std::string> start_;
    std::optional<std::int32_t> agent_;
    std::chrono::steady_clock::time_point stopLimit_;
    std::unique_ptr<Scheduler::Timer> looking_, stopping_, settling_;
    std::optional<int> status_;
};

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
    return RecorderSelftest(layout, platform).run();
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
