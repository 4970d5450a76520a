/*
 * Shows the model's USB rows as a table, one widget per row, with a header above and a footer that
 * counts the slow links. The constructor builds the frame and fills it with a first sync; later
 * model signals and the switch between the two lists go through scheduleSync, which folds a burst
 * of changes into one sync. That sync compares the new rows with those kept in lines_ and reuses
 * the widgets of equal ones. A still view has no scroll area or switch and does not follow the
 * model's signals.
 */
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
#include "USBMap.hpp"
#include "Style.hpp"
#include "TextBlock.hpp"

namespace roomtrace {

namespace {

// Shared by headerLine and deviceLine, so that headings stand above their values. The device
// column has no width here: it stretches over what the others leave.
constexpr int ratedWidth = 110;
constexpr int nowWidth = 90;
constexpr int releaseWidth = 70;
constexpr int latestWidth = 80;

// The names must be ones Style::symbol draws; the last one is its plug, which it also draws for
// names it does not know.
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

// A text from a device or the specs table: elided with its whole text as tooltip when it is too long.
TextBlock* text(const std::string& value, Style::Text style, QColor color = Style::primary(),
                QFont::Weight weight = QFont::Normal) {
    auto* block = new TextBlock(style, color, weight);
    block->setText(value);
    return block;
}

// A fixed-width cell holding a stack of lines.
QWidget* cell(int width, QLayout* content, const std::optional<std::string>& tip = std::nullopt) {
    auto* box = new QWidget;
    // The box takes over the layout and the widgets in it, so deleting a line later deletes its
    // cells and texts too.
    box->setLayout(content);
    // A width of 0 leaves the cell free to stretch.
    if (width > 0) box->setFixedWidth(width);
    if (tip) box->setToolTip(TextBlock::shortened(QString::fromStdString(*tip), TextBlock::maxTipChars));
    return box;
}

// The heading for a row without a role. It uses none of the columns, so its title may take the
// whole width beside the symbol.
QWidget* portLine(const USBMapRow& r) {
    auto* widget = new QWidget;
    auto* line = Style::row(6);
    line->setContentsMargins(0, 10, 0, 4);
    widget->setLayout(line);
    line->addWidget(Style::symbol("laptopcomputer", Style::primary(), 16));
    line->addWidget(text(r.title, Style::Text::body, Style::primary(), QFont::Bold), 1);
    if (r.why)
        widget->setToolTip(TextBlock::shortened(QString::fromStdString(*r.why), TextBlock::maxTipChars));
    return widget;
}

// Needs a row with a role, which RowView checks before calling. The cells must follow headerLine's
// order, widths and spacing of 8, or values slip out from under their headings; a cell is
// therefore added even when it has nothing to show.
QWidget* deviceLine(const USBMapRow& r) {
    auto* widget = new QWidget;
    widget->setObjectName(r.slowed ? "slowed" : "device");
    if (r.slowed) {
        QPalette palette = widget->palette();
        // The same red as Style::red() at alpha 20 of 255, a faint tint that leaves the text
        // readable. As a child widget, the line paints it only with the background fill turned on.
        palette.setColor(QPalette::Window, QColor(215, 38, 38, 20));
        widget->setPalette(palette);
        widget->setAutoFillBackground(true);
    }
    auto* line = Style::row(8);
    line->setContentsMargins(0, 3, 0, 3);
    widget->setLayout(line);
    const bool midi = r.role == USBDevice::Role::midi;

    auto* device = Style::row(6);
    // Each level below the first indents by 18 pixels: depth 1 gives 0, depth 3 gives 36, and
    // depth 0 is held at 0 instead of going negative. The indent lies inside the stretching cell,
    // so the other columns stay in line.
    device->setContentsMargins(std::max(0, r.depth - 1) * 18, 0, 0, 0);
    device->addWidget(Style::symbol(roleSymbol(*r.role), midi ? Style::accent() : Style::secondary(), 16), 0,
                      Qt::AlignVCenter);
    auto* names = Style::column(1);
    names->addWidget(
        text(r.title, Style::Text::body, Style::primary(), midi ? QFont::DemiBold : QFont::Normal));
    if (!r.maker.empty()) names->addWidget(text(r.maker, Style::Text::caption2, Style::secondary()));
    device->addLayout(names, 1);
    line->addWidget(cell(0, device), 1, Qt::AlignTop);

    auto* rated = Style::column(1);
    rated->addWidget(text(r.rated ? r.rated->label() : std::string(), Style::Text::body));
    rated->addWidget(
        text(r.rated ? r.rated->sourceLabel() : std::string(), Style::Text::caption2, Style::secondary()));
    line->addWidget(cell(ratedWidth, rated, r.rated ? std::optional(r.rated->note) : std::nullopt), 0,
                    Qt::AlignTop);

    auto* now = Style::column(0);
    now->addWidget(text(r.actual ? USBSpeed::shortText(*r.actual) : std::string(), Style::Text::body,
                        r.slowed ? Style::red() : Style::primary(), r.slowed ? QFont::Bold : QFont::Normal));
    // Takes up the spare height, so this single text lines up with the first line of the two-line
    // cells.
    now->addStretch(1);
    line->addWidget(
        cell(nowWidth, now, r.slowed ? r.why : std::optional<std::string>("Running at its rated speed")), 0,
        Qt::AlignTop);

    auto* release = Style::column(1);
    release->addWidget(text(r.release.value_or(""), Style::Text::body));
    // The value is both the condition and the explanation: the mark appears only when there is
    // one, with that text as its tooltip.
    if (r.outdated) {
        auto* update =
            Style::label(QStringLiteral("Update"), Style::Text::caption2, Style::orange(), QFont::Bold);
        update->setToolTip(TextBlock::shortened(QString::fromStdString(*r.outdated), TextBlock::maxTipChars));
        release->addWidget(update);
    }
    line->addWidget(cell(releaseWidth, release), 0, Qt::AlignTop);

    auto* latest = Style::column(0);
    latest->addWidget(text(r.latestFirmware.value_or(""), Style::Text::body));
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
    // Stretches like the device cell in deviceLine, so both take the same leftover width.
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

// Having a role is what tells a device row from a port row. The widget has no parent until sync
// adds it to the list.
QWidget* RowView(const USBMapRow& row) { return row.role ? deviceLine(row) : portLine(row); }

// Counts rows marked slowed, so two of them give "2 running slower than rated". A count of 0, also
// from an empty list, gives the other sentence.
QString USBMapView::footer(const std::vector<USBMapRow>& rows) {
    auto n = std::count_if(rows.begin(), rows.end(), [](const USBMapRow& r) { return r.slowed; });
    if (n >= 1) return QStringLiteral("%1 running slower than rated, shown in red. Hover for why.").arg(n);
    return QStringLiteral("Every link is running at the speed its device can do.");
}

USBMapView::USBMapView(Model& model, bool still, bool stillAll, QWidget* parent)
    : QWidget(parent), model_(model), still_(still), stillAll_(stillAll) {
    setObjectName(QStringLiteral("usbMapView"));
    Style::applyPalette(this);
    setFixedWidth(width);
    if (!still_) setMinimumHeight(liveMinHeight);
    auto* stack = Style::column(10);
    stack->setContentsMargins(14, 14, 14, 14);
    setLayout(stack);
    stack->addWidget(titleRow());
    stack->addWidget(headerLine());

    auto* list = new QWidget;
    list_ = Style::column(0);
    list->setLayout(list_);
    // A still view shows its rows at full height, while a live one scrolls them within the window.
    if (still_) {
        stack->addWidget(list);
    } else {
        auto* scroll = new QScrollArea;
        scroll->setObjectName(QStringLiteral("rows"));
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Keeps the list as wide as the viewport. Since there is no horizontal scroll bar, long
        // names are then elided in their column instead of running out of sight.
        scroll->setWidgetResizable(true);
        scroll->setWidget(list);
        Style::applyPalette(scroll->viewport());
        stack->addWidget(scroll, 1);
    }
    stack->addWidget(Style::divider());
    note_ = new TextBlock(Style::Text::caption, Style::orange(), QFont::Bold, TextBlock::Fit::wrap);
    note_->setVisible(false);
    stack->addWidget(note_);
    footer_ = new TextBlock(Style::Text::caption, Style::secondary(), QFont::Normal, TextBlock::Fit::wrap);
    footer_->setObjectName(QStringLiteral("footer"));
    stack->addWidget(footer_);

    // Fills list_, note_ and footer_, so it must come after all three are made.
    sync();
    if (!still_) {
        connect(&model_, &Model::usbChanged, this, &USBMapView::scheduleSync);
        connect(&model_, &Model::exampleNoteChanged, this, &USBMapView::scheduleSync);
    }
}

// Hands out a reference, so it should not be held while the model changes; sync copies the rows it
// keeps.
const std::vector<USBMapRow>& USBMapView::rows() const {
    return everything_ ? model_.usbAll() : model_.usbMidi();
}

void USBMapView::setEverything(bool everything) {
    // A click on the button already checked ends here and schedules nothing.
    if (everything_ == everything) return;
    everything_ = everything;
    scheduleSync();
}

// Three signals in a row give one sync: the first sets pending_ and starts the timer, the others
// return at once.
void USBMapView::scheduleSync() {
    if (pending_) return;
    pending_ = true;
    // With the view as context, the timer's call is dropped if the view is destroyed first. The
    // flag is cleared before sync, so a change signalled during it schedules another.
    QTimer::singleShot(0, this, [this] {
        pending_ = false;
        sync();
    });
}

QWidget* USBMapView::titleRow() {
    auto* widget = new QWidget;
    auto* title = Style::row(8);
    widget->setLayout(title);
    title->addWidget(Style::label(QStringLiteral("USB Map"), Style::Text::headline), 0, Qt::AlignVCenter);
    title->addStretch(1);
    // A still view has nothing to click, so it names the list in place of the two buttons.
    if (still_) {
        title->addWidget(Style::label(stillAll_ ? QStringLiteral("Everything") : QStringLiteral("MIDI Gear"),
                                      Style::Text::caption, Style::secondary()),
                         0, Qt::AlignVCenter);
        return widget;
    }
    auto* segments = new QWidget;
    segments->setToolTip(QStringLiteral("MIDI gear and the hubs it hangs off, or every USB device"));
    auto* pair = Style::row(0);
    segments->setLayout(pair);
    // A button group is exclusive by default, so checking one button unchecks the other.
    auto* group = new QButtonGroup(segments);
    int index = 0;
    for (const auto* text : {"MIDI Gear", "Everything"}) {
        auto* b = new QPushButton(QString::fromUtf8(text));
        b->setObjectName(QString::fromUtf8(text));
        b->setCheckable(true);
        // The index is also the button's id in the group: 0 is the MIDI list, 1 the full one, as
        // the click handler below expects.
        b->setChecked(everything_ == (index == 1));
        b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        group->addButton(b, index++);
        pair->addWidget(b);
    }
    // Comes from clicks only; setChecked in code does not emit it.
    connect(group, &QButtonGroup::idClicked, this, [this](int id) { setEverything(id == 1); });
    title->addWidget(segments, 0, Qt::AlignVCenter);
    return widget;
}

void USBMapView::sync() {
    const auto& shown = rows();
    // A line whose row is unchanged keeps its widget; changed and new rows get new lines.
    std::vector<std::pair<USBMapRow, QWidget*>> lines;
    lines.reserve(shown.size());
    // Marks old lines already taken, so that two equal rows do not claim one widget.
    std::vector<bool> used(lines_.size(), false);
    // Stays true only when each row is found at its old place. With A, B before and B, A now, both
    // widgets are found, but B comes from place 1 instead of 0, so the layout is filled again.
    bool same = shown.size() == lines_.size();
    for (std::size_t n = 0; n < shown.size(); ++n) {
        const auto& row = shown[n];
        QWidget* found = nullptr;
        // The ids are compared first, which spares a full comparison for most unequal rows.
        for (std::size_t i = 0; i < lines_.size() && !found; ++i)
            if (!used[i] && lines_[i].first.id == row.id && lines_[i].first == row) {
                used[i] = true;
                found = lines_[i].second;
                same = same && i == n;
            }
        if (!found) same = false;
        lines.emplace_back(row, found ? found : RowView(row));
    }
    if (!same) {
        // Widgets of rows that went or changed are deleted first, which also takes them out of the
        // layout. The loop after this deletes only the remaining layout items, not the widgets
        // they hold, so reused lines survive to be added again.
        for (std::size_t i = 0; i < lines_.size(); ++i)
            if (!used[i]) delete lines_[i].second;
        while (list_->count() > 0) delete list_->takeAt(0);
        for (auto& line : lines) list_->addWidget(line.second);
        // Packs the lines at the top when the scroll area is taller than they are. The loop above
        // removed the earlier stretch, so there is never more than one.
        if (!still_) list_->addStretch(1);
        // Must keep the layout's order, since the next sync compares places with it.
        lines_ = std::move(lines);
    }

    const auto& note = model_.exampleNote();
    // The note and footer are set even when no line changed; TextBlock returns early for a text it
    // already shows. Without a note the block is only hidden and keeps its old text.
    if (note) note_->setText(*note);
    note_->setVisible(note.has_value());
    const bool slow = std::any_of(shown.begin(), shown.end(), [](const USBMapRow& r) { return r.slowed; });
    footer_->setText(footer(shown));
    footer_->setColor(slow ? Style::red() : Style::secondary());
}

}  // namespace roomtrace
