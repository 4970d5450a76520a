#include "USBMapView.hpp"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "Model.hpp"
#include "Rules/USBMap.hpp"
#include "Style.hpp"

namespace roomtrace {

namespace {

constexpr int ratedWidth = 110;
constexpr int nowWidth = 90;
constexpr int releaseWidth = 70;
constexpr int latestWidth = 80;

const char* roleSymbol(USBDevice::Role role) {
    switch (role) {
        case USBDevice::Role::midi:
            return "pianokeys";
        case USBDevice::Role::audio:
            return "waveform";
        case USBDevice::Role::hub:
            return "point.3.connected.trianglepath.dotted";
        case USBDevice::Role::storage:
            return "externaldrive";
        case USBDevice::Role::network:
            return "network";
        case USBDevice::Role::control:
            return "keyboard";
        case USBDevice::Role::other:
            break;
    }
    return "cable.connector";
}

// A fixed-width cell holding a stack of lines.
QWidget* cell(int width, QLayout* content, const std::optional<std::string>& tip = std::nullopt) {
    auto* box = new QWidget;
    box->setLayout(content);
    if (width > 0) box->setFixedWidth(width);
    if (tip) box->setToolTip(QString::fromStdString(*tip));
    return box;
}

QWidget* portLine(const USBMapRow& r) {
    auto* widget = new QWidget;
    auto* line = Style::row(6);
    line->setContentsMargins(0, 10, 0, 4);
    widget->setLayout(line);
    line->addWidget(Style::symbol("laptopcomputer", Style::primary(), 16));
    line->addWidget(Style::label(r.title, Style::Text::body, Style::primary(), QFont::Bold));
    line->addStretch(1);
    if (r.why) widget->setToolTip(QString::fromStdString(*r.why));
    return widget;
}

QWidget* deviceLine(const USBMapRow& r) {
    auto* widget = new QWidget;
    widget->setObjectName(r.slowed ? "slowed" : "device");
    if (r.slowed) {
        widget->setAttribute(Qt::WA_StyledBackground, true);
        widget->setStyleSheet(QStringLiteral("QWidget#slowed { background: rgba(215,38,38,20); }"));
    }
    auto* line = Style::row(8);
    line->setContentsMargins(0, 3, 0, 3);
    widget->setLayout(line);
    const bool midi = r.role == USBDevice::Role::midi;

    auto* device = Style::row(6);
    device->setContentsMargins(std::max(0, r.depth - 1) * 18, 0, 0, 0);
    device->addWidget(Style::symbol(roleSymbol(*r.role), midi ? Style::accent() : Style::secondary(), 16), 0,
                      Qt::AlignVCenter);
    auto* names = Style::column(1);
    names->addWidget(
        Style::label(r.title, Style::Text::body, Style::primary(), midi ? QFont::DemiBold : QFont::Normal));
    if (!r.maker.empty()) names->addWidget(Style::label(r.maker, Style::Text::caption2, Style::secondary()));
    device->addLayout(names, 1);
    line->addWidget(cell(0, device), 1, Qt::AlignTop);

    auto* rated = Style::column(1);
    rated->addWidget(Style::label(r.rated ? r.rated->label() : std::string(), Style::Text::body));
    rated->addWidget(Style::label(r.rated ? r.rated->sourceLabel() : std::string(), Style::Text::caption2,
                                  Style::secondary()));
    line->addWidget(cell(ratedWidth, rated, r.rated ? std::optional(r.rated->note) : std::nullopt), 0,
                    Qt::AlignTop);

    auto* now = Style::column(0);
    now->addWidget(Style::label(r.actual ? USBSpeed::shortText(*r.actual) : std::string(), Style::Text::body,
                                r.slowed ? Style::red() : Style::primary(),
                                r.slowed ? QFont::Bold : QFont::Normal));
    now->addStretch(1);
    line->addWidget(
        cell(nowWidth, now, r.slowed ? r.why : std::optional<std::string>("Running at its rated speed")), 0,
        Qt::AlignTop);

    auto* release = Style::column(1);
    release->addWidget(Style::label(r.release.value_or(""), Style::Text::body));
    if (r.outdated) {
        auto* update =
            Style::label(QStringLiteral("Update"), Style::Text::caption2, Style::orange(), QFont::Bold);
        update->setToolTip(QString::fromStdString(*r.outdated));
        release->addWidget(update);
    }
    line->addWidget(cell(releaseWidth, release), 0, Qt::AlignTop);

    auto* latest = Style::column(0);
    latest->addWidget(Style::label(r.latestFirmware.value_or(""), Style::Text::body));
    latest->addStretch(1);
    line->addWidget(cell(latestWidth, latest, r.firmwareNote), 0, Qt::AlignTop);
    return widget;
}

QWidget* headerLine() {
    auto* widget = new QWidget;
    auto* line = Style::row(8);
    widget->setLayout(line);
    auto head = [](const char* text, int width, const char* tip = nullptr) {
        auto* l =
            Style::label(QString::fromUtf8(text), Style::Text::caption, Style::secondary(), QFont::Bold);
        if (width > 0) l->setFixedWidth(width);
        if (tip) l->setToolTip(QString::fromUtf8(tip));
        return l;
    };
    line->addWidget(head("Device", 0), 1);
    line->addWidget(head("Rated", ratedWidth));
    line->addWidget(head("Now", nowWidth));
    line->addWidget(head("Release", releaseWidth,
                         "The release number the device reports. Many makers put the firmware version here; "
                         "some never change it."));
    line->addWidget(
        head("Latest", latestWidth,
             "The newest firmware the maker offers. Check the version on the device or in its app "
             "to compare."));
    return widget;
}

}  // namespace

QWidget* RowView(const USBMapRow& row) { return row.role ? deviceLine(row) : portLine(row); }

QString USBMapView::footer(const std::vector<USBMapRow>& rows) {
    auto n = std::count_if(rows.begin(), rows.end(), [](const USBMapRow& r) { return r.slowed; });
    if (n >= 1) return QStringLiteral("%1 running slower than rated, shown in red. Hover for why.").arg(n);
    return QStringLiteral("Every link is running at the speed its device can do.");
}

USBMapView::USBMapView(Model& model, bool still, bool stillAll, QWidget* parent)
    : QWidget(parent), model_(model), still_(still), stillAll_(stillAll) {
    Style::applyPalette(this);
    setFixedWidth(width);
    if (!still_) setMinimumHeight(liveMinHeight);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    rebuild();
    if (!still_) {
        connect(&model_, &Model::usbChanged, this, &USBMapView::scheduleRebuild);
        connect(&model_, &Model::exampleNoteChanged, this, &USBMapView::scheduleRebuild);
    }
}

const std::vector<USBMapRow>& USBMapView::rows() const {
    return everything_ ? model_.usbAll() : model_.usbMidi();
}

void USBMapView::setEverything(bool everything) {
    if (everything_ == everything) return;
    everything_ = everything;
    scheduleRebuild();
}

void USBMapView::scheduleRebuild() {
    if (pending_) return;
    pending_ = true;
    QTimer::singleShot(0, this, [this] {
        pending_ = false;
        rebuild();
    });
}

void USBMapView::rebuild() {
    auto now = std::make_pair(rows(), model_.exampleNote());
    if (content_ && last_ == now) return;
    last_ = std::move(now);
    delete content_;
    content_ = new QWidget(this);
    auto* stack = Style::column(10);
    stack->setContentsMargins(14, 14, 14, 14);
    content_->setLayout(stack);

    auto* title = Style::row(8);
    title->addWidget(Style::label(QStringLiteral("USB Map"), Style::Text::headline), 0, Qt::AlignVCenter);
    title->addStretch(1);
    if (still_) {
        title->addWidget(Style::label(stillAll_ ? QStringLiteral("Everything") : QStringLiteral("MIDI Gear"),
                                      Style::Text::caption, Style::secondary()),
                         0, Qt::AlignVCenter);
    } else {
        auto* segments = new QWidget;
        segments->setToolTip(QStringLiteral("MIDI gear and the hubs it hangs off, or every USB device"));
        auto* pair = Style::row(0);
        segments->setLayout(pair);
        auto* group = new QButtonGroup(segments);
        int index = 0;
        for (const auto* text : {"MIDI Gear", "Everything"}) {
            auto* b = new QPushButton(QString::fromUtf8(text));
            b->setObjectName(QString::fromUtf8(text));
            b->setCheckable(true);
            b->setChecked(everything_ == (index == 1));
            group->addButton(b, index++);
            pair->addWidget(b);
        }
        connect(group, &QButtonGroup::idClicked, this, [this](int id) { setEverything(id == 1); });
        title->addWidget(segments, 0, Qt::AlignVCenter);
    }
    stack->addLayout(title);
    stack->addWidget(headerLine());

    auto* list = new QWidget;
    auto* lines = Style::column(0);
    list->setLayout(lines);
    for (const auto& r : rows()) lines->addWidget(RowView(r));
    if (still_) {
        stack->addWidget(list);
    } else {
        lines->addStretch(1);
        auto* scroll = new QScrollArea;
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidgetResizable(true);
        scroll->setWidget(list);
        Style::applyPalette(scroll->viewport());
        stack->addWidget(scroll, 1);
    }

    stack->addWidget(Style::divider());

    if (model_.exampleNote())
        stack->addWidget(
            Style::label(*model_.exampleNote(), Style::Text::caption, Style::orange(), QFont::Bold));
    const auto& shown = rows();
    bool slow = std::any_of(shown.begin(), shown.end(), [](const USBMapRow& r) { return r.slowed; });
    stack->addWidget(
        Style::label(footer(shown), Style::Text::caption, slow ? Style::red() : Style::secondary()));

    layout()->addWidget(content_);
    content_->show();
}

}  // namespace roomtrace
