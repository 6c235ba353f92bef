// The window as a screen reader meets it, for the test over a real AT-SPI bus (atspi_window.py): the
// window against the service run in this process on a free loopback port, shown, and "ready" on standard
// output once it is on screen. Runs until it is ended.

#include "ui/Main.hpp"

#include "chartd/http/ChartServer.hpp"

#include <QApplication>
#include <QTest>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    tilemint::chartd::ChartServer service({.Port = 0, .Threads = 1, .LogErrors = false});
    service.Start();
    tilemint::TFrmMain window(service.BaseUrl());
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    return QApplication::exec();
}
