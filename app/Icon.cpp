#include "app/Icon.hpp"

#include <QString>

namespace tilemint {

QIcon WindowIcon() {
    QIcon icon;
    for (const int size : WindowIconSizes)
        icon.addFile(QStringLiteral(":/tilemint/icons/tilemint-%1.png").arg(size), QSize(size, size));
    return icon;
}

}  // namespace tilemint
