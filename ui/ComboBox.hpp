#pragma once
// The window's error correction list, TComboBox.

#include <QAbstractItemView>
#include <QComboBox>

namespace tilemint {

// A drop-down list that screen readers know by its accessible name, its current item being its value and
// the selected item of its list (Qt's own list on Linux gives its current item as its name).
class TComboBox : public QComboBox {
    Q_OBJECT

public:
    explicit TComboBox(QWidget* parent = nullptr);

    // The list of items, made on first use (Qt makes it only when asked for, and the window does not ask at
    // start-up), with the current item selected in it. From then on the selection follows the current item.
    QAbstractItemView* ItemList();

private:
    void SelectCurrentItem(QAbstractItemView* list) const;
};

}  // namespace tilemint
