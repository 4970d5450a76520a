// The update check against a feed served on 127.0.0.1 by the test: no address, nothing newer, a newer
// release on the default channel, one on the "owner" channel in and out of owner mode, and feeds that
// cannot be reached or read.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMessageBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <optional>

#include "LoginRegistration.hpp"
#include "Platform/ManualEventLoop.hpp"
#include "Platform/Platform.hpp"
#include "Platform/linux/update/LinuxUpdateFeedService.hpp"
#include "Platform/qt/QtEventLoop.hpp"
#include "Support/TestEnv.hpp"
#include "Updater.hpp"
#include "Views/UpdateBox.hpp"
#include "Views/WelcomeView.hpp"
#include "Support/QtLoop.hpp"

using roomtrace::test::qtLoop;

namespace roomtrace::test {
namespace {

// Answers every request with one fixed body.
class FeedServer {
  public:
    // Port 0 lets the system pick a free port, so tests running side by side do not fight over a
    // fixed one. The handlers capture `this`, so the object must stay in place while a connection
    // is open.
    explicit FeedServer(std::string body) : body_(std::move(body)) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    if (!socket->readAll().contains("\r\n\r\n")) return;
                    // The length is counted from the body in bytes, so the client can tell a
                    // complete answer from one cut short.
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\nContent-Length: " +
                                  QByteArray::number(qsizetype(body_.size())) +
                                  "\r\nConnection: close\r\n\r\n" + QByteArray::fromStdString(body_));
                    // The socket closes after the bytes still waiting have been written, so the
                    // body is not lost.
                    socket->disconnectFromHost();
                });
                // Deletion waits for the event loop, because the socket may still be in the middle
                // of its own signal here.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // The port is known once the constructor has started listening. The path is there for looks:
    // the server gives the same answer whatever is asked for.
    std::string address() const {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + "/appcast.xml";
    }

  private:
    std::string body_;
    QTcpServer server_;
};

// The `sparkle` prefix has to be declared on the root, or the version and channel elements of the
// items would not be well-formed namespaced XML.
std::string feed(const std::string& items) {
    return R"(<?xml version="1.0"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle"><channel><title>Stagewarden</title>)" +
           items + "</channel></rss>";
}

// An empty channel leaves the element out altogether, which puts the release on the default
// channel. The version goes in unescaped, also into the link, so the link expected for "1.3" ends
// in "/1.3".
std::string item(const std::string& version, const std::string& channel = "") {
    return "<item><title>Stagewarden " + version + "</title><link>https://stagewarden.fernwick.example/" +
           version + "</link><sparkle:version>" + version + "</sparkle:version>" +
           (channel.empty() ? "" : "<sparkle:channel>" + channel + "</sparkle:channel>") + "</item>";
}

