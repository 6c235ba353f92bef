#include "ui/Accessible.hpp"

#include "ui/ComboBox.hpp"
#include "ui/Image.hpp"
#include "ui/Main.hpp"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>

namespace tilemint {
namespace {

// Qt's own list gives, on Linux, its current item as its name; this one gives its accessible name.
class ComboBoxAccessible : public QAccessibleWidget {
public:
    explicit ComboBoxAccessible(TComboBox* list) : QAccessibleWidget(list, QAccessible::ComboBox) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return List()->currentText();
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.hasPopup = true;
        state.expandable = true;
        const QAbstractItemView* list = List()->findChild<QAbstractItemView*>();
        state.expanded = list != nullptr && list->isVisible();
        state.collapsed = !state.expanded;
        return state;
    }
    // The list of items, as Qt's own gives it, so that a screen reader finds the selected one there.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(List()->ItemList()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child != nullptr && child->object() == List()->findChild<QAbstractItemView*>() ? 0 : -1;
    }
    QStringList actionNames() const override {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == showMenuAction() || action == pressAction())
            List()->showPopup();
        else
            QAccessibleWidget::doAction(action);
    }

private:
    TComboBox* List() const { return static_cast<TComboBox*>(widget()); }
};

QAccessibleInterface* AccessibleFactory(const QString&, QObject* object) {
    // The image area is a picture to screen readers, not a bare widget.
    if (auto* image = qobject_cast<TImage*>(object)) return new QAccessibleWidget(image, QAccessible::Graphic);
    // The application's window (AT-SPI's frame), which screen readers name and list as such; Qt makes a plain
    // top-level widget a client area.
    if (auto* window = qobject_cast<TFrmMain*>(object)) return new QAccessibleWidget(window, QAccessible::Window);
    if (auto* list = qobject_cast<TComboBox*>(object)) return new ComboBoxAccessible(list);
    return nullptr;
}

}  // namespace

void InstallAccessibleFactory() {
    static const bool installed = (QAccessible::installFactory(&AccessibleFactory), true);
    (void)installed;
}

}  // namespace tilemint
