// The main window against a scripted chart service on loopback: layout, the runs it starts, what it shows.

#include "ui/Main.hpp"

#include "app/Icon.hpp"

#include "chart/Chart.hpp"
#include "chartd/http/ChartServer.hpp"
#include "platform/Errors.hpp"
#include "platform/Png.hpp"
#include "platform/ResponseBuffer.hpp"

#include "LoopbackServer.hpp"
#include "PngWriter.hpp"
#include "ScopedVariable.hpp"
#include "UnwritableFolder.hpp"
#include "tests/support/Sample.hpp"

#include <QAccessible>
#include <QAction>
#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QDrag>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with a predefined macro, Clang through __has_feature. Either
// way HeapInUse learns which allocator to ask.
#define TILEMINT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test has an #if of its own, because a preprocessor without __has_feature could not
// parse it inside the #elif above.
#define TILEMINT_ASAN 1
#endif
#endif
#ifdef TILEMINT_ASAN
// The sanitizer runtime's count (GCC ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <malloc.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using tilemint::ResponseBuffer;
using tilemint::TFrmMain;
using tilemint::test::Connection;
using tilemint::test::LoopbackServer;
using tilemint::test::ResponseText;
using tilemint::test::ScopedVariable;

namespace {

const std::string StartUpTarget(tilemint::test::SampleTarget);

// A picture whose every pixel differs from its neighbours and from the window's colour.
QImage Pattern(int width, int height, bool withAlpha = false) {
    // Red moves by 7 a column and green by 5 a row, modulo 256, so a shift or a scaling of the
    // drawn picture shows up as a wrong colour. Alpha runs from 55 to 254 and so is neither fully
    // clear nor opaque. Pixel (10, 4) becomes red 70, green 20, blue 186 and, with alpha, 95.
    QImage image(width, height, QImage::Format_RGBA8888);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixelColor(
                x, y, QColor((x * 7) % 256, (y * 5) % 256, 200 - (x + y) % 50, withAlpha ? 55 + (x * y) % 200 : 255));
    return image;
}

std::string PngBytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// The message the decoder itself gives for Body, which must fail with Kind.
QString DecoderMessage(const std::string& body, tilemint::PngError::Kind kind) {
    ResponseBuffer buffer(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
    try {
        tilemint::DecodePng(buffer);
    } catch (const tilemint::PngError& error) {
        // An error of another kind falls through to the fixed text below, so the caller's
        // comparison fails with a readable reason instead of matching by accident.
        if (error.kind() == kind) return QString::fromUtf8(error.what());
    }
    return QStringLiteral("(the decoder did not fail as expected)");
}

// A chart service whose answer the test sets between runs; it records each request's target.
class ChartService {
public:
    using Answer = std::function<void(Connection&)>;

    // The handler asks for the current answer at each request instead of keeping one, so what Set
    // stores between two runs is used by the next request.
    ChartService() : server_([this](const std::string&, Connection& c) { Current()(c); }) {}

    std::string Address() const { return server_.Url(); }
    void Set(Answer answer) {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    void ServePicture(const QImage& image) {
        // The picture is encoded once, here, and the lambda owns the bytes, so the image may go
        // before the request comes.
        Set([body = PngBytes(image)](Connection& c) {
            c.Send(ResponseText(200, body, "Content-Type: image/png\r\n"));
        });
    }
    std::vector<std::string> Targets() const {
        std::vector<std::string> targets;
        for (const std::string& head : server_.Requests()) {
            // Cuts the target out of the request line: in "GET /chart?x HTTP/1.1" the first blank
            // is at 3, so the target starts at 4 and ends before the next blank.
            const auto start = head.find(' ') + 1;
            targets.push_back(head.substr(start, head.find(' ', start) - start));
        }
        return targets;
    }

private:
    // Returns a copy made under the lock. The answer then runs without the lock, so a slow or long
    // one does not hold up Set, and replacing it meanwhile does not destroy the function being
    // run.
    Answer Current() {
        std::lock_guard lock(mutex_);
        return answer_;
    }

    std::mutex mutex_;
    // Until a test sets something else, the service answers 200 with an empty body, which the
    // window takes as no picture and no message.
    Answer answer_ = [](Connection& c) { c.Send(ResponseText(200, "")); };
    LoopbackServer server_;  // last, so that its thread stops before the answer goes
};

// A window whose messages are collected, not shown.
struct Window {
    // The callback keeps the address of this Window, so a Window must stay where it was built. The
    // constructor of TFrmMain already makes the first request, so messages may arrive before this
    // constructor is done.
    explicit Window(const std::string& address)
            : frm(std::make_unique<TFrmMain>(address, [this](QWidget*, const QString& text) {
                  messages.push_back(text);
                  // Noted at the moment of the message, since a wait cursor still set then would
                  // be gone by the time the test could look.
                  cursorOverridden.push_back(QGuiApplication::overrideCursor() != nullptr);
              })) {}

    TFrmMain* operator->() const { return frm.get(); }
    void Show() const {
        frm->show();
        // QVERIFY leaves its function with a bare return, which is why Show returns void.
        QVERIFY(QTest::qWaitForWindowExposed(frm.get()));
    }
    // Pixel of the window at Point inside the image area.
    QColor ImagePixel(QPoint point) const {
        // The image area starts at (8, 8) in the window, so Point counts from the area's corner.
        // Points past 320 fall on the window beside or below it, which the clipping test relies
        // on.
        return frm->grab(QRect(QPoint(8, 8) + point, QSize(1, 1))).toImage().pixelColor(0, 0);
    }
    QColor Background() const { return frm->palette().color(QPalette::Button); }

    std::vector<QString> messages;
    std::vector<bool> cursorOverridden;
    std::unique_ptr<TFrmMain> frm;  // last: its first run reports into the fields above
};

QStringList Strings(const std::vector<std::string>& list) {
    QStringList out;
    for (const auto& s : list) out << QString::fromStdString(s);
    return out;
}

// Data goes in last: its percent escapes, such as %0D, would otherwise stand in the text that a
// later arg() searches for place markers. Target("45x300") gives
// /chart?chs=45x300&cht=qr&chld=L&chl=Sample+Data%0D%0A.
QString Target(const QString& size, char level = 'L', const QString& data = QStringLiteral("Sample+Data%0D%0A")) {
    return QStringLiteral("/chart?chs=%1&cht=qr&chld=%2&chl=%3").arg(size).arg(QChar(level)).arg(data);
}

// Names the way a run goes wrong, so that a data row can carry it; the test turns it into a real
// answer. Inside ChartService the same word means the function type instead.
enum class Answer { EmptyBody, HtmlPage, CutPng, OverLimit, ClosedAtOnce };

// While an action runs, waits for the modal save dialog, notes where it starts, and then either picks
// Path in it or, when Path is empty, cancels it.
class SaveDialogDriver : public QObject {
public:
    // Must exist before the action is triggered: the dialog holds the caller in its own event
    // loop, and the timer ticking inside that loop is what finds the dialog and ends it.
    explicit SaveDialogDriver(QString path = {}) : path_(std::move(path)) {
        connect(&poll_, &QTimer::timeout, this, [this] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            // Stopped before the dialog is touched, so a further tick cannot act on it a second
            // time while it closes.
            poll_.stop();
            seen = true;
            startFiles = dialog->selectedFiles();
            acceptsSaving = dialog->acceptMode() == QFileDialog::AcceptSave;
            if (path_.isEmpty()) {
                dialog->reject();
                return;
            }
            dialog->selectFile(path_);
            // The cast is needed because accept() is protected in QFileDialog but public and
            // virtual in QDialog; the call still reaches the override.
            static_cast<QDialog*>(dialog)->accept();  // QFileDialog::accept, which checks the name as a user's would
        });
        poll_.start(5);
    }

    bool seen = false;
    bool acceptsSaving = false;
    QStringList startFiles;

private:
    QString path_;
    QTimer poll_;
};

// While an action runs, notes the popup menu that comes up (its owner and items) and closes it.
class MenuWatcher : public QObject {
public:
    // Like SaveDialogDriver, this has to be built before the menu is opened, because its timer
    // runs in the menu's event loop and closes it. If no menu comes up, owner stays null and the
    // lists stay empty, which the tests' comparisons reject.
    MenuWatcher() {
        connect(&poll_, &QTimer::timeout, this, [this] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (!menu) return;
            poll_.stop();
            // Owner and items are read before close(), after which the menu may no longer exist.
            owner = menu->parentWidget();
            for (const QAction* action : menu->actions()) {
                items << action->text();
                enabled << action->isEnabled();
                // A shortcut that the menu would not display is noted as an empty string, so keys
                // tells what the user sees and stays in step with items.
                keys << (action->isShortcutVisibleInContextMenu() ? action->shortcut().toString() : QString());
            }
            menu->close();
        });
        poll_.start(5);
    }

    QWidget* owner = nullptr;
    QStringList items, keys;
    QList<bool> enabled;

private:
    QTimer poll_;
};

// Size and format are compared first, which keeps the pixel loop inside both pictures. The empty
// picture that DecodeFile gives for a file it cannot open therefore differs from a real one.
bool SamePixels(const tilemint::Picture& a, const tilemint::Picture& b) {
    if (a.Width != b.Width || a.Height != b.Height || a.Format != b.Format) return false;
    for (std::uint32_t y = 0; y < a.Height; ++y)
        for (std::uint32_t x = 0; x < a.Width; ++x)
            if (!(tilemint::PixelAt(a, x, y) == tilemint::PixelAt(b, x, y))) return false;
    return true;
}

// Bytes the process has taken from the heap and not given back, by whichever allocator serves it.
std::int64_t HeapInUse() {
#ifdef TILEMINT_ASAN
    // The sanitizer brings its own allocator, and glibc's figures would not include what that one
    // hands out.
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    // glibc counts blocks mapped on their own in hblkhd and not in uordblks. A decoded picture of
    // several megabytes is commonly such a block, so both are added.
    const struct mallinfo2 heap = mallinfo2();
    return static_cast<std::int64_t>(heap.uordblks + heap.hblkhd);
#endif
}

// Reads the file back with the application's own decoder, so the result can be compared with what
// the image area holds, format included.
tilemint::Picture DecodeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const QByteArray bytes = file.readAll();
    ResponseBuffer buffer(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), std::size_t(bytes.size())));
    return tilemint::DecodePng(buffer);
}

}  // namespace

