/*
 * Tests the Linux update feed over real sockets, with small servers on the loopback address
 * playing the web site. Servers and feed run on the same thread's Qt event loop, so nothing moves
 * until a test pumps it, mostly through fetchNow, which turns the callback into a returned result.
 * A test that fetches therefore makes its QCoreApplication first, then the site and the feed.
 * Results are checked in two halves, the items read and the error text, because an empty list
 * alone cannot tell a failure from a feed without items.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/linux/update/LinuxUpdateFeed.hpp"
#include "Support/QtLoop.hpp"
#include "Support/RunProcess.hpp"
#include "Support/TestEnv.hpp"
#include "Support/Wait.hpp"

using namespace roomtrace;
using roomtrace::test::qtLoop;

namespace {

// A one-page web server on 127.0.0.1: every request gets the same status line and body, or whatever the
// test's own responder writes.
class Site {
  public:
    using Responder = std::function<void(QTcpSocket*)>;

    Site() {
        // Port 0 lets the system pick a free port, so runs side by side do not collide; address()
        // reads the chosen one back.
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            // One signal can stand for several waiting connections, so the queue is drained.
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    request_ += socket->readAll();
                    // A request can arrive in pieces; the answer waits for the blank line that
                    // ends the headers. The buffer is shared by all connections, which works as
                    // long as requests come one after another.
                    if (!request_.contains("\r\n\r\n")) return;
                    request_.clear();
                    if (respond_) return respond_(socket);
                    socket->write("HTTP/1.1 " + status_ +
                                  "\r\nContent-Type: application/rss+xml\r\nContent-Length: " +
                                  QByteArray::number(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
                    // Bytes still waiting are sent before the connection closes, so the body is
                    // not cut short.
                    socket->disconnectFromHost();
                });
                // The server would otherwise keep each finished socket as its child until it is
                // destroyed itself.
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    // Drops an earlier responder, which would otherwise take precedence over the fixed answer, and
    // any half-read request left by the case before.
    void serve(const QByteArray& status, const QByteArray& body) {
        status_ = status;
        body_ = body;
        respond_ = nullptr;
        request_.clear();
    }
    void serve(Responder respond) {
        respond_ = std::move(respond);
        request_.clear();
    }
    std::string address(const std::string& path = "/appcast.xml") const {
        return "http://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
    }

  private:
    QTcpServer server_;
    QByteArray status_, body_, request_;
    Responder respond_;
};

// The items read, none after a failure; the failure's text, or none.
std::vector<UpdateItem> itemsOf(const UpdateFeedResult& result) {
    return result ? *result : std::vector<UpdateItem>{};
}
std::optional<std::string> errorOf(const UpdateFeedResult& result) {
    if (result) return std::nullopt;
    return result.error().message();
}

// Runs the event loop until the feed answers and returns that answer. The handler writes to locals
// of this function, so the wait has to end before it returns. Without an answer in 20 seconds the
// caller gets the error "no answer", and the call count of 0 fails the test as well.
UpdateFeedResult fetchNow(UpdateFeed& feed, const std::string& address) {
    std::optional<UpdateFeedResult> result;
    int calls = 0;
    feed.fetch(address, [&](const UpdateFeedResult& r) {
        result = r;
        ++calls;
    });
    test::waitWithEvents([&] { return result.has_value(); }, std::chrono::seconds(20));
    // Anything still queued would be a second call.
    QCoreApplication::processEvents();
    // Exactly one call per fetch is part of the contract: 0 means the feed never answered, 2 that
    // it reported twice.
    EXPECT_EQ(calls, 1) << address;
    return result.value_or(UpdateFeedResult(Error("no answer")));
}

// Three items, of which two are usable. The first gives its version both as an element and on the
// enclosure, the second only on the enclosure and has no link, and the third has no version and is
// expected to be left out.
const char* servedFeed = R"(<?xml version="1.0" encoding="utf-8"?>
<rss version="2.0" xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/sparkle">
  <channel>
    <title>Stagewarden</title>
    <item>
      <title>Version 1.2</title>
      <link>https://fernwick.example/stagewarden/1.2</link>
      <sparkle:version>1.2</sparkle:version>
      <enclosure url="https://fernwick.example/Stagewarden-1.2.tar.xz" sparkle:version="1.2" length="1" type="application/octet-stream"/>
    </item>
    <item>
      <title>Version 1.3 for owners</title>
      <sparkle:channel>owner</sparkle:channel>
      <enclosure url="https://fernwick.example/Stagewarden-1.3.tar.xz" sparkle:version="1.3"/>
    </item>
    <item>
      <title>Notes without a version</title>
      <link>https://fernwick.example/notes</link>
    </item>
  </channel>
</rss>
)";

}  // namespace

TEST(LinuxUpdateFeed, ReadsTheItemsOfAServedAppcast) {
    int argc = 0;
    // Qt keeps a reference to argc, so the variable is declared first and outlives the application
    // object.
    QCoreApplication app(argc, nullptr);
    Site site;
    site.serve("200 OK", servedFeed);
    LinuxUpdateFeed feed(qtLoop);
    auto result = fetchNow(feed, site.address());
    EXPECT_EQ(errorOf(result), std::nullopt);
    // The first item has both a link and an enclosure, and the link wins; the second has no link,
    // so its enclosure address is used instead. The item without a version does not appear.
    EXPECT_EQ(
        itemsOf(result),
        (std::vector<UpdateItem>{
            {"1.2", std::nullopt, "https://fernwick.example/stagewarden/1.2", "Version 1.2"},
            {"1.3", "owner", "https://fernwick.example/Stagewarden-1.3.tar.xz", "Version 1.3 for owners"},
        }));
}

TEST(LinuxUpdateFeed, UnreachableRefusedOrMalformedFeedsGiveAnError) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    Site site;
    LinuxUpdateFeed feed(qtLoop);
    std::string closedPort;
    {
        // Listening and then closing yields a port that was free a moment ago, so a connection to
        // it is refused at once instead of timing out.
        QTcpServer gone;
        gone.listen(QHostAddress::LocalHost, 0);
        closedPort = "http://127.0.0.1:" + std::to_string(gone.serverPort()) + "/appcast.xml";
    }
    // The error is only a fragment to be found in the message. Broken XML, including a second root
    // element after a complete feed, counts as malformed, while well-formed XML with another root
    // is "not an RSS feed". The file address is paired with a good feed on the site, so the
    // address alone must cause the refusal.
    struct Case {
        QByteArray status, body;
        std::string address, error;
    } cases[] = {
        {"200 OK", "", closedPort, "could not be read"},
        {"404 Not Found", "nothing here", site.address(), "could not be read"},
        {"200 OK", "<rss><channel><item><title>1.2</item></channel></rss>", site.address(), "malformed"},
        {"200 OK", "<rss version=\"2.0\"><channel></channel></rss><extra/>", site.address(), "malformed"},
        {"200 OK", "<html><body>Moved</body></html>", site.address(), "not an RSS feed"},
        {"200 OK", "", site.address(), "malformed"},
        {"200 OK", servedFeed, "file:///etc/passwd", "not a web address"},
        {"200 OK", servedFeed, "", "not a web address"},
    };
    for (auto& c : cases) {
        site.serve(c.status, c.body);
        auto result = fetchNow(feed, c.address);
        EXPECT_TRUE(itemsOf(result).empty()) << c.body.constData();
        // A fetch that wrongly succeeds has no error text; the fallback then holds no fragment,
        // the search finds nothing and the check fails.
        EXPECT_NE(errorOf(result).value_or("").find(c.error), std::string::npos)
            << c.body.constData() << " -> " << errorOf(result).value_or("no error");
    }
}

TEST(LinuxUpdateFeed, AFeedWithoutItemsIsNoError) {
    // The parser is called directly, so no application, server or event loop is needed. The
    // comparison is with a successful result holding an empty list, which an error would not
    // equal.
    auto result = appcast::parse("<rss version=\"2.0\"><channel><title>t</title></channel></rss>");
    EXPECT_EQ(result, UpdateFeedResult(std::vector<UpdateItem>{}));
}

// Destroys the feed from inside its own callback, the moment at which the feed's code is still on
// the call stack.
TEST(LinuxUpdateFeed, HandlerMayLetGoOfTheFeed) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    Site site;
    site.serve("200 OK", servedFeed);
    auto feed = std::make_unique<LinuxUpdateFeed>(qtLoop);
    std::size_t items = 0;
    feed->fetch(site.address(), [&](const UpdateFeedResult& result) {
        // The items are counted before the reset, so nothing here relies on the result outliving
        // the feed.
        items = itemsOf(result).size();
        feed.reset();
    });
    test::waitWithEvents([&] { return !feed; }, std::chrono::seconds(20));
    // Runs what the feed may have left queued, so that late work touching the destroyed object
    // gets the chance to show itself.
    QCoreApplication::processEvents();
    EXPECT_FALSE(feed);
    EXPECT_EQ(items, 2u);
}

TEST(LinuxUpdateFeed, RedirectsAreFollowedOnlyToWebAddresses) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    Site site;
    LinuxUpdateFeed feed(qtLoop);
    const QByteArray feedPath = "/feed.xml";
    auto redirectTo = [&](const QByteArray& location) {
        // The location is copied into the responder, which runs only once a request arrives, after
        // redirectTo has returned.
        site.serve([&, location](QTcpSocket* socket) {
            socket->write("HTTP/1.1 302 Found\r\nLocation: " + location +
                          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            // The next request, if any, gets the feed.
            site.serve("200 OK", servedFeed);
        });
    };
    // Cases with an error text must be refused with that text in the message; the one without must
    // be followed to the feed.
    struct Case {
        QByteArray location;
        std::string error;
    } cases[] = {
        {"file:///etc/passwd",
         "The update feed redirects to an address that is not a web address: file:///etc/passwd"},
        {"ftp://127.0.0.1/feed.xml", "redirects to an address that is not a web address"},
        {QByteArray::fromStdString(site.address("/feed.xml")), ""},
    };
    for (auto& c : cases) {
        // Set up anew for each case, because the responder replaces itself with the plain feed
        // after its first answer.
        redirectTo(c.location);
        auto result = fetchNow(feed, site.address());
        if (c.error.empty()) {
            EXPECT_EQ(errorOf(result), std::nullopt) << c.location.constData();
            // The redirect answer has no body, so two items can only come from a second request to
            // the new address.
            EXPECT_EQ(itemsOf(result).size(), 2u);
        } else {
            EXPECT_TRUE(itemsOf(result).empty());
            EXPECT_NE(errorOf(result).value_or("").find(c.error), std::string::npos)
                << errorOf(result).value_or("no error");
        }
    }
}

// An https site on 127.0.0.1 with a certificate of its own, made for the test; the fetches trust it for as
// long as the object lives. Every request is redirected to the address that `to` gives for its path.
class SecureSite {
  public:
    // Makes a key and a self-signed certificate in the folder, adds the certificate to the
    // process-wide TLS defaults and starts listening. When openssl is missing or fails, it stops
    // before touching the defaults and ready() stays false.
    SecureSite(const std::filesystem::path& folder, std::function<QByteArray(const QByteArray&)> to)
        : to_(std::move(to)) {
        const auto key = folder / "key.pem", cert = folder / "cert.pem";
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        // The address is put in subjectAltName because the client checks the certificate against
        // the IP address it connects to, and -nodes leaves the key unencrypted so it loads without
        // a passphrase.
        made_ = !openssl.isEmpty() &&
                test::runProcess(openssl.toStdString(),
                                 {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                                  "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                  key.string(), "-out", cert.string()})
                        .status == 0;
        if (!made_) return;
        QSslConfiguration server = QSslConfiguration::defaultConfiguration();
        server.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(test::readFile(cert))));
        server.setPrivateKey(QSslKey(QByteArray::fromStdString(test::readFile(key)), QSsl::Rsa));
        server_.setSslConfiguration(server);
        // Saved before the change below, so that the destructor can put the earlier defaults back.
        trusted_ = QSslConfiguration::defaultConfiguration();
        QSslConfiguration client = trusted_;
        client.addCaCertificate(server.localCertificate());
        // Requests take their TLS settings from these defaults unless given their own, so the feed
        // accepts the certificate without any test hook in it.
        QSslConfiguration::setDefaultConfiguration(client);
        server_.listen(QHostAddress::LocalHost, 0);
        // This signal comes once a connection is in the pending queue, which for a TLS server is
        // after the handshake; newConnection does not promise that nextPendingConnection has
        // anything to return.
        QObject::connect(&server_, &QTcpServer::pendingConnectionAvailable, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    request_ += socket->readAll();
                    if (!request_.contains("\r\n\r\n")) return;
                    // The path is the second word of the request line: "GET /down HTTP/1.1" gives
                    // "/down".
                    const QByteArray path = request_.split(' ').value(1);
                    request_.clear();
                    socket->write("HTTP/1.1 302 Found\r\nLocation: " + to_(path) +
                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    ~SecureSite() {
        // With made_ false the saved configuration was never filled in, and restoring it would
        // overwrite the real defaults.
        if (made_) QSslConfiguration::setDefaultConfiguration(trusted_);
    }
    // Whether the certificate could be made (openssl is installed).
    bool ready() const { return made_ && server_.isListening(); }
    std::string address(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(server_.serverPort()) + path;
    }

  private:
    std::function<QByteArray(const QByteArray&)> to_;
    QSslServer server_;
    // The defaults as they were before the test certificate was added.
    QSslConfiguration trusted_;
    QByteArray request_;
    bool made_ = false;
};

TEST(LinuxUpdateFeed, AnHttpsFeedIsNeverFollowedDownToPlainHttp) {
    if (!QSslSocket::supportsSsl()) GTEST_SKIP() << "Qt has no TLS backend here";
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    TempDir dir;
    Site plain;
    plain.serve("200 OK", servedFeed);
    // "/down" goes to the same feed over plain http, anything else to "/down" on this https site.
    std::optional<SecureSite> secure;
    // The redirect rule needs the site's own address, whose port is known only after construction.
    // The optional gives the lambda something to refer to, and it is read only when a request
    // arrives.
    secure.emplace(dir.path(), [&](const QByteArray& path) {
        return QByteArray::fromStdString(path == "/down" ? plain.address() : secure->address("/down"));
    });
    if (!secure->ready()) GTEST_SKIP() << "openssl could not make a certificate";
    LinuxUpdateFeed feed(qtLoop);
    const std::string refused =
        "The update feed redirects from https to an address without it: " + plain.address();
    // Straight down, and down after a redirect that stays on https.
    for (const std::string path : {"/down", "/appcast.xml"}) {
        auto result = fetchNow(feed, secure->address(path));
        EXPECT_TRUE(itemsOf(result).empty()) << path;
        EXPECT_EQ(errorOf(result), refused) << path;
    }
    // The same plain feed read directly is fine: the refusal is for the way down only.
    EXPECT_EQ(itemsOf(fetchNow(feed, plain.address())).size(), 2u);
}

TEST(LinuxUpdateFeed, AHugeFeedIsCutOffAtItsCap) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    Site site;
    LinuxUpdateFeed feed(qtLoop);
    // One byte over the cap even without the opening tags sent before it.
    const QByteArray huge(LinuxUpdateFeed::defaultMaxBytes + 1, ' ');
    // Announced by its length, and sent without one until the server closes.
    for (bool announced : {true, false}) {
        // The announced answer claims 1,500,000,000 bytes, sends just over the cap and keeps the
        // connection open, so the feed must give up without waiting for the rest. The other gives
        // no length, leaving only the count of received bytes to go by.
        site.serve([&, announced](QTcpSocket* socket) {
            socket->write(QByteArray("HTTP/1.1 200 OK\r\nContent-Type: application/rss+xml\r\n") +
                          (announced ? "Content-Length: 1500000000\r\n" : "") + "Connection: close\r\n\r\n" +
                          "<rss version=\"2.0\"><channel>" + huge);
            if (!announced) socket->disconnectFromHost();
        });
        auto result = fetchNow(feed, site.address());
        EXPECT_EQ(errorOf(result), "The update feed is larger than 4 MB.") << announced;
        EXPECT_TRUE(itemsOf(result).empty());
    }
}

TEST(LinuxUpdateFeed, OneDeadlineBoundsAFeedThatTricklesOrNeverAnswers) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    Site site;
    // A short deadline stands in for the 30 s one.
    LinuxUpdateFeed feed(qtLoop, std::chrono::milliseconds(800));
    QTimer drip;
    // Becomes null when the socket is deleted after its disconnect, so the timer, which runs on
    // through both cases, does not write to a dead socket.
    QPointer<QTcpSocket> slow;
    QObject::connect(&drip, &QTimer::timeout, [&] {
        if (slow) slow->write(" ");
    });
    // A byte every 50 ms makes about 16 within the 800 ms deadline. A timeout that started over
    // with each byte would not fire, and the 100000 announced bytes are never reached, so only a
    // limit on the whole fetch ends it.
    drip.start(50);
    for (bool trickles : {true, false}) {
        site.serve([&, trickles](QTcpSocket* socket) {
            // Returning without writing leaves the connection open and the request unanswered.
            if (!trickles) return;
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n<rss>");
            slow = socket;
        });
        auto result = fetchNow(feed, site.address());
        EXPECT_EQ(errorOf(result), "The update feed did not arrive within 0.8 s.") << trickles;
    }
}

// What the server did is told in words: an informational answer with nothing after it, a status that is
// not success, a compressed body that does not unpack.
TEST(LinuxUpdateFeed, AnswersThatAreNoFeedAreToldInWords) {
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    Site site;
    LinuxUpdateFeed feed(qtLoop);
    // Answers are sent byte for byte, status line included, and the whole message is compared. The
    // gzip case announces exactly the 12 bytes of "not gzipped!", so the download is complete and
    // only the unpacking can fail.
    struct Case {
        QByteArray answer;
        std::string error;
    } cases[] = {
        // Qt itself passes over a "100 Continue"; every other informational status reaches the feed.
        {"HTTP/1.1 100 Continue\r\n\r\n",
         "The update feed could not be read: the server closed the connection without a final answer."},
        {"HTTP/1.1 103 Early Hints\r\nContent-Length: 0\r\n\r\n",
         "The update feed could not be read: the server answered 103 Early Hints and nothing more."},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope",
         "The update feed could not be read: the server answered 404 Not Found."},
        {"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
         "not gzipped!",
         "The update feed could not be read: the download could not be unpacked: its gzip data is damaged."},
    };
    for (const auto& c : cases) {
        // The case is captured by reference, which holds because the responder runs inside the
        // fetchNow call of the same round.
        site.serve([&](QTcpSocket* socket) {
            socket->write(c.answer);
            // After an informational status the client goes on waiting for a final one; closing
            // the connection is what ends that wait.
            socket->disconnectFromHost();
        });
        auto result = fetchNow(feed, site.address());
        EXPECT_TRUE(itemsOf(result).empty());
        EXPECT_EQ(errorOf(result), c.error);
    }
}
