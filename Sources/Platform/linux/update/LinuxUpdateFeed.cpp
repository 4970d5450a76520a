#include "Platform/linux/update/LinuxUpdateFeed.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QUrl>
#include <QXmlStreamReader>
#include <utility>

namespace roomtrace {

namespace {

constexpr const char* sparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";
constexpr int maxRedirects = 5;

// What one fetch has read so far, and why it was stopped.
struct Reading {
    QByteArray body;
    std::optional<std::string> failed;
    // The fetch's one deadline; it goes with the reading, when the reply is done.
    std::unique_ptr<Scheduler::Timer> deadline;
};

bool isWebAddress(const QUrl& url) {
    return url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http");
}

UpdateFeedResult failure(std::string why) { return Error(std::move(why)); }

// "30 s", "0.5 s".
std::string seconds(std::chrono::milliseconds time) {
    return QString::number(static_cast<double>(time.count()) / 1000.0, 'g', 6).toStdString() + " s";
}

std::string notWebRedirect(const QUrl& to) {
    return "The update feed redirects to an address that is not a web address: " +
           to.toDisplayString().toStdString();
}

std::string cannotRead(const std::string& why) { return "The update feed could not be read: " + why; }

// A text the server sent, as far as it is plain printable ASCII and short.
std::string serverWords(const QByteArray& text) {
    std::string out;
    for (char c : text.trimmed().left(80))
        if (c >= 0x20 && c < 0x7f) out += c;
    return out;
}

// The status the server answered with, in words: "404 Not Found". An informational answer (1xx) that is
// all the server sent leaves the request without any answer.
std::string answered(const QNetworkReply& reply, int status) {
    std::string words = "the server answered " + std::to_string(status);
    const std::string reason =
        serverWords(reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
    if (!reason.empty()) words += " " + reason;
    if (status >= 100 && status < 200) words += " and nothing more";
    return words + ".";
}

// A body the server compressed that does not unpack. Qt's own words may say nothing beyond the fact.
std::string notUnpacked(const QNetworkReply& reply) {
    const QString qt = reply.errorString();
    QString detail = qt.section(':', 1).trimmed();
    std::string why = detail.isEmpty()
                          ? "its " + serverWords(reply.rawHeader("Content-Encoding")) + " data is damaged"
                          : detail.toStdString();
    return "the download could not be unpacked: " + why + ".";
}

std::string tooLarge(qint64 cap) {
    constexpr qint64 mb = 1024 * 1024;
    return "The update feed is larger than " +
           (cap % mb == 0 ? std::to_string(cap / mb) + " MB" : std::to_string(cap) + " bytes") + ".";
}

bool isSparkle(const QXmlStreamReader& reader, const char* name) {
    return reader.namespaceUri() == QLatin1String(sparkleNamespace) && reader.name() == QLatin1String(name);
}

bool isPlain(const QXmlStreamReader& reader, const char* name) {
    return reader.namespaceUri().isEmpty() && reader.name() == QLatin1String(name);
}

std::string text(QXmlStreamReader& reader) {
    return reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed().toStdString();
}

std::optional<UpdateItem> readItem(QXmlStreamReader& reader) {
    UpdateItem item;
    std::string version, shortVersion, enclosureVersion, enclosureShort, enclosureUrl;
    while (reader.readNextStartElement()) {
        if (isPlain(reader, "title")) {
            item.title = text(reader);
        } else if (isPlain(reader, "link")) {
            item.link = text(reader);
        } else if (isSparkle(reader, "version")) {
            version = text(reader);
        } else if (isSparkle(reader, "shortVersionString")) {
            shortVersion = text(reader);
        } else if (isSparkle(reader, "channel")) {
            if (auto channel = text(reader); !channel.empty()) item.channel = channel;
        } else if (isPlain(reader, "enclosure")) {
            auto attributes = reader.attributes();
            enclosureUrl = attributes.value("url").trimmed().toString().toStdString();
            enclosureVersion =
                attributes.value(sparkleNamespace, "version").trimmed().toString().toStdString();
            enclosureShort =
                attributes.value(sparkleNamespace, "shortVersionString").trimmed().toString().toStdString();
            reader.skipCurrentElement();
        } else {
            reader.skipCurrentElement();
        }
    }
    for (auto* candidate : {&version, &enclosureVersion, &shortVersion, &enclosureShort})
        if (item.version.empty()) item.version = *candidate;
    if (item.link.empty()) item.link = enclosureUrl;
    if (item.version.empty()) return std::nullopt;
    return item;
}

// What a finished reply gave: why it was stopped or failed, or the feed it carried.
UpdateFeedResult outcome(QNetworkReply& reply, Reading& read, qint64 cap) {
    if (read.failed) return failure(*read.failed);
    // Qt refuses a redirect to a scheme it cannot fetch before asking; it is told as any other.
    const QUrl target = reply.url().resolved(QUrl::fromEncoded(reply.rawHeader("Location")));
    if (reply.error() != QNetworkReply::NoError && reply.hasRawHeader("Location") && !isWebAddress(target))
        return failure(notWebRedirect(target));
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status > 0 && status != 200) return failure(cannotRead(answered(reply, status)));
    if (reply.error() != QNetworkReply::NoError) {
        // Qt tells a body that does not unpack as content it does not know.
        const bool unpacking = reply.error() == QNetworkReply::UnknownContentError ||
                               reply.error() == QNetworkReply::ProtocolFailure;
        if (unpacking && reply.hasRawHeader("Content-Encoding"))
            return failure(cannotRead(notUnpacked(reply)));
        // Qt passes over an interim "100 Continue" without a word; a server that closes after it, or after
        // nothing, has given no answer.
        if (reply.error() == QNetworkReply::RemoteHostClosedError && status == 0)
            return failure(cannotRead("the server closed the connection without a final answer."));
        return failure(cannotRead(reply.errorString().toStdString()));
    }
    read.body += reply.read(cap + 1 - read.body.size());
    if (read.body.size() > cap) return failure(tooLarge(cap));
    return appcast::parse(
        std::string_view(read.body.constData(), static_cast<std::size_t>(read.body.size())));
}

}  // namespace

namespace appcast {

UpdateFeedResult parse(std::string_view xml) {
    std::vector<UpdateItem> items;
    QXmlStreamReader reader(QByteArray(xml.data(), static_cast<qsizetype>(xml.size())));
    bool channelSeen = false;
    if (reader.readNextStartElement() && isPlain(reader, "rss")) {
        while (reader.readNextStartElement()) {
            if (!isPlain(reader, "channel")) {
                reader.skipCurrentElement();
                continue;
            }
            channelSeen = true;
            while (reader.readNextStartElement()) {
                if (!isPlain(reader, "item")) {
                    reader.skipCurrentElement();
                    continue;
                }
                if (auto item = readItem(reader)) items.push_back(std::move(*item));
            }
        }
    }
    // Whatever follows the feed must still be well-formed.
    while (!reader.atEnd() && !reader.hasError()) reader.readNext();
    if (reader.hasError())
        return Error("The update feed is malformed: " + reader.errorString().toStdString() + " (line " +
                     std::to_string(reader.lineNumber()) + ")");
    if (!channelSeen) return Error("The update feed is not an RSS feed.");
    return items;
}

}  // namespace appcast

LinuxUpdateFeed::LinuxUpdateFeed(EventLoop& loop, std::chrono::milliseconds deadline, qint64 maxBytes)
    : loop_(loop), deadline_(deadline), maxBytes_(maxBytes) {}

LinuxUpdateFeed::~LinuxUpdateFeed() {
    if (!network_) return;
    // Replies still on their way go with the manager; their handlers must not run half-destroyed.
    for (auto* reply : network_->findChildren<QNetworkReply*>())
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
}

void LinuxUpdateFeed::fetch(const std::string& address, Handler handler) {
    // The manager is made for the first fetch: most of the application's life has none, and the network
    // stack's caches and threads would only take memory meanwhile.
    if (!network_) network_ = std::make_unique<QNetworkAccessManager>();
    // The handler runs from the event loop, never from inside this call or a reply's signal, and only
    // while the feed exists: it may let go of the feed, and with it the manager and every reply.
    auto deliver = [network = network_.get(), handler = std::move(handler)](UpdateFeedResult result) {
        QMetaObject::invokeMethod(
            network, [handler, result = std::move(result)] { handler(result); }, Qt::QueuedConnection);
    };
    QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || !isWebAddress(url) || url.host().isEmpty()) {
        deliver(failure("The update feed address is not a web address: " + address));
        return;
    }
    QNetworkRequest request(url);
    // Each redirect is judged below; Qt's own policy would also follow one to a plain-http address.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::UserVerifiedRedirectPolicy);
    request.setMaximumRedirectsAllowed(maxRedirects);
    QNetworkReply* reply = network_->get(request);
    auto read = std::make_shared<Reading>();
    const qint64 cap = maxBytes_;
    auto stop = [reply, read](std::string why) {
        if (read->failed) return;
        read->failed = std::move(why);
        reply->abort();
    };