// Runs one check as if the user had asked for it, against a running version of 1.2.0, and waits
// for its result. The local server lives on this same thread, so it can answer only while the wait
// below processes events.
UpdateCheck check(const std::string& address, bool owner) {
    LiveServices live;
    live.updateFeed = linuxUpdateFeedMaker(qtLoop);
    Updater updater(qtLoop, PlatformServices::fromEnvironment(&qtLoop, live).updateFeed(), address, "1.2.0",
                    owner);
    std::optional<UpdateCheck> got;
    // Connected before the check starts, so a result that is reported at once, within `checkNow`,
    // is caught too.
    QObject::connect(&updater, &Updater::checked, [&](const UpdateCheck& result, bool) { got = result; });
    updater.checkNow(true);
    // Gives up after ten seconds, so a check that never reports fails the test instead of hanging
    // it.
    QElapsedTimer timer;
    timer.start();
    while (!got && timer.elapsed() < 10'000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_TRUE(got.has_value()) << address;
    // After a timeout the caller gets a default result to compare, rather than a read of an empty
    // optional.
    return got.value_or(UpdateCheck{});
}

TEST(UpdateCheck, AgainstALocalFeed) {
    TempDir dir;
    ScopedEnv real(simStudioVariable, "");
    struct Case {
        const char* name;
        std::string body;
        bool owner;
        UpdateCheck::Kind kind;
        std::string version;
    };
    // With 1.2.0 running, 1.10 counts as newer because 10 is more than 2 as a number, though as
    // text it would sort lower. In owner mode 1.2.1 and 1.3 are both newer, and the higher one
    // must win. The "beta" release shows that owner mode opens one further channel, not all of
    // them.
    const Case cases[] = {
        {"nothing newer", feed(item("1.1") + item("1.2.0")), false, UpdateCheck::Kind::upToDate, ""},
        {"newer on the default channel", feed(item("1.1") + item("1.10")), false, UpdateCheck::Kind::newer,
         "1.10"},
        {"owner channel outside owner mode", feed(item("1.2.0") + item("1.3", "owner")), false,
         UpdateCheck::Kind::upToDate, ""},
        {"owner channel in owner mode", feed(item("1.2.1") + item("1.3", "owner")), true,
         UpdateCheck::Kind::newer, "1.3"},
        {"other channel even in owner mode", feed(item("2.0", "beta")), true, UpdateCheck::Kind::upToDate,
         ""},
        {"malformed feed", "<rss><channel><item>", false, UpdateCheck::Kind::failed, ""},
        {"not a feed", "hello", false, UpdateCheck::Kind::failed, ""},
    };
    for (const auto& c : cases) {
        FeedServer server(c.body);
        auto result = check(server.address(), c.owner);
        EXPECT_EQ(result.kind, c.kind) << c.name << ": " << result.text("1.2.0");
        if (c.kind == UpdateCheck::Kind::newer) {
            // Stops here when there is no item, since the lines below read through it.
            ASSERT_TRUE(result.item) << c.name;
            EXPECT_EQ(result.item->version, c.version) << c.name;
            EXPECT_EQ(result.item->link, "https://stagewarden.fernwick.example/" + c.version);
        }
        if (c.kind == UpdateCheck::Kind::failed) {
            EXPECT_FALSE(result.error.empty()) << c.name;
        }
    }
}

TEST(UpdateCheck, NoAddressAndUnreachableFeed) {
    TempDir dir;
    ScopedEnv real(simStudioVariable, "");
    auto none = check("", false);
    EXPECT_EQ(none.kind, UpdateCheck::Kind::noFeed);
    EXPECT_EQ(none.text("1.2.0"), "No update feed is set, so Stagewarden cannot check for updates.");

    // The system hands out a free port, and the number is kept after the listener is gone at the
    // end of the block. A connection to it is then refused quickly, with no wait for a timeout.
    quint16 port;
    {
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        port = closed.serverPort();
    }
    auto gone = check("http://127.0.0.1:" + std::to_string(port) + "/appcast.xml", false);
    EXPECT_EQ(gone.kind, UpdateCheck::Kind::failed);
    // Only the start of the text is compared, because the reason after it comes from the network
    // layer.
    EXPECT_TRUE(gone.text("1.2.0").starts_with("The update check failed: ")) << gone.text("1.2.0");
}

// The automatic checks: none before one interval has passed, then one each interval, a day apart (an hour
// in owner mode); none at all without a feed.
TEST(UpdateCheck, AutomaticChecksComeEachInterval) {
    // Answers with an empty list before `fetch` returns, so a check is finished by the time
    // `advance` comes back and the counts can be read without waiting.
    struct CountingFeed : UpdateFeed {
        int fetches = 0;
        void fetch(const std::string&, Handler handler) override {
            ++fetches;
            handler(std::vector<UpdateItem>{});
        }
    };
    struct Case {
        std::string address;
        bool owner;
        double interval;
    } cases[] = {{"https://updates.example.org/appcast.xml", false, 86'400},
                 {"https://updates.example.org/appcast.xml", true, 3'600},
                 {"", false, 3'600}};
    for (const auto& c : cases) {
        ManualEventLoop loop;
        // The test keeps its own share of the feed, to read the count after the updater has been
        // given it.
        auto feed = std::make_shared<CountingFeed>();
        Updater updater(loop, feed, c.address, "1.2.0", c.owner);
        int automatic = 0;
        // Counts the results not marked as asked for by the user. Comparing it with the fetches
        // shows that every fetch led to one result, reported as automatic.
        QObject::connect(&updater, &Updater::checked,
                         [&](const UpdateCheck&, bool user) { automatic += !user; });
        updater.start();
        // Stops a millisecond short of the interval. For a day that is 86,399.999 seconds with no
        // fetch; the next step reaches 86,400 for the first, and a whole interval more reaches
        // 172,800 for the second.
        loop.advance(c.interval - 0.001);
        EXPECT_EQ(feed->fetches, 0) << c.owner;
        loop.advance(0.001);
        loop.advance(c.interval);
        const int expected = c.address.empty() ? 0 : 2;
        EXPECT_EQ(feed->fetches, expected) << c.owner << c.address;
        EXPECT_EQ(automatic, expected) << c.owner << c.address;
    }
}

TEST(UpdateCheck, ChannelsAndVersions) {
    // The set names the channels allowed besides the default one, so it is empty outside owner
    // mode although default releases are still offered there.
    EXPECT_EQ(UpdateChannels::allowedChannels(true), std::set<std::string>{"owner"});
    EXPECT_TRUE(UpdateChannels::allowedChannels(false).empty());
    EXPECT_GT(Updater::compareVersions("1.10", "1.9"), 0);
    // A part that is missing counts as zero, so a release named 1.2 is not offered to someone
    // running 1.2.0.
    EXPECT_EQ(Updater::compareVersions("1.2", "1.2.0"), 0);
    EXPECT_LT(Updater::compareVersions("0.9.9", "1"), 0);
    // The port and path are dropped, and an address that is empty has no host at all.
    EXPECT_EQ(Updater::updateHost("http://127.0.0.1:8080/appcast.xml"), "127.0.0.1");
    EXPECT_EQ(Updater::updateHost(""), std::nullopt);
}

// The text a box or window shows in its labels.
std::vector<QLabel*> labelsWith(const QWidget& widget, const QString& text) {
    std::vector<QLabel*> out;
    // The search goes down through nested children, so it also finds the labels a message box
    // makes for itself.
    for (auto* label : widget.findChildren<QLabel*>())
        if (label->text().contains(text)) out.push_back(label);
    return out;
}

TEST(UpdateBox, FeedTextsAreShownAsPlainTextAndOnlyWebLinksOpen) {
    TempDir dir;
    ScopedEnv real(simStudioVariable, "");
    // A version that carries a link to a local file, and a release whose page is a local file.
    const std::string markup = "1.3&lt;a href=\"file:///etc/passwd\"&gt;notes&lt;/a&gt;";
    // The escapes in the version are undone when the XML is read, so the box is handed a real `<a
    // href=...>` tag. The version still begins with 1.3 and so still counts as newer than 1.2.0.
    FeedServer server(
        feed("<item><title>t</title><link>https://stagewarden.fernwick.example/1.3</link>"
             "<sparkle:version>" +
             markup + "</sparkle:version></item>"));
    auto result = check(server.address(), false);
    ASSERT_EQ(result.kind, UpdateCheck::Kind::newer) << result.text("1.2.0");
    std::vector<std::string> opened;
    // The callback records the link in place of opening it, so the test starts no browser.
    std::unique_ptr<QMessageBox> box(
        UpdateBox::make(result, "1.2.0", [&](const std::string& link) { opened.push_back(link); }));
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    auto shown = labelsWith(*box, QStringLiteral("<a href=\"file:///etc/passwd\">notes</a>"));
    ASSERT_EQ(shown.size(), 1u) << box->text().toStdString();
    EXPECT_EQ(shown[0]->textFormat(), Qt::PlainText);
    EXPECT_FALSE(shown[0]->openExternalLinks());
    // "Download Page" opens the release's web page, and nothing else.
    auto* page = box->button(QMessageBox::Close) ? box->buttons().front() : nullptr;
    ASSERT_TRUE(page && page->text() == "Download Page");
    page->click();
    EXPECT_EQ(opened, std::vector<std::string>{"https://stagewarden.fernwick.example/1.3"});
    // The notification leaves a version with markup out.
    EXPECT_EQ(UpdateBox::notice(result, "1.2.0"), "A newer Stagewarden is out (you have 1.2.0).");

    // A release whose page is no web address gets no button and no link in its text.
    UpdateCheck local{UpdateCheck::Kind::newer, UpdateItem{"1.4", std::nullopt, "file:///etc/passwd", ""},
                      ""};
    std::unique_ptr<QMessageBox> plain(UpdateBox::make(local, "1.2.0"));
    EXPECT_EQ(plain->text().toStdString(), "Stagewarden 1.4 is out (you have 1.2.0).");
    // The one button left is the one that closes the box.
    EXPECT_EQ(plain->buttons().size(), 1);
    EXPECT_EQ(UpdateBox::notice(local, "1.2.0"), "Stagewarden 1.4 is out (you have 1.2.0).");
    EXPECT_FALSE(UpdateBox::openWebLink("file:///etc/passwd"));
}

TEST(WelcomeWindow, NamesTheFeedThatIsSetOrSaysChecksAreOff) {
    TempDir dir;
    ScopedEnv real(simStudioVariable, "");
    // The factory gives no login items, so the window is built without touching the login setup of
    // the machine running the test.
    roomtrace::LoginRegistration setup([]() -> std::shared_ptr<LoginItems> { return nullptr; }, false);
    WelcomeView off(setup, true, QIcon(), Updater::updateHost(""), {});
    EXPECT_EQ(labelsWith(off, "Update checks are off").size(), 1u);
    EXPECT_TRUE(labelsWith(off, "fernwick.example").empty());
    WelcomeView on(setup, true, QIcon(), Updater::updateHost("https://updates.example.org/appcast.xml"), {});
    // The sentence names the host alone, without the scheme or path of the address.
    EXPECT_EQ(labelsWith(on, "Once a day it asks updates.example.org whether").size(), 1u);
}

}  // namespace
}  // namespace roomtrace::test
