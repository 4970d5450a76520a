#pragma once

#include <QLayout>
#include <QScrollArea>
#include <QWidgetItem>
#include <vector>

namespace roomtrace {

// A row of actions on one line, whatever the fonts: the first item on the left, the others packed to the
// right, each at its own width when they all fit. When they do not, each gives up the same share of its
// spare width, down to its minimum (what its label needs), and the gaps narrow, so that the row never
// wraps.
class ActionRowLayout : public QLayout {
  public:
    explicit ActionRowLayout(int spacing, QWidget* parent = nullptr);
    ~ActionRowLayout() override;

    void addItem(QLayoutItem* item) override;
    QLayoutItem* itemAt(int index) const override;
    QLayoutItem* takeAt(int index) override;
    int count() const override { return static_cast<int>(items_.size()); }
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    Qt::Orientations expandingDirections() const override { return {}; }
    void setGeometry(const QRect& rect) override;

  private:
    // The widths of the shown items on a line `width` wide, and the `gap` between them (the spacing, less
    // when even their minimums leave no room for it).
    std::vector<int> fit(const std::vector<QLayoutItem*>& shown, int width, int& gap) const;
    std::vector<QLayoutItem*> items_;
};

// A scroll area that asks for the whole height of its content and gives way only when its window cannot
// be that tall (a small screen), so that it scrolls then and only then.
class FitScrollArea : public QScrollArea {
  public:
    explicit FitScrollArea(QWidget* parent = nullptr);
    // Sets the content and follows its changes of height.
    void setContent(QWidget* content);
    // At most this tall, even when the content is taller (0: no limit).
    void setMaxContentHeight(int height);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The height its content wants at the width it has now (at most the limit).
    int contentHeight() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    int maxContent_ = 0;
};

}  // namespace roomtrace