    // One deadline for the whole fetch, also for a server that never answers. Qt's transfer timeout is
    // not used: it starts again with every byte that comes, and its coarse timer, firing early, would
    // beat this one with a bare "canceled". The timer holds neither the reading nor the reply, which
    // hold it.
    read->deadline = loop_.later(
        static_cast<double>(deadline_.count()) / 1000.0,
        [weak = std::weak_ptr<Reading>(read), alive = QPointer<QNetworkReply>(reply), ms = deadline_] {
            auto read = weak.lock();
            if (!read || !alive || read->failed) return;
            read->failed = "The update feed did not arrive within " + seconds(ms) + ".";
            alive->abort();
        });

    QObject::connect(reply, &QNetworkReply::redirected, reply, [reply, stop, url](const QUrl& to) {
        if (!isWebAddress(to))
            stop(notWebRedirect(to));
        else if (url.scheme() == QLatin1String("https") && to.scheme() != QLatin1String("https"))
            stop("The update feed redirects from https to an address without it: " +
                 to.toDisplayString().toStdString());
        else
            emit reply->redirectAllowed();
    });
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, stop, cap] {
        bool known = false;
        qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && length > cap) stop(tooLarge(cap));
    });
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, read, stop, cap] {
        if (read->failed) return;
        read->body += reply->read(cap + 1 - read->body.size());
        if (read->body.size() > cap) stop(tooLarge(cap));
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, read, deliver, cap] {
        read->deadline.reset();
        reply->deleteLater();
        deliver(outcome(*reply, *read, cap));
    });
}

}  // namespace roomtrace