// Lets QtTest carry Answer in a data column. The macro specialises a Qt template, so it has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Answer)

class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest runs these slots in the order they are declared, and runs a slot once for each row
    // that its partner ending in _data adds. The order matters near the end, where one test
    // changes a setting of the whole process.
    void startUpMakesOneRequestAndShowsTheServedPicture_data();
    void startUpMakesOneRequestAndShowsTheServedPicture();
    void controlsStandWhereTheLayoutSays_data();
    void controlsStandWhereTheLayoutSays();
    void windowAndControlsStartWithTheirSettings();
    void tabRunsFromGenerateToTheLevelList();
    void pictureIsDrawnUnscaledFromTheCornerAndClipped_data();
    void pictureIsDrawnUnscaledFromTheCornerAndClipped();
    void largePictureIsKeptOnceBesideThePartDrawn();
    void sizeFieldsAreConvertedHeightFirst_data();
    void sizeFieldsAreConvertedHeightFirst();
    void sizeFieldsTakeThreeDigitsAndMayBeEmptied();
    void levelChangeRunsAtOnceWithTheCurrentFields();
    void failedRunLeavesTheImageAreaEmpty_data();
    void failedRunLeavesTheImageAreaEmpty();
    void unreachableServiceShowsNothing();
    void dataBoxReadsCrLfAndHoldsAtMost2000_data();
    void dataBoxReadsCrLfAndHoldsAtMost2000();
    void firstRunMessageIsAModalBoxReadOutBeforeTheWindow();
    void serviceWordsInAMessageBoxAreShownAsWritten_data();
    void serviceWordsInAMessageBoxAreShownAsWritten();
    void fieldsAreNamedForScreenReadersAndTiedToTheirLabels_data();
    void fieldsAreNamedForScreenReadersAndTiedToTheirLabels();
    void pictureIsAnImageNamedAfterItsData_data();
    void pictureIsAnImageNamedAfterItsData();
    void pictureNameFoldsTheWhiteSpaceQtFolds();
    void pictureMenuOffersCopyAndSaveOnlyWithAPicture_data();
    void pictureMenuOffersCopyAndSaveOnlyWithAPicture();
    void pictureKeysWorkWhereverTheFocusIs_data();
    void pictureKeysWorkWhereverTheFocusIs();
    void ctrlCInTheDataBoxStillCopiesItsText();
    void savePictureWritesTheShownPictureAsPng_data();
    void savePictureWritesTheShownPictureAsPng();
    void failedSaveSaysWhyAndLeavesNothing();
    void copyPicturePutsThePictureAtItsOwnSizeOnTheClipboard();
    void pictureDragsOutAsPng();
    void quitKeyClosesTheWindow();
    void windowIconNeedsNoSvgReader();
    void windowIconIsSetRightAfterTheFirstPaint();
    void serviceRefusalIsShownInItsOwnWords();
};

void MainWindowTest::startUpMakesOneRequestAndShowsTheServedPicture_data() {
    QTest::addColumn<QByteArray>("png");
    QTest::addColumn<QImage>("expected");

    const QImage colour = Pattern(300, 300, /*withAlpha=*/true);
    QTest::newRow("colour with alpha") << QByteArray::fromStdString(PngBytes(colour)) << colour;

    QImage grey(29, 300, QImage::Format_Grayscale8);
    // Values wrap at 256: the last pixel, (28, 299), is 551 and is stored as 39. Rows are reached
    // with scanLine because QImage pads them to four bytes, so 29 pixels take 32.
    for (int y = 0; y < grey.height(); ++y)
        for (int x = 0; x < grey.width(); ++x) grey.scanLine(y)[x] = static_cast<uchar>(x * 9 + y);
    QTest::newRow("8-bit grey") << QByteArray::fromStdString(PngBytes(grey)) << grey;

    // 1-bit grey, as QR codes are commonly served; written by libpng, not by Qt.
    tilemint::test::PngFixture fixture;
    fixture.Width = 21;
    fixture.Height = 13;
    fixture.ColorType = PNG_COLOR_TYPE_GRAY;
    fixture.BitDepth = 1;
    // The expected picture is filled in the same loop as the packed rows, in full black and white,
    // which is what the two 1-bit samples must decode to.
    QImage mono(21, 13, QImage::Format_RGB32);
    for (int y = 0; y < 13; ++y) {
        // 21 one-bit pixels need three bytes; the three low bits of the last byte are padding and
        // stay 0.
        std::vector<std::uint8_t> row(3, 0);
        for (int x = 0; x < 21; ++x) {
            const bool white = (x * 3 + y) % 5 < 2;
            // The leftmost pixel is the highest bit of its byte: x = 10 falls in byte 1 with the
            // mask 0x80 >> 2, that is 0x20.
            if (white) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
            mono.setPixel(x, y, white ? qRgb(255, 255, 255) : qRgb(0, 0, 0));
        }
        fixture.Rows.push_back(row);
    }
    const std::vector<std::uint8_t> bytes = tilemint::test::WritePng(fixture);
    QTest::newRow("1-bit grey") << QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
                                << mono;
}

void MainWindowTest::startUpMakesOneRequestAndShowsTheServedPicture() {
    QFETCH(QByteArray, png);
    QFETCH(QImage, expected);
    ChartService service;
    // The answer has to be in place before the window is built, since the start-up request is made
    // inside its constructor.
    service.Set([body = png.toStdString()](Connection& c) { c.Send(ResponseText(200, body)); });
    Window window(service.Address());

    QCOMPARE(service.Targets(), std::vector<std::string>{StartUpTarget});
    QVERIFY(!window->isVisible());
    // Both sides are brought to one format because QImage's equality also compares formats, and
    // the decoder need not pick the one the expected picture has.
    QCOMPARE(window->Image1->Picture().convertToFormat(QImage::Format_RGBA8888),
             expected.convertToFormat(QImage::Format_RGBA8888));
    QVERIFY(window.messages.empty());
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
}

