// Start-up: the application object, the main window (whose creation runs the first request), the loop.

#include "ui/Main.hpp"
#include "app/Icon.hpp"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);

    // Ties the window to the installed desktop entry, so the taskbar shows its icon and caption.
    QGuiApplication::setDesktopFileName(QStringLiteral("tilemint"));
    tilemint::SetWindowIconAfterFirstPaint();

    tilemint::TFrmMain FrmMain;
    FrmMain.show();
    return QApplication::exec();
}
