#pragma once

#include <QWidget>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Rules/USBMapRow.hpp"

class QButtonGroup;

namespace roomtrace {

class Model;

// The USB map window's content: a port line per controller, the devices behind it indented by hub tier,
// with rated and present speed, release and newest firmware; slow links in red, counted in the footer.
// The "MIDI Gear" / "Everything" choice is its only state.
class USBMapView : public QWidget {
    Q_OBJECT

  public:
    static constexpr int width = 730;
    static constexpr int liveMinHeight = 420;

    USBMapView(Model& model, bool still, bool stillAll, QWidget* parent = nullptr);

    void rebuild();
    bool everything() const { return everything_; }
    void setEverything(bool everything);

    // The footer's sentence for the rows shown.
    static QString footer(const std::vector<USBMapRow>& rows);

  private:
    const std::vector<USBMapRow>& rows() const;
    void scheduleRebuild();

    // The rows and note last drawn, to leave an unchanged map (and its tooltips) alone.
    std::optional<std::pair<std::vector<USBMapRow>, std::optional<std::string>>> last_;
    Model& model_;
    bool still_;
    bool stillAll_;
    bool everything_ = false;
    bool pending_ = false;
    QWidget* content_ = nullptr;
};

// One line of the map: a port line when the row has no role, else a device line.
QWidget* RowView(const USBMapRow& row);

}  // namespace roomtrace
