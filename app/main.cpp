// Start-up: the application object, the main window (whose creation runs the first request), the loop.

#include "ui/Main.hpp"
#include "app/CharacterType.hpp"
#include "app/Icon.hpp"

#include <QApplication>
#include <QThreadPool>

int main(int argc, char* argv[]) {
    // The font configuration, the largest single cost of the first paint, loads meanwhile on a thread.
    tilemint::BeginWindowFontCheck();
    // Before Qt reads the environment's locale: dead keys and Compose need a UTF-8 character type.
    tilemint::UseUtf8CharacterType();
    QApplication application(argc, argv);
    // Qt splits fills and image conversions of a few hundred lines across its global pool, one thread per
    // core by default; the window's areas are small, and starting those threads made its first paint
    // (the memo's scroll bars) slower, not faster. One helper thread is enough.
    QThreadPool::globalInstance()->setMaxThreadCount(1);

    // Ties the window to the installed desktop entry, so the taskbar shows its icon and caption.
    QGuiApplication::setDesktopFileName(QStringLiteral("tilemint"));
    tilemint::SetWindowIconAfterFirstPaint();

    tilemint::TFrmMain FrmMain;
    FrmMain.show();
    return QApplication::exec();
}
