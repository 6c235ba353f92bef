#include "ui/ComboBox.hpp"

#include "ui/Accessible.hpp"

#include <QItemSelectionModel>

namespace tilemint {

TComboBox::TComboBox(QWidget* parent) : QComboBox(parent) {
    InstallAccessibleFactory();
    // The list's selection follows the current item even while the list is closed: a screen reader reads the
    // value from there, the name being the field's own. A list not made yet is selected in when it is.
    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        if (auto* list = findChild<QAbstractItemView*>()) SelectCurrentItem(list);
    });
}

QAbstractItemView* TComboBox::ItemList() {
    QAbstractItemView* list = view();
    SelectCurrentItem(list);
    return list;
}

void TComboBox::SelectCurrentItem(QAbstractItemView* list) const {
    list->selectionModel()->select(model()->index(currentIndex(), modelColumn()), QItemSelectionModel::ClearAndSelect);
}

}  // namespace tilemint
