// The window's on-demand start of its service: when the program's default address refuses the first
// request, the shipped service is started there and asked again. A stand-in plays the service and notes
// how it was started; the default address is a free loopback port held for the test.

#include "ui/Main.hpp"

#include "chart/LocalService.hpp"
#include "chart/LocalServicePath.hpp"

#include "LoopbackServer.hpp"
#include "ScopedVariable.hpp"

#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

using tilemint::LocalService;
using tilemint::TFrmMain;
using tilemint::test::Connection;
using tilemint::test::LoopbackServer;
using tilemint::test::ResponseText;
using tilemint::test::ScopedVariable;

namespace {

const QString StartUpRequest =
    QStringLiteral("request GET /chart?chs=300x300&cht=qr&chld=L&chl=Sample+Data%0D%0A HTTP/1.1");

// A free loopback port, refusing connections, that nothing else can take while this lives, except a socket
// that, like the stand-in's, asks to share it (SO_REUSEADDR): bound, never listening.
class HeldPort {
public:
    HeldPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!socket_ || ::setsockopt(socket_.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::getsockname(socket_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error(std::string("held port: ") + std::strerror(errno));
        port_ = ntohs(address.sin_port);
    }
    std::uint16_t Port() const { return port_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // Whether anything listens on the port now.
    bool Answers() const {
        const tilemint::base::FileDescriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        return ::connect(probe.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }

private:
    tilemint::base::FileDescriptor socket_;
    std::uint16_t port_ = 0;
};

// What the stand-in noted, one line each; empty when it never ran.
QStringList Record(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

QStringList WithPrefix(const QStringList& lines, const QString& prefix) {
    QStringList found;
    for (const QString& line : lines)
        if (line.startsWith(prefix)) found << line;
    return found;
}

// Stops the stand-in a test started, by the process it noted, and waits until its port is free again.
class StandInStopper {
public:
    StandInStopper(QString record, const HeldPort& port) : record_(std::move(record)), port_(port) {}
    ~StandInStopper() {
        const QStringList pids = WithPrefix(Record(record_), QStringLiteral("pid "));
        if (pids.isEmpty()) return;
        ::kill(static_cast<pid_t>(pids.front().mid(4).toInt()), SIGTERM);
        QTRY_VERIFY_WITH_TIMEOUT(!port_.Answers(), 10'000);
    }

private:
    QString record_;
    const HeldPort& port_;
};

enum class At { HeldPort, AnotherHeldPort, EmptyAnswer, ClosedAtOnce };
enum class Program { StandIn, NotAProgram };

}  // namespace

Q_DECLARE_METATYPE(At)
Q_DECLARE_METATYPE(Program)

class ServiceStartTest : public QObject {
    Q_OBJECT

private slots:
    void serviceIsStartedOnlyWhenTheDefaultRefuses_data();
    void serviceIsStartedOnlyWhenTheDefaultRefuses();
    void shippedServiceIsTheBuildTreesOwn();
    void builtServiceTakesTheStartsArguments();
};

void ServiceStartTest::serviceIsStartedOnlyWhenTheDefaultRefuses_data() {
    QTest::addColumn<At>("asked");  // what the window asks; its default is always the held port
    QTest::addColumn<std::optional<std::string>>("noAutostart");
    QTest::addColumn<Program>("program");
    QTest::addColumn<bool>("started");
    const std::optional<std::string> unset;
    QTest::newRow("nothing listens: started, then asked") << At::HeldPort << unset << Program::StandIn << true;
    QTest::newRow("an empty answer is an answer") << At::EmptyAnswer << unset << Program::StandIn << false;
    QTest::newRow("a connection closed at once is an answer") << At::ClosedAtOnce << unset << Program::StandIn << false;
    QTest::newRow("TILEMINT_NO_AUTOSTART set")
        << At::HeldPort << std::optional<std::string>("1") << Program::StandIn << false;
    QTest::newRow("TILEMINT_NO_AUTOSTART set to nothing")
        << At::HeldPort << std::optional<std::string>("") << Program::StandIn << false;
    QTest::newRow("another address than the default") << At::AnotherHeldPort << unset << Program::StandIn << false;
    QTest::newRow("a start that fails") << At::HeldPort << unset << Program::NotAProgram << false;
}

void ServiceStartTest::serviceIsStartedOnlyWhenTheDefaultRefuses() {
    QFETCH(At, asked);
    QFETCH(std::optional<std::string>, noAutostart);
    QFETCH(Program, program);
    QFETCH(bool, started);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString record = folder.filePath(QStringLiteral("record"));
    const ScopedVariable recordVariable("TILEMINT_TEST_STAND_IN_RECORD", QFile::encodeName(record).toStdString());
    const ScopedVariable noAutostartVariable(tilemint::NoAutostartVariable, noAutostart);
    const ScopedVariable listenFds("LISTEN_FDS", "1");  // systemd's, meant for this process alone

    std::filesystem::path executable = TILEMINT_STAND_IN;
    if (program == Program::NotAProgram) {
        executable = QFile::encodeName(folder.filePath(QStringLiteral("tilemint-chartd"))).toStdString();
        QFile file(QString::fromStdString(executable.string()));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("neither a program nor a script\n");
        file.close();
        QVERIFY(file.setPermissions(file.permissions() | QFileDevice::ExeOwner));
    }

    const HeldPort port, anotherPort;
    const StandInStopper stopper(record, port);
    std::unique_ptr<LoopbackServer> server;
    if (asked == At::EmptyAnswer)
        server =
            std::make_unique<LoopbackServer>([](const std::string&, Connection& c) { c.Send(ResponseText(200, "")); });
    if (asked == At::ClosedAtOnce) server = std::make_unique<LoopbackServer>([](const std::string&, Connection&) {});
    const std::string address = server ? server->Url() : asked == At::AnotherHeldPort ? anotherPort.Url() : port.Url();
    // The program's default address is the server's where one answers, so that only the answer keeps the
    // service from starting.
    const LocalService onDemand{server ? server->Url() : port.Url(), executable};

    std::vector<QString> messages;
    TFrmMain window(address, onDemand, [&](QWidget*, const QString& text) { messages.push_back(text); });

    QCOMPARE(messages, std::vector<QString>{});  // a failed start says no more than the refusal would have
    QCOMPARE(!window.Image1->Picture().isNull(), started);
    const QStringList noted = Record(record);
    if (!started) {
        QCOMPARE(noted, QStringList{});
        if (server) {  // asked once; a look at whether anything listens sends no request
            std::vector<std::string> requests = server->Requests();
            std::erase(requests, std::string());
            QCOMPARE(requests.size(), std::size_t{1});
        }
        return;
    }
    QCOMPARE(WithPrefix(noted, QStringLiteral("argument ")),
             (QStringList{"argument --listen", QStringLiteral("argument 127.0.0.1:%1").arg(port.Port()),
                          "argument --exit-idle-after", "argument 300", "argument --only-user"}));
    QVERIFY2(!noted.contains(QStringLiteral("session %1").arg(::getsid(0))), "the service is in the program's session");
    QVERIFY2(!noted.contains(QStringLiteral("parent %1").arg(::getpid())), "the service is the program's child");
    for (const char* line : {"stream 0 devnull 1", "stream 1 devnull 1", "stream 2 devnull 1", "folder /",
                             "descriptors 0", "LISTEN_FDS unset"})
        QVERIFY2(noted.contains(QString::fromUtf8(line)), line);
    QCOMPARE(WithPrefix(noted, QStringLiteral("request ")),
             QStringList{StartUpRequest});  // asked once, after the start

    window.BtnGenerate->click();  // now it answers: asked straight away, not started again
    QVERIFY(!window.Image1->Picture().isNull());
    QCOMPARE(WithPrefix(Record(record), QStringLiteral("request ")), (QStringList{StartUpRequest, StartUpRequest}));
    QCOMPARE(WithPrefix(Record(record), QStringLiteral("pid ")).size(), 1);
}

void ServiceStartTest::shippedServiceIsTheBuildTreesOwn() {
    // This program runs from the build tree, where no tilemint-chartd stands beside it.
    QCOMPARE(QString::fromStdString(tilemint::ShippedServiceExecutable().string()),
             QString::fromUtf8(tilemint::BuiltServiceExecutable));
    QVERIFY(std::filesystem::exists(tilemint::BuiltServiceExecutable));
}

void ServiceStartTest::builtServiceTakesTheStartsArguments() {
    const ScopedVariable noAutostart(tilemint::NoAutostartVariable, std::nullopt);
    const HeldPort port;
    const std::string listen = "127.0.0.1:" + std::to_string(port.Port());
    std::vector<QString> messages;
    {
        TFrmMain window(port.Url(), LocalService{port.Url(), tilemint::BuiltServiceExecutable},
                        [&](QWidget*, const QString& text) { messages.push_back(text); });
        QVERIFY(!window.Image1->Picture().isNull());
    }
    QCOMPARE(messages, std::vector<QString>{});

    // The service started is found by its command line, which names the port this test holds.
    pid_t service = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream file(entry.path() / "cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (line.find(std::string("--listen") + '\0' + listen + '\0') != std::string::npos)
            service = static_cast<pid_t>(std::stoi(entry.path().filename().string()));
    }
    QVERIFY2(service > 0, "no tilemint-chartd runs on the held port");
    ::kill(service, SIGTERM);
    QTRY_VERIFY_WITH_TIMEOUT(!port.Answers(), 10'000);
}

QTEST_MAIN(ServiceStartTest)
#include "ServiceStartTest.moc"
