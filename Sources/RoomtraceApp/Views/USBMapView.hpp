#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "USBMapRow.hpp"

class QButtonGroup;
class QVBoxLayout;

namespace roomtrace {

class Model;
class TextBlock;

// The USB map window's content: a port line per controller, the devices behind it indented by hub tier,
// with rated and present speed, release and newest firmware; slow links in red, counted in the footer.
// The "MIDI Gear" / "Everything" choice is its only state. Built once; a refresh replaces only the lines
// whose rows changed, so that the scroll position and the tooltips of the others stay.
class USBMapView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int width = 730;
    static constexpr int liveMinHeight = 420;

    USBMapView(Model& model, bool still, bool stillAll, QWidget* parent = nullptr);

    // Brings what is shown up to date with the model (the live window does so by itself on its changes).
    void sync();
    bool everything() const { return everything_; }
    void setEverything(bool everything);

    // The footer's sentence for the rows shown.
    static QString footer(const std::vector<USBMapRow>& rows);

  private:
    const std::vector<USBMapRow>& rows() const;
    void scheduleSync();

    QWidget* titleRow();

    Model& model_;
    bool still_;
    bool stillAll_;
    bool everything_ = false;
    bool pending_ = false;
    // The lines shown, with the rows they show.
    std::vector<std::pair<USBMapRow, QWidget*>> lines_;
    QVBoxLayout* list_ = nullptr;
    TextBlock* note_ = nullptr;
    TextBlock* footer_ = nullptr;
};

// One line of the map: a port line when the row has no role, else a device line.
QWidget* RowView(const USBMapRow& row);

}  // namespace roomtrace