void MainWindowTest::controlsStandWhereTheLayoutSays_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QRect>("geometry");
    // The margins are 8 pixels all round: the right-hand controls end at 647 (335 + 312, 337 +
    // 310, 572 + 75) in a window 655 wide, and picture and button both end at 329 (8 + 321, 304 +
    // 25) of 337.
    QTest::newRow("Image1") << "Image1" << QRect(8, 8, 321, 321);
    QTest::newRow("Label1") << "Label1" << QRect(335, 8, 23, 13);
    QTest::newRow("MemoData") << "MemoData" << QRect(335, 24, 312, 105);
    QTest::newRow("Label2") << "Label2" << QRect(335, 135, 19, 13);
    QTest::newRow("EditWidth") << "EditWidth" << QRect(335, 154, 69, 21);
    QTest::newRow("EditHeight") << "EditHeight" << QRect(412, 154, 69, 21);
    QTest::newRow("Label3") << "Label3" << QRect(335, 181, 100, 13);
    QTest::newRow("ComboBoxErrCorrLevel") << "ComboBoxErrCorrLevel" << QRect(337, 200, 310, 21);
    QTest::newRow("BtnGenerate") << "BtnGenerate" << QRect(572, 304, 75, 25);
}

void MainWindowTest::controlsStandWhereTheLayoutSays() {
    QFETCH(QString, control);
    QFETCH(QRect, geometry);
    ChartService service;
    Window window(service.Address());
    window.Show();
    const auto* widget = window->findChild<QWidget*>(control);
    QVERIFY(widget);
    QCOMPARE(widget->parentWidget(), window.frm.get());
    // Width is the one value that may differ, and just for labels: if the text of Label1 takes 26
    // pixels in the font in use, 26 is expected instead of 23. Position and height must still
    // match.
    QRect expected = geometry;
    if (const auto* label = qobject_cast<const QLabel*>(widget))  // a wider font than Tahoma widens the label
        expected.setWidth(std::max(geometry.width(), label->fontMetrics().horizontalAdvance(label->text())));
    QCOMPARE(widget->geometry(), expected);
}

