// Start-up: the application object, the main window (whose creation runs the first request), the loop.

#include "ui/Main.hpp"
#include "app/Icon.hpp"
#include "chart/Fetch.hpp"

#include <QApplication>

#include <thread>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    // The download module loads while the window is built; the window's first request waits for it if it
    // is not there yet. Started only now: the dynamic loader takes one lock for a whole load, and the
    // application object loads its platform plugin, which would otherwise wait for libcurl's libraries.
    const std::jthread preload(&tilemint::PreloadFetch);

    // Ties the window to the installed desktop entry, so the taskbar shows its icon and caption.
    QGuiApplication::setDesktopFileName(QStringLiteral("tilemint"));
    QApplication::setWindowIcon(tilemint::WindowIcon());

    tilemint::TFrmMain FrmMain;
    FrmMain.show();
    return QApplication::exec();
}
