// The reference: a Qt Widgets program that shows one tray icon and waits, nothing else. With --popup it
// also shows what any tray program with a panel pays for: a frameless window of the panel's width holding
// lines of wrapped text, and nothing behind them (no store, no recorder, no network).
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::black);
        painter.drawEllipse(QRectF(3, 3, 16, 16));
    }
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.show();

    std::unique_ptr<QWidget> popup;
    if (argc > 1 && QString::fromLocal8Bit(argv[1]) == QLatin1String("--popup")) {
        popup = std::make_unique<QWidget>(nullptr, Qt::Popup | Qt::FramelessWindowHint);
        auto* lines = new QVBoxLayout(popup.get());
        // As many lines as the panel shows: seven cards of a headline and a detail, then the timeline.
        for (int card = 0; card < 7; ++card) {
            auto* headline = new QLabel(QStringLiteral("Card %1: a headline of a few words").arg(card));
            QFont bold = headline->font();
            bold.setBold(true);
            headline->setFont(bold);
            lines->addWidget(headline);
            auto* detail = new QLabel(
                QStringLiteral("A detail of two lines, long enough to wrap once at the panel's width, "
                               "with a number %1 in it.")
                    .arg(card * 7));
            detail->setWordWrap(true);
            lines->addWidget(detail);
        }
        for (int line = 0; line < 14; ++line)
            lines->addWidget(new QLabel(
                QStringLiteral("20:%1  Something happened to a device").arg(line, 2, 10, QChar('0'))));
        popup->setFixedWidth(400);
        popup->move(870, 28);
        popup->show();
    }
    return app.exec();
}