void MainWindowTest::windowAndControlsStartWithTheirSettings() {
    ChartService service;
    Window window(service.Address());
    window.Show();

    QCOMPARE(window->windowTitle(), QStringLiteral("Tilemint"));
    QCOMPARE(window->size(), QSize(655, 337));
    // Equal minimum and maximum sizes are what keep the user from resizing the window, so the
    // fixed layout needs no rules for growing.
    QCOMPARE(window->minimumSize(), QSize(655, 337));
    QCOMPARE(window->maximumSize(), QSize(655, 337));
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Two pixels are allowed because centres are whole numbers, and halving an odd width or height
    // rounds.
    QVERIFY2((window->geometry().center() - screen.center()).manhattanLength() <= 2, "window is not centred");
    QVERIFY(window->autoFillBackground());
    QCOMPARE(window->palette().color(QPalette::Window), window->palette().color(QPalette::Button));

    const QFont font = window->font();
    QCOMPARE(font.pixelSize(), 11);
    // The expected family depends on the machine: Tahoma where it is installed, otherwise the
    // general system font. QFontInfo is asked on both sides because it names the font really used,
    // not the one requested.
    const QString expectedFamily = QFontDatabase::families().contains(QStringLiteral("Tahoma"))
                                       ? QStringLiteral("Tahoma")
                                       : QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
    QCOMPARE(QFontInfo(font).family(), expectedFamily);
    QCOMPARE(window->MemoData->font().pixelSize(), 11);

    QCOMPARE(window->Label1->text(), QStringLiteral("Data"));
    QCOMPARE(window->Label2->text(), QStringLiteral("Size"));
    QCOMPARE(window->Label3->text(), QStringLiteral("Error correction level"));
    QCOMPARE(window->BtnGenerate->text(), QStringLiteral("Generate"));
    QVERIFY(window->MemoData->Text() == u"Sample Data\r\n");
    QCOMPARE(window->MemoData->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    QCOMPARE(window->MemoData->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
    for (const QLineEdit* field : {window->EditWidth, window->EditHeight}) {
        QCOMPARE(field->text(), QStringLiteral("300"));
        QCOMPARE(field->maxLength(), 3);
    }

    const QComboBox* levels = window->ComboBoxErrCorrLevel;
    QVERIFY(!levels->isEditable());
    QCOMPARE(levels->count(), 4);
    QCOMPARE(levels->itemText(0), QStringLiteral("L  - [Default] Allows recovery of up to 7% data loss"));
    QCOMPARE(levels->itemText(1), QStringLiteral("M - Allows recovery of up to 15% data loss"));
    QCOMPARE(levels->itemText(2), QStringLiteral("Q - Allows recovery of up to 25% data loss"));
    QCOMPARE(levels->itemText(3), QStringLiteral("H - Allows recovery of up to 30% data loss"));
    QCOMPARE(levels->currentIndex(), 0);
}

void MainWindowTest::tabRunsFromGenerateToTheLevelList() {
    ChartService service;
    Window window(service.Address());
    window.Show();
    // Keyboard focus belongs to the active window, so focusWidget() would tell nothing before the
    // activation has arrived.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.frm.get()));

    // The five steps make a full circle: the focus starts on Generate, wraps round to the data box
    // and comes back to Generate at the end.
    const std::vector<QWidget*> expected{window->MemoData, window->EditWidth, window->EditHeight,
                                         window->ComboBoxErrCorrLevel, window->BtnGenerate};
    QCOMPARE(QApplication::focusWidget(), window->BtnGenerate);
    for (QWidget* next : expected) {
        // The key goes to whichever widget has the focus at that moment, as from a keyboard, so a
        // control that swallows Tab stops the chain and fails the next check.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), next);
    }
    QVERIFY(window->MemoData->Text() == u"Sample Data\r\n");  // the tab key moved on, it typed nothing
}

void MainWindowTest::pictureIsDrawnUnscaledFromTheCornerAndClipped_data() {
    QTest::addColumn<QSize>("size");
    QTest::newRow("smaller than the area") << QSize(40, 30);
    QTest::newRow("exactly the area") << QSize(321, 321);
    QTest::newRow("larger than the area") << QSize(400, 350);
}

void MainWindowTest::pictureIsDrawnUnscaledFromTheCornerAndClipped() {
    QFETCH(QSize, size);
    ChartService service;
    // The picture is opaque, so what is drawn can be compared with the served colours without
    // blending.
    const QImage served = Pattern(size.width(), size.height());
    service.ServePicture(served);
    Window window(service.Address());
    window.Show();

    const QRect area(0, 0, 321, 321);
    const QRect picture(QPoint(0, 0), size);
    const int w = size.width(), h = size.height();
    // The points lie on both sides of each edge. For 40 x 30, (39, 29) is the last picture pixel
    // and (40, 0), (0, 30) and (40, 30) lie just outside it. For 400 x 350 the area does the
    // cutting: (320, 320) is still picture, (321, 5) and (5, 321) are window.
    for (const QPoint point : {QPoint(0, 0), QPoint(1, 0), QPoint(w - 1, h - 1), QPoint(w, 0), QPoint(0, h),
                               QPoint(w, h), QPoint(160, 15), QPoint(320, 320), QPoint(321, 5), QPoint(5, 321)}) {
        // An offset of up to 324 is at most 332 in the window, short of the controls that begin at
        // 335.
        if (!QRect(0, 0, 325, 325).contains(point)) continue;  // further on stand other controls
        const QColor expected =
            area.contains(point) && picture.contains(point) ? served.pixelColor(point) : window.Background();
        QCOMPARE(window.ImagePixel(point).rgb(), expected.rgb());
    }
}

// A 16-bit colour picture with alpha, far larger than the area: the area keeps the decoded picture, which
// saving and copying need at its own size, and only the 321 x 321 part it draws beside it.
void MainWindowTest::largePictureIsKeptOnceBesideThePartDrawn() {
    // 1536 x 1536 pixels of 4 bytes are 9437184 bytes, exactly 9 MiB, which is large against the
    // rest of what a run leaves on the heap.
    constexpr int Side = 1536;
    const std::int64_t picture = std::int64_t{Side} * Side * 4;  // decoded to 8 bits a sample
    ChartService service;
    // Built while the service still gives its default empty answer, so the window holds no picture
    // when the heap is first measured.
    Window window(service.Address());
    window.Show();
    {
        // The block frees this image, 8 bytes a pixel and so 18 MiB, before the first measurement.
        // The encoded bytes stay with the service and are counted on both sides of the difference.
        QImage served(Side, Side, QImage::Format_RGBA64);
        served.fill(QColor(10, 200, 30, 128));
        service.ServePicture(served);
    }

    const std::int64_t before = HeapInUse();
    window->BtnGenerate->click();
    // Grabbing a pixel forces a paint, so whatever the area keeps for drawing is part of the
    // second measurement.
    const QColor drawn = window.ImagePixel(QPoint(320, 320));  // painted once at least
    const std::int64_t kept = HeapInUse() - before;

    QVERIFY(window.messages.empty());
    QVERIFY(window->Image1->Decoded());
    QCOMPARE(window->Image1->Decoded()->Width, std::uint32_t{Side});
    QVERIFY(drawn != window.Background());
    // Between 9 and 13.5 MiB may remain. The 321 x 321 part at 4 bytes a pixel adds about 0.4 MiB
    // and fits easily, while a second full copy would bring the sum to 18 MiB and fail.
    QVERIFY2(kept >= picture && kept < picture + picture / 2,
             qPrintable(QStringLiteral("%1 MiB kept for a picture of %2 MiB").arg(kept >> 20).arg(picture >> 20)));
}

void MainWindowTest::sizeFieldsAreConvertedHeightFirst_data() {
    QTest::addColumn<QString>("width");
    QTest::addColumn<QString>("height");
    QTest::addColumn<QString>("target");  // empty when no request may be made
    QTest::addColumn<QString>("message");
    // Neither field converts here, so the message tells which one was tried first: it quotes 1a,
    // the height, and without its blanks.
    QTest::newRow("both bad: the height's trimmed text") << "x"
                                                         << " 1a "
                                                         << ""
                                                         << "''1a'' is not a valid integer value";
    QTest::newRow("bad width") << "1 2"
                               << "300"
                               << ""
                               << "''1 2'' is not a valid integer value";
    QTest::newRow("empty width") << ""
                                 << "300"
                                 << ""
                                 << "'''' is not a valid integer value";
    // An empty field is quoted as nothing between the doubled quotes, which leaves four in a row.
    QTest::newRow("empty height") << "300"
                                  << ""
                                  << ""
                                  << "'''' is not a valid integer value";
    // Blanks before or after the digits are accepted and do not reach the request, unlike the
    // blank between digits in "1 2" above.
    QTest::newRow("digit and two blanks") << "7  "
                                          << "  7" << Target("7x7") << "";
    QTest::newRow("leading zero") << "045"
                                  << "300" << Target("45x300") << "";
    // Zero is a valid integer, so the window sends it and leaves the judgement to the service.
    QTest::newRow("zero by zero is sent") << "0"
                                          << "0" << Target("0x0") << "";
    QTest::newRow("width before height") << "120"
                                         << "80" << Target("120x80") << "";
}

void MainWindowTest::sizeFieldsAreConvertedHeightFirst() {
    QFETCH(QString, width);
    QFETCH(QString, height);
    QFETCH(QString, target);
    QFETCH(QString, message);
    ChartService service;
    service.ServePicture(Pattern(20, 20));
    Window window(service.Address());
    // A picture has to be there first; otherwise the check at the end could not tell a cleared
    // area from one that was empty from the start.
    QVERIFY(!window->Image1->Picture().isNull());

    // setText goes round the filter that typing passes through, which is how letters and blanks
    // get into the fields. The limit of three characters still applies, so " 1a " is held as "
    // 1a".
    window->EditWidth->setText(width);
    window->EditHeight->setText(height);
    window->BtnGenerate->click();

    const QStringList targets = Strings(service.Targets());
    // mid(1) drops the start-up request; what is left is the one from the click, or none when a
    // field did not convert.
    QCOMPARE(targets.mid(1), target.isEmpty() ? QStringList() : QStringList{target});
    QCOMPARE(window.messages, message.isEmpty() ? std::vector<QString>{} : std::vector<QString>{message});
    // The picture must be gone exactly when a message is expected: a field that does not convert
    // also clears the area.
    QCOMPARE(window->Image1->Picture().isNull(), !message.isEmpty());
}

void MainWindowTest::sizeFieldsTakeThreeDigitsAndMayBeEmptied() {
    ChartService service;
    Window window(service.Address());
    window.Show();
    QLineEdit* field = window->EditHeight;
    field->setFocus();
    field->selectAll();
    // Letters, the minus sign and blanks are refused one by one, leaving 1, 2 and 3; the 4 and the
    // 9 then find the field full.
    QTest::keyClicks(field, "a1-b2 c3 49");
    QCOMPARE(field->text(), QStringLiteral("123"));

    field->selectAll();
    QTest::keyClick(field, Qt::Key_Backspace);
    QCOMPARE(field->text(), QString());
    QTest::mouseClick(window->BtnGenerate, Qt::LeftButton);
    QCOMPARE(window.messages, std::vector<QString>{QStringLiteral("'''' is not a valid integer value")});
    QCOMPARE(field->text(), QString());
    // The one request is the start-up request: an empty height stops the run before anything is
    // sent.
    QCOMPARE(service.Targets().size(), std::size_t{1});
}

void MainWindowTest::levelChangeRunsAtOnceWithTheCurrentFields() {
    ChartService service;
    service.ServePicture(Pattern(10, 10));
    Window window(service.Address());
    window.Show();

    // The box ends with a line break, so text typed at the very end stands on a line of its own
    // and follows %0D%0A in the request.
    QTextCursor end = window->MemoData->textCursor();
    end.movePosition(QTextCursor::End);
    window->MemoData->setTextCursor(end);
    QTest::keyClicks(window->MemoData, "a b");
    // Selecting first makes the typing replace 300; in a full field three more digits would have
    // no room.
    window->EditWidth->selectAll();
    QTest::keyClicks(window->EditWidth, "120");
    QCOMPARE(service.Targets().size(), std::size_t{1});  // editing alone starts nothing

    QComboBox* levels = window->ComboBoxErrCorrLevel;
    levels->setFocus();
    const QString data = QStringLiteral("Sample+Data%0D%0Aa+b");
    QStringList expected{QString::fromStdString(StartUpTarget)};
    // Starts from L, so the keys lead to M, Q and H, stay on H, and go back to Q. The letter in
    // each pair is the level the list should stand on after the key.
    for (const auto& [key, level] :
         {std::pair{Qt::Key_Down, 'M'}, std::pair{Qt::Key_Down, 'Q'}, std::pair{Qt::Key_Down, 'H'},
          std::pair{Qt::Key_Down, 'H'}, std::pair{Qt::Key_Up, 'Q'}}) {
        const int before = levels->currentIndex();
        QTest::keyClick(levels, key);
        // A request is expected just when the index moved. Comparing the whole list after each key
        // also catches a run that starts twice or one key late.
        if (levels->currentIndex() != before) expected << Target("120x300", level, data);
        QCOMPARE(Strings(service.Targets()), expected);
    }
    // Five are the start-up request and the changes to M, Q, H and Q.
    QCOMPARE(expected.size(), 5);  // H then Down again is no change, and starts no run
    QVERIFY(window.messages.empty());
}

void MainWindowTest::failedRunLeavesTheImageAreaEmpty_data() {
    QTest::addColumn<Answer>("answer");
    QTest::newRow("empty body: no message") << Answer::EmptyBody;
    QTest::newRow("HTML error page: invalid header") << Answer::HtmlPage;
    QTest::newRow("PNG cut off: damaged data") << Answer::CutPng;
    QTest::newRow("body over the buffer's limit: out of memory") << Answer::OverLimit;
    QTest::newRow("connection closed at once: no message") << Answer::ClosedAtOnce;
}

void MainWindowTest::failedRunLeavesTheImageAreaEmpty() {
    QFETCH(Answer, answer);
    ChartService service;
    service.ServePicture(Pattern(300, 300));
    Window window(service.Address());
    window.Show();
    QVERIFY(!window->Image1->Picture().isNull());

    const std::string html = "<html><body><h1>404 Not Found</h1></body></html>";
    const std::string png = PngBytes(Pattern(300, 300));
    // Half the file still has its signature and first chunks, so the decoder gets past the header
    // and fails with Damaged, not InvalidHeader.
    const std::string half = png.substr(0, png.size() / 2);
    // Left empty for the answers that must pass without a message, the empty body and the closed
    // connection.
    QString expected;
    switch (answer) {
        case Answer::EmptyBody:
            service.Set([](Connection& c) { c.Send(ResponseText(200, "")); });
            break;
        case Answer::HtmlPage:
            service.Set([html](Connection& c) { c.Send(ResponseText(404, html, "Content-Type: text/html\r\n")); });
            expected = DecoderMessage(html, tilemint::PngError::Kind::InvalidHeader);
            break;
        case Answer::CutPng:
            // Announces the whole picture, sends half of it and hangs up.
            service.Set([png, half](Connection& c) {
                const std::string whole = ResponseText(200, png);
                // Keeps the head of the response and half of the body: with a picture of 1000
                // bytes and a head of 80, 1080 - (1000 - 500) = 580 bytes go out.
                c.Send(std::string_view(whole).substr(0, whole.size() - (png.size() - half.size())));
            });
            expected = DecoderMessage(half, tilemint::PngError::Kind::Damaged);
            break;
        case Answer::OverLimit:
            service.Set([](Connection& c) {
                // No length is announced, so the client cannot refuse from the head and has to
                // meet its limit while receiving. A failed Send means that it has hung up.
                if (!c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
                const std::string piece(1 << 20, 'x');
                // Sends 1 MiB pieces until more than MaxSize bytes have gone out. The loop also
                // ends when Send fails, which is how it stops once the window has given up.
                for (std::uint64_t sent = 0; sent <= ResponseBuffer::MaxSize && c.Send(piece); sent += piece.size()) {}
            });
            expected = QString::fromUtf8(tilemint::OutOfMemoryMessage);
            break;
        case Answer::ClosedAtOnce:
            service.Set([](Connection&) {});
            break;
    }
    window->BtnGenerate->click();

    QCOMPARE(service.Targets().size(), std::size_t{2});
    QVERIFY(window->Image1->Picture().isNull());
    QCOMPARE(window.messages, expected.isEmpty() ? std::vector<QString>{} : std::vector<QString>{expected});
    // By the time a message is handed over, the wait cursor must already be off, or the user would
    // read the box under it.
    QVERIFY(std::none_of(window.cursorOverridden.begin(), window.cursorOverridden.end(), [](bool b) { return b; }));
    QVERIFY(QGuiApplication::overrideCursor() == nullptr);
    // The first corner, the middle and the last corner must show the window's colour, so nothing
    // of the earlier picture remains on screen.
    for (const QPoint point : {QPoint(0, 0), QPoint(150, 150), QPoint(320, 320)})
        QCOMPARE(window.ImagePixel(point).rgb(), window.Background().rgb());
}

void MainWindowTest::unreachableServiceShowsNothing() {
    std::string address;
    {
        // Lives just long enough to be given a port. After the block nothing listens there, so
        // connecting to the address fails.
        LoopbackServer gone([](const std::string&, Connection&) {});
        address = gone.Url();
    }
    // The constructor already makes a failing request, and the click below makes another; both
    // have to stay silent.
    Window window(address);
    QVERIFY(window->Image1->Picture().isNull());
    QVERIFY(window.messages.empty());
    window->BtnGenerate->click();
    QVERIFY(window->Image1->Picture().isNull());
    QVERIFY(window.messages.empty());
}

void MainWindowTest::dataBoxReadsCrLfAndHoldsAtMost2000_data() {
    QTest::addColumn<int>("filled");     // letters in the box beforehand, the cursor at the end
    QTest::addColumn<QString>("typed");  // "\n" stands for the Enter key
    QTest::addColumn<QString>("pasted");
    QTest::addColumn<QString>("expectedTail");
    QTest::addColumn<int>("expectedLength");
    QTest::newRow("typed lines") << 0 << "ab\ncd\n"
                                 << ""
                                 << "ab\r\ncd\r\n"
                                 << 8;
    // Three kinds of line break each become CR LF: four letters and three breaks of two make 10.
    QTest::newRow("pasted LF, CR LF and CR breaks") << 0 << ""
                                                    << "a\nb\r\nc\rd"
                                                    << "a\r\nb\r\nc\r\nd" << 10;
    // Two places are left, so x and y go in and z is refused.
    QTest::newRow("typing stops at the limit") << 1998 << "xyz"
                                               << ""
                                               << "aaxy" << 2000;
    // Enter counts as two characters, and with one place left it must do nothing, not put in half
    // a break.
    QTest::newRow("Enter needs room for CR LF") << 1999 << "\n"
                                                << ""
                                                << "aaa" << 1999;
    QTest::newRow("paste cut to the room left")
        << 1000 << "" << QString(1500, u'p') << QString(1000, u'p').prepend(u'a') << 2000;
    // The b and the CR LF fill the three places left; the c is dropped.
    QTest::newRow("paste keeps whole line breaks") << 1997 << ""
                                                   << "b\r\nc"
                                                   << "ab\r\n"
                                                   << 2000;
    // The character takes two UTF-16 units and there is room for one, so none of it goes in.
    QTest::newRow("paste never splits a surrogate pair")
        << 1999 << "" << QString::fromUtf8("\xF0\x9F\x98\x80") << "aaa" << 1999;
}

void MainWindowTest::dataBoxReadsCrLfAndHoldsAtMost2000() {
    QFETCH(int, filled);
    QFETCH(QString, typed);
    QFETCH(QString, pasted);
    QFETCH(QString, expectedTail);
    QFETCH(int, expectedLength);
    ChartService service;
    Window window(service.Address());
    window.Show();
    tilemint::TMemo* memo = window->MemoData;
    memo->setPlainText(QString(filled, u'a'));
    memo->moveCursor(QTextCursor::End);
    memo->setFocus();

    for (const QChar c : typed) {
        if (c == u'\n')
            QTest::keyClick(memo, Qt::Key_Return);
        else
            QTest::keyClick(memo, c.toLatin1());
    }
    if (!pasted.isEmpty()) {
        // Goes through the clipboard and Ctrl+V, so that the box's own handling of a paste is what
        // gets tested.
        QGuiApplication::clipboard()->setText(pasted);
        QTest::keyClick(memo, Qt::Key_V, Qt::ControlModifier);
    }

    // Text() gives breaks as CR LF, so its size counts two for each, and Length() has to agree
    // with that count.
    const QString text = QString::fromStdU16String(memo->Text());
    QCOMPARE(text.size(), expectedLength);
    QCOMPARE(memo->Length(), expectedLength);
    QVERIFY2(text.endsWith(expectedTail), qPrintable(text.right(10)));

    window->BtnGenerate->click();  // what the box holds is what is sent
    QCOMPARE(service.Targets().back(), tilemint::ChartRequestUrl(300, 300, 0, memo->Text(), ""));
}

void MainWindowTest::firstRunMessageIsAModalBoxReadOutBeforeTheWindow() {
    ChartService service;
    service.Set([](Connection& c) { c.Send(ResponseText(500, "Internal error")); });

    // Flags and enumerations start with values that the checks below reject, such as windowVisible
    // = true and NonModal, so a field left unfilled does not pass.
    struct Seen {
        bool found = false, windowVisible = true, cursorOverridden = true;
        QString title, text;
        QMessageBox::StandardButtons buttons;
        Qt::WindowModality modality = Qt::NonModal;
        QAccessible::Role role = QAccessible::NoRole;
        QString spokenName, spokenText;  // what a screen reader is given
    } seen;
    QTimer poll;
    poll.setInterval(10);
    // The box blocks the constructor of TFrmMain, so this lambda, run by the box's own event loop,
    // is the one place where it can be looked at. It copies what it sees, and the checks follow
    // once the constructor is back.
    connect(&poll, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        poll.stop();
        // The values are matched to the members of Seen by position, so this list and the
        // declaration must keep the same order.
        seen = {true,
                box->parentWidget() && box->parentWidget()->isVisible(),
                QGuiApplication::overrideCursor() != nullptr,
                box->windowTitle(),
                box->text(),
                box->standardButtons(),
                box->windowModality(),
                QAccessible::queryAccessibleInterface(box)->role(),
                QAccessible::queryAccessibleInterface(box)->text(QAccessible::Name),
                QAccessible::queryAccessibleInterface(box)->text(QAccessible::Description)};
        // Without this click the box would stay open and the constructor below would not return.
        box->button(QMessageBox::Ok)->click();
    });
    poll.start();
    // Built without a message callback, unlike in Window, so the real message box is used.
    const TFrmMain window(service.Address());
    poll.stop();

    QVERIFY2(seen.found, "no message box came up");
    QCOMPARE(seen.title, QGuiApplication::applicationDisplayName());
    QCOMPARE(seen.text, DecoderMessage("Internal error", tilemint::PngError::Kind::InvalidHeader));
    QCOMPARE(seen.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(seen.modality, Qt::ApplicationModal);
    QCOMPARE(seen.role, QAccessible::AlertMessage);
    QCOMPARE(seen.spokenName, seen.title);
    QCOMPARE(seen.spokenText, seen.text);
    QVERIFY(!seen.windowVisible);
    QVERIFY(!seen.cursorOverridden);
    QVERIFY(window.Image1->Picture().isNull());
    QVERIFY(!window.isVisible());
}

void MainWindowTest::serviceWordsInAMessageBoxAreShownAsWritten_data() {
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("words");
    QTest::newRow("text with bold and a link")
        << QByteArray("text/plain")
        << QByteArray(R"(Service down: <b>bold</b> <a href="http://198.51.100.7/">details</a>)")
        << QString(R"(Service down: <b>bold</b> <a href="http://198.51.100.7/">details</a>)");
    // The entities in the title are decoded once, so the message holds a literal img tag. Read as
    // rich text, it would turn into a picture and the words would be lost.
    QTest::newRow("page title holding an escaped image")
        << QByteArray("text/html")
        << QByteArray(
               R"(<html><head><title>&lt;img src="http://198.51.100.7/x.png"&gt; Not found</title></head></html>)")
        << QString(R"(<img src="http://198.51.100.7/x.png"> Not found)");
}

void MainWindowTest::serviceWordsInAMessageBoxAreShownAsWritten() {
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(QString, words);
    const QString expected = QStringLiteral("The answer is not a PNG picture: ") + words;
    // Checks the test's own premise: were the text not one that Qt takes for rich text, the box
    // would show it unchanged whatever its format.
    QVERIFY2(Qt::mightBeRichText(expected), "Qt would show these words as they are anyway");
    ChartService service;
    service.Set([type = contentType.toStdString(), body = body.toStdString()](Connection& c) {
        c.Send(ResponseText(500, body, "Content-Type: " + type + "\r\n"));
    });

    struct Seen {
        bool found = false;
        // AutoText is the setting that lets Qt guess, and the checks below refuse it.
        Qt::TextFormat boxFormat = Qt::AutoText, labelFormat = Qt::AutoText;
        QString text, labelText;
    } seen;
    QTimer poll;
    poll.setInterval(10);
    connect(&poll, &QTimer::timeout, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        poll.stop();
        // The label the box draws its text with.
        const auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        // If the label is not found, the format stays AutoText and its text empty, so the checks
        // fail instead of reading through a null pointer.
        seen = {true, box->textFormat(), label ? label->textFormat() : Qt::AutoText, box->text(),
                label ? label->text() : QString()};
        box->button(QMessageBox::Ok)->click();
    });
    poll.start();
    const TFrmMain window(service.Address());
    poll.stop();

    QVERIFY2(seen.found, "no message box came up");
    QCOMPARE(seen.text, expected);
    QCOMPARE(seen.boxFormat, Qt::PlainText);
    QCOMPARE(seen.labelFormat, Qt::PlainText);
    QCOMPARE(seen.labelText, expected);
}

void MainWindowTest::fieldsAreNamedForScreenReadersAndTiedToTheirLabels_data() {
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("role");
    QTest::addColumn<QString>("label");
    QTest::newRow("data box") << "MemoData"
                              << "Data" << int(QAccessible::EditableText) << "Label1";
    QTest::newRow("width field") << "EditWidth"
                                 << "Width" << int(QAccessible::EditableText) << "Label2";
    // The one caption "Size" is tied to the width field, so the height field has no label and
    // depends on its own name.
    QTest::newRow("height field") << "EditHeight"
                                  << "Height" << int(QAccessible::EditableText) << "";
    QTest::newRow("level list") << "ComboBoxErrCorrLevel"
                                << "Error correction level" << int(QAccessible::ComboBox) << "Label3";
    QTest::newRow("the window itself") << "FrmMain"
                                       << "Tilemint" << int(QAccessible::Window) << "";
}

void MainWindowTest::fieldsAreNamedForScreenReadersAndTiedToTheirLabels() {
    QFETCH(QString, control);
    QFETCH(QString, name);
    QFETCH(int, role);
    QFETCH(QString, label);
    ChartService service;
    Window window(service.Address());
    window.Show();
    // findChild searches below the window and does not return the window itself, which is why that
    // row is told apart by its object name.
    auto* widget = window->objectName() == control ? window.frm.get() : window->findChild<QWidget*>(control);
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(field);
    QCOMPARE(field->text(QAccessible::Name), name);
    QCOMPARE(int(field->role()), role);
    if (auto* list = qobject_cast<QComboBox*>(widget)) {  // the value, and the item selected in its list
        // Two positions are tried because an interface stuck on the first entry would pass with 0
        // alone.
        for (const int index : {0, 2}) {
            list->setCurrentIndex(index);
            QCOMPARE(field->text(QAccessible::Value), list->currentText());
            QCOMPARE(field->childCount(), 1);
            QAccessibleTableInterface* items = field->child(0)->tableInterface();
            QVERIFY(items);
            QCOMPARE(items->rowCount(), list->count());
            QCOMPARE(items->selectedRows(), QList<int>{index});
        }
    }
    if (label.isEmpty()) return;
    const auto* caption = window->findChild<QLabel*>(label);
    QCOMPARE(caption->buddy(), widget);
    // A label with a buddy turns & into a keyboard mnemonic, which the captions are not meant to
    // have.
    QVERIFY2(!caption->text().contains(u'&'), "a caption gained a mnemonic");
    QAccessibleInterface* captionInterface = QAccessible::queryAccessibleInterface(const_cast<QLabel*>(caption));
    bool labelled = false;
    // One relation that leads to the field is enough; others may be reported beside it.
    for (const auto& [target, relation] : captionInterface->relations(QAccessible::Labelled))
        labelled = labelled || target->object() == widget;
    QVERIFY2(labelled, "the label is not reported as labelling its field");
}

void MainWindowTest::pictureIsAnImageNamedAfterItsData_data() {
    QTest::addColumn<QString>("data");
    QTest::addColumn<bool>("served");
    QTest::addColumn<QString>("name");
    const QString forty = QStringLiteral("0123456789").repeated(4);
    // The trailing line break is dropped, so no blank is left at the end of the name.
    QTest::newRow("start-up data") << "Sample Data\n" << true << "QR code: Sample Data";
    QTest::newRow("line breaks and runs of blanks fold") << "a\n\n  b\tc" << true << "QR code: a b c";
    QTest::newRow("exactly the kept length") << forty << true << "QR code: " + forty;
    // 43 characters are cut to 40, and the ellipsis comes on top of those.
    QTest::newRow("longer text is cut with an ellipsis") << forty + "xyz" << true << "QR code: " + forty + u'\u2026';
    // After 39 digits the pair would take units 40 and 41. Keeping 40 would split it, so the cut
    // moves back to 39.
    QTest::newRow("a surrogate pair is not split")
        << forty.left(39) + QString::fromUtf16(u"\U0001F600") + "z" << true << "QR code: " + forty.left(39) + u'\u2026';
    // The data box is filled here too: without a picture the name must not describe a code that is
    // not shown.
    QTest::newRow("empty answer") << "Sample Data\n" << false << "No picture";
}

void MainWindowTest::pictureIsAnImageNamedAfterItsData() {
    QFETCH(QString, data);
    QFETCH(bool, served);
    QFETCH(QString, name);
    ChartService service;
    if (served) service.ServePicture(Pattern(40, 30));
    Window window(service.Address());
    window.Show();
    // The start-up run used the box's first text, so the click is needed to give the picture this
    // row's data.
    window->MemoData->setPlainText(data);
    window->BtnGenerate->click();

    QAccessibleInterface* image = QAccessible::queryAccessibleInterface(window->Image1);
    QVERIFY(image);
    QCOMPARE(image->role(), QAccessible::Graphic);
    QCOMPARE(image->text(QAccessible::Name), name);
}

// The name is made by base::PictureName, which the service shares; its white space must stay the
// white space of QString::simplified, which the window used before, code unit for code unit.
void MainWindowTest::pictureNameFoldsTheWhiteSpaceQtFolds() {
    // The counter is 32 bits wide on purpose: a char16_t would wrap from 0xFFFF to 0 and the loop
    // would not end.
    for (char32_t c = 0; c <= 0xFFFF; ++c)
        QVERIFY2(tilemint::base::IsFoldedSpace(char16_t(c)) == QChar::isSpace(c), qPrintable(QString::number(c, 16)));
    // Mixes blanks that fold, among them the em space, the no-break space and U+0085, with U+200B,
    // which is not white space to Qt. The result is "a b c" followed by that character.
    const QString text = QStringLiteral(" \u2003a\u00A0\u00A0b\u0085\u3000c\u200B ");
    QCOMPARE(QString::fromStdU16String(tilemint::base::PictureName(text.toStdU16String())),
             QStringLiteral("QR code: ") + text.simplified());
}

void MainWindowTest::pictureMenuOffersCopyAndSaveOnlyWithAPicture_data() {
    QTest::addColumn<bool>("served");
    QTest::newRow("a picture is shown") << true;
    QTest::newRow("no picture") << false;
}

void MainWindowTest::pictureMenuOffersCopyAndSaveOnlyWithAPicture() {
    QFETCH(bool, served);
    ChartService service;
    if (served) service.ServePicture(Pattern(30, 20));
    Window window(service.Address());
    window.Show();
    // Known text is put there first, so that a copy without a picture can be seen to have left the
    // clipboard alone.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    {
        // Built before the event is sent, because opening the menu holds sendEvent until the
        // watcher closes it.
        const MenuWatcher menu;
        const QPoint at(10, 10);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, window->Image1->mapToGlobal(at));
        QApplication::sendEvent(window->Image1, &event);
        QCOMPARE(menu.owner, window->Image1);
        QCOMPARE(menu.items, (QStringList{QStringLiteral("Copy Picture"), QString::fromUtf8("Save Picture\u2026")}));
        // Both items are there even without a picture, but disabled.
        QCOMPARE(menu.enabled, (QList<bool>{served, served}));
        // The menu shows each item's key, in the platform's own spelling.
        QCOMPARE(menu.keys, (QStringList{QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C).toString(),
                                         QKeySequence(QKeySequence::Save).toString()}));
    }

    // A disabled action ignores trigger(), so without a picture the text must survive.
    window->Image1->CopyPictureAction->trigger();
    QCOMPARE(QGuiApplication::clipboard()->mimeData()->hasImage(), served);
    if (!served) QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));
}

void MainWindowTest::pictureKeysWorkWhereverTheFocusIs_data() {
    QTest::addColumn<QString>("focus");
    QTest::addColumn<bool>("served");
    QTest::newRow("data box") << "MemoData" << true;
    QTest::newRow("width field") << "EditWidth" << true;
    QTest::newRow("level list") << "ComboBoxErrCorrLevel" << true;
    QTest::newRow("Generate button") << "BtnGenerate" << true;
    QTest::newRow("data box, no picture") << "MemoData" << false;
}

void MainWindowTest::pictureKeysWorkWhereverTheFocusIs() {
    QFETCH(QString, focus);
    QFETCH(bool, served);
    ChartService service;
    if (served) service.ServePicture(Pattern(30, 20));
    Window window(service.Address());
    window.Show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.frm.get()));
    auto* widget = window->findChild<QWidget*>(focus);
    widget->setFocus();
    QCOMPARE(QApplication::focusWidget(), widget);
    // Text again, so that the later checks can tell a copied picture from what was there before.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));

    QTest::keySequence(widget, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_C));
    QCOMPARE(QGuiApplication::clipboard()->mimeData()->hasImage(), served);
    if (!served) QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

    {
        // Without a path the driver cancels the dialog, so this test writes no file.
        const SaveDialogDriver cancel;
        QTest::keySequence(widget, QKeySequence::Save);
        QCoreApplication::processEvents();
        // The dialog must come up just when there is a picture; with the action disabled the key
        // does nothing.
        QCOMPARE(cancel.seen, served);
    }
    // The offscreen platform has no window manager to give the window back its activation after a dialog.
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.frm.get()));
    QCOMPARE(QApplication::focusWidget(), widget);

    // The menu has to belong to the picture although the focus is on another control, and it opens
    // without a picture too, with its items disabled.
    for (const QKeySequence& key : {QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)}) {
        // Nor after a popup menu: the window is made active again before each key, or its shortcuts are
        // not looked at.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window.frm.get()));
        // A new watcher for each key, since one stops looking after its first menu.
        const MenuWatcher menu;
        QTest::keySequence(widget, key);
        QCoreApplication::processEvents();
        QVERIFY2(menu.owner == window->Image1, qPrintable(key.toString() + " did not open the picture's menu"));
        QCOMPARE(menu.enabled, (QList<bool>{served, served}));
    }
    QVERIFY(window->MemoData->Text() == u"Sample Data\r\n");  // no key was typed into the data box
    // Copying, saving and opening the menu work on the picture already held; one request means
    // that none of them fetched it again.
    QCOMPARE(service.Targets().size(), std::size_t{1});
}

