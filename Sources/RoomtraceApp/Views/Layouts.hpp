#pragma once

#include <QLayout>
#include <QScrollArea>
#include <QWidgetItem>
#include <vector>

namespace roomtrace {

// A row of actions: the first item on the left, the others packed to the right, each at its own width
// so that no label is cut. What does not fit on one line goes on further lines, packed to the right.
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
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    void setGeometry(const QRect& rect) override;

  private:
    // Lays the visible items out in `rect`; only measures when `apply` is false. Returns the height.
    int arrange(const QRect& rect, bool apply) const;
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
