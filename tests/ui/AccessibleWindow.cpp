// The window as a desktop meets it, for the tests over a real AT-SPI bus (atspi_window.py) and under a
// Wayland compositor (wayland_window.py): the window against the service run in this process on a free
// loopback port, started as app/main.cpp starts it (a UTF-8 character type for Qt, the desktop file
// name), shown, and "ready" on standard output once it is on screen. Runs until it is ended.

#include "app/CharacterType.hpp"
#include "ui/Main.hpp"

#include "chartd/http/ChartServer.hpp"

#include <QApplication>
#include <QTest>

#include <clocale>
#include <cstdio>

int main(int argc, char* argv[]) {
    tilemint::UseUtf8CharacterType();
    QApplication application(argc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("tilemint"));
    tilemint::chartd::ChartServer service({.Port = 0, .Threads = 1, .LogErrors = false});
    service.Start();
    tilemint::TFrmMain window(service.BaseUrl());
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    // With the locale Qt set from the environment, for the typing test: every category, LC_CTYPE first.
    std::printf("ready %s\n", std::setlocale(LC_ALL, nullptr));
    std::fflush(stdout);
    return QApplication::exec();
}