void MainWindowTest::ctrlCInTheDataBoxStillCopiesItsText() {
    ChartService service;
    service.ServePicture(Pattern(30, 20));
    Window window(service.Address());
    window.Show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.frm.get()));
    window->MemoData->setFocus();
    window->MemoData->selectAll();

    QTest::keySequence(window->MemoData, QKeySequence::Copy);
    // The clipboard gets Qt's own line break, a single \n, while Text() gives CR LF for the same
    // content.
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Sample Data\n"));
    QVERIFY(!QGuiApplication::clipboard()->mimeData()->hasImage());
}

void MainWindowTest::savePictureWritesTheShownPictureAsPng_data() {
    QTest::addColumn<QImage>("served");
    QTest::addColumn<bool>("picturesFolder");  // whether the user has a Pictures folder
    QImage grey(29, 300, QImage::Format_Grayscale8);
    for (int y = 0; y < grey.height(); ++y)
        for (int x = 0; x < grey.width(); ++x) grey.scanLine(y)[x] = static_cast<uchar>(x * 9 + y);
    // Larger than the image area and partly transparent, so saving just the visible part, or the
    // picture blended with the window, would be noticed.
    QTest::newRow("colour with alpha, into Pictures") << Pattern(400, 350, /*withAlpha=*/true) << true;
    QTest::newRow("grey, into home without Pictures") << grey << false;
}

