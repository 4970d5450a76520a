#include "Platform/linux/update/LinuxUpdateFeed.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QXmlStreamReader>
#include <utility>

namespace roomtrace {

namespace {

constexpr const char* sparkleNamespace = "http://www.andymatuschak.org/xml-namespaces/sparkle";
// A feed that has not arrived by then will not; the caller hears so instead of waiting for ever.
constexpr int transferTimeoutMs = 30'000;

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

}  // namespace

namespace appcast {

UpdateFeedResult parse(std::string_view xml) {
    UpdateFeedResult result;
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
                if (auto item = readItem(reader)) result.items.push_back(std::move(*item));
            }
        }
    }
    // Whatever follows the feed must still be well-formed.
    while (!reader.atEnd() && !reader.hasError()) reader.readNext();
    if (reader.hasError()) {
        result.items.clear();
        result.error = "The update feed is malformed: " + reader.errorString().toStdString() + " (line " +
                       std::to_string(reader.lineNumber()) + ")";
    } else if (!channelSeen) {
        result.error = "The update feed is not an RSS feed.";
    }
    return result;
}

}  // namespace appcast

LinuxUpdateFeed::LinuxUpdateFeed() : network_(std::make_unique<QNetworkAccessManager>()) {}

LinuxUpdateFeed::~LinuxUpdateFeed() {
    // Replies still on their way go with the manager; their handlers must not run half-destroyed.
    for (auto* reply : network_->findChildren<QNetworkReply*>())
        QObject::disconnect(reply, nullptr, nullptr, nullptr);
}

void LinuxUpdateFeed::fetch(const std::string& address, Handler handler) {
    QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != "http" && url.scheme() != "https") || url.host().isEmpty()) {
        UpdateFeedResult result;
        result.error = "The update feed address is not a web address: " + address;
        // Called from the event loop as a fetch would be, never from inside this call.
        QMetaObject::invokeMethod(
            network_.get(), [handler = std::move(handler), result] { handler(result); },
            Qt::QueuedConnection);
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(transferTimeoutMs);
    QNetworkReply* reply = network_->get(request);
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, handler = std::move(handler)] {
        reply->deleteLater();
        UpdateFeedResult result;
        int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError) {
            result.error = "The update feed could not be read: " + reply->errorString().toStdString();
        } else if (status != 200) {
            result.error = "The update feed could not be read: HTTP status " + std::to_string(status);
        } else {
            QByteArray body = reply->readAll();
            result =
                appcast::parse(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
        }
        // The handler may let go of the feed, and with it this reply and this very function: it runs
        // from a copy of its own.
        Handler call = handler;
        call(result);
    });
}

}  // namespace roomtrace
