// The program as it starts, for the start-up benchmark only: it reports the moment the first picture
// has been painted in Image1 and the process's peak memory until then, then quits.
// Usage: tilemint-first-paint [SERVICE_ADDRESS]
// Prints one line on stdout: "first-paint-ns <CLOCK_REALTIME in ns> peak-rss-kb <VmHWM>".

#include "ui/Main.hpp"

#include <QApplication>
#include <QEvent>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

namespace {

long PeakRssKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

class FirstPaint : public QObject {
public:
    explicit FirstPaint(tilemint::TImage* image) : image_(image) { image->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == image_ && event->type() == QEvent::Paint && !image_->Picture().isNull() && !seen_) {
            seen_ = true;
            // Runs once this paint and the flush to the screen that follows it are done.
            QTimer::singleShot(0, [] {
                timespec now{};
                clock_gettime(CLOCK_REALTIME, &now);
                std::printf("first-paint-ns %lld peak-rss-kb %ld\n",
                            static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec, PeakRssKb());
                std::fflush(stdout);
                QApplication::quit();
            });
        }
        return false;
    }

private:
    tilemint::TImage* image_;
    bool seen_ = false;
};

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const std::string address = argc > 1 ? argv[1] : std::string(tilemint::ChartServiceAddress);
    tilemint::TFrmMain FrmMain(address);
    const FirstPaint probe(FrmMain.Image1);
    FrmMain.show();
    return QApplication::exec();
}