void MainWindowTest::savePictureWritesTheShownPictureAsPng() {
    QFETCH(QImage, served);
    QFETCH(bool, picturesFolder);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    // Set before the window exists, so the suggested folder comes from the temporary home.
    // Declared after that folder, the variables are put back before it is deleted.
    const ScopedVariable homeVariable("HOME", QFile::encodeName(home.path()).toStdString());
    // The configuration folder is moved as well, because a user-dirs.dirs file there could name
    // another Pictures folder.
    const ScopedVariable config("XDG_CONFIG_HOME",
                                QFile::encodeName(home.filePath(QStringLiteral(".config"))).toStdString());
    if (picturesFolder) QVERIFY(QDir(home.path()).mkdir(QStringLiteral("Pictures")));
    const QString expected = QDir(picturesFolder ? home.filePath(QStringLiteral("Pictures")) : home.path())
                                 .filePath(QStringLiteral("QR code.png"));

    ChartService service;
    service.ServePicture(served);
    Window window(service.Address());
    window.Show();
    {
        const SaveDialogDriver save(expected);
        window->Image1->SavePictureAction->trigger();
        QVERIFY2(save.seen, "no save dialog came up");
        QVERIFY(save.acceptsSaving);
        // The name the dialog offered at the start is checked, not the one the driver picked,
        // although the two are the same path.
        QCOMPARE(save.startFiles, QStringList{expected});
    }

    QVERIFY(window.messages.empty());
    QVERIFY2(QFile::exists(expected), qPrintable(expected));
    // Two separate readings: the application's decoder against the picture in the window, then
    // Qt's reader against the picture that was served.
    QVERIFY(SamePixels(DecodeFile(expected), *window->Image1->Decoded()));
    QCOMPARE(QImage(expected, "PNG").convertToFormat(QImage::Format_RGBA8888),
             served.convertToFormat(QImage::Format_RGBA8888));
    // Hidden files are listed too, so a temporary file left beside the result would be found.
    QCOMPARE(QDir(QFileInfo(expected).path()).entryList(QDir::Files | QDir::Hidden), QStringList{"QR code.png"});
}

void MainWindowTest::failedSaveSaysWhyAndLeavesNothing() {
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const QString path = folder.filePath(QStringLiteral("QR code.png"));
    ChartService service;
    service.ServePicture(Pattern(30, 20));
    Window window(service.Address());
    window.Show();
    {
        // The block gives write access back before the temporary folder has to be removed. The
        // lost capability concerns this thread, and trigger() runs the save on it.
        const tilemint::test::UnwritableFolder unwritable(QFile::encodeName(folder.path()).toStdString());
        const SaveDialogDriver save(path);
        window->Image1->SavePictureAction->trigger();
        QVERIFY(save.seen);
    }

    // The reason is the system's own text for EACCES, so the expected message follows the locale
    // instead of being fixed English.
    QCOMPARE(
        window.messages,
        std::vector<QString>{QStringLiteral("The picture could not be saved as \u201c%1\u201d: %2.")
                                 .arg(QDir::toNativeSeparators(path), QString::fromLocal8Bit(std::strerror(EACCES)))});
    // Neither an empty target nor a hidden temporary file may remain.
    QVERIFY(QDir(folder.path()).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
    QVERIFY(!window->Image1->Picture().isNull());  // the picture stays, and nothing was asked again
    QCOMPARE(service.Targets().size(), std::size_t{1});
}

void MainWindowTest::copyPicturePutsThePictureAtItsOwnSizeOnTheClipboard() {
    ChartService service;
    const QImage served = Pattern(400, 350, /*withAlpha=*/true);  // larger than the image area
    service.ServePicture(served);
    Window window(service.Address());
    // The window has not been shown, so copying must work from the decoded picture and not from
    // something painted.
    window->Image1->CopyPictureAction->trigger();

    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    QVERIFY(data->hasFormat(QStringLiteral("image/png")));
    const QImage png = QImage::fromData(data->data(QStringLiteral("image/png")), "PNG");
    // Pattern already makes RGBA8888, so converting the clipboard's side is enough for the
    // comparison.
    QCOMPARE(png.convertToFormat(QImage::Format_RGBA8888), served);
    // The picture is offered in two forms, PNG bytes and an image object, and both must keep its
    // alpha and full size.
    QCOMPARE(qvariant_cast<QImage>(data->imageData()).convertToFormat(QImage::Format_RGBA8888), served);
}

void MainWindowTest::pictureDragsOutAsPng() {
    ChartService service;
    const QImage served = Pattern(60, 40);
    service.ServePicture(served);
    Window window(service.Address());
    window.Show();

    const QPoint from(5, 5);
    QTest::mousePress(window->Image1, Qt::LeftButton, {}, from);
    // One pixel beyond the start distance, so the move counts as a drag and not as a shaky click:
    // with a distance of 10 the pointer goes 11 to the right. The left button is passed as held
    // down, not as the cause of the event.
    QMouseEvent move(QEvent::MouseMove, from + QPoint(QApplication::startDragDistance() + 1, 0),
                     window->Image1->mapToGlobal(from), Qt::NoButton, Qt::LeftButton, {});
    QApplication::sendEvent(window->Image1, &move);

    // The offscreen platform ends a drag at once; Qt deletes the drag object after it ran.
    const QPointer<QDrag> drag = window->Image1->findChild<QDrag*>();
    QVERIFY2(drag && drag->mimeData(), "no drag started");
    // Read now, because the drag's data goes with the drag object in the next step.
    const QStringList formats = drag->mimeData()->formats();
    const QImage dragged = QImage::fromData(drag->mimeData()->data(QStringLiteral("image/png")), "PNG");
    // Carries out the pending deletion at once. The QPointer then turns null, which shows that the
    // drag ran to its end.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY2(!drag, "the drag was not run");
    QVERIFY2(formats.contains(QStringLiteral("image/png")), qPrintable(formats.join(u' ')));
    QCOMPARE(dragged.convertToFormat(QImage::Format_RGBA8888), served);
}

void MainWindowTest::quitKeyClosesTheWindow() {
    ChartService service;
    Window window(service.Address());
    window.Show();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.frm.get()));
    // Sent to the data box and not to the window, so the shortcut has to work while a text field
    // is being used.
    QTest::keySequence(window->MemoData, QKeySequence(Qt::CTRL | Qt::Key_Q));
    QVERIFY(!window->isVisible());
}

void MainWindowTest::windowIconNeedsNoSvgReader() {
    // This setting belongs to the process and is not put back, so the tests declared after this
    // one run with it too.
    QCoreApplication::setLibraryPaths({});  // no image format plugins at all: only what QtGui reads itself
    QVERIFY(!QImageReader::supportedImageFormats().contains("svg"));
    const QIcon icon = tilemint::WindowIcon();
    QCOMPARE(icon.availableSizes().size(), qsizetype(std::size(tilemint::WindowIconSizes)));
    for (const int size : tilemint::WindowIconSizes) {
        const QImage image = icon.pixmap(QSize(size, size)).toImage();
        QCOMPARE(image.size(), QSize(size, size));
        // Looks at the middle and at one corner, so that a drawing with a hole in its centre still
        // counts as filled.
        QVERIFY2(image.pixelColor(size / 2, size / 2).alpha() > 0 || image.pixelColor(0, 0).alpha() > 0,
                 "the rendition is empty");
    }
}

void MainWindowTest::windowIconIsSetRightAfterTheFirstPaint() {
    // Clears what an earlier step may have set; an icon already there would make the check before
    // the first paint fail.
    QApplication::setWindowIcon(QIcon());
    tilemint::SetWindowIconAfterFirstPaint();
    QWidget window;
    window.resize(40, 40);
    // Events are handled while the window is still hidden, which shows that the icon waits for a
    // paint and not just for the event loop.
    QCoreApplication::processEvents();
    QVERIFY(QApplication::windowIcon().isNull());  // nothing has painted yet
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    // Retried for a while because the icon follows the paint through the event loop. A widget
    // without an icon of its own reports the application's, so windowIcon() on the window sees it.
    QTRY_VERIFY(!window.windowIcon().isNull());
    QCOMPARE(window.windowIcon().availableSizes().size(), qsizetype(std::size(tilemint::WindowIconSizes)));
}

void MainWindowTest::serviceRefusalIsShownInItsOwnWords() {
    // The real service in this process instead of a scripted answer, on a free port that BaseUrl()
    // reports once it has started.
    tilemint::chartd::ChartServer chartd({.Port = 0, .Threads = 1, .LogErrors = false});
    chartd.Start();
    Window window(chartd.BaseUrl());
    window.Show();
    QVERIFY(window.messages.empty());
    QVERIFY(!window->Image1->Picture().isNull());

    // 2000 bytes are chosen to depend on the level: the largest QR code holds 2953 bytes at level
    // L but 1273 at level H. Filling the box starts no run by itself.
    window->MemoData->setPlainText(QString(2000, u'a'));
    // Changing the level starts the run, so no click on Generate is needed, and the refusal comes
    // from this single request.
    window->ComboBoxErrCorrLevel->setCurrentIndex(3);  // H

    QCOMPARE(window.messages, std::vector<QString>{QStringLiteral(
                                  "The answer is not a PNG picture: the text (2000 bytes) does not fit in a QR code "
                                  "at level H")});
    QVERIFY(window->Image1->Picture().isNull());
}

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
