#include "ui/Main.hpp"
#include "ui/Accessible.hpp"
#include "ui/SavePicture.hpp"

#include "chart/Generate.hpp"
#include "chart/Levels.hpp"
#include "platform/Errors.hpp"
#include "platform/FontFamily.hpp"
#include "platform/Png.hpp"
#include "platform/ResponseBuffer.hpp"
#include "platform/Text.hpp"

#include <QAction>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>

#include <algorithm>
#include <new>
#include <utility>

namespace tilemint {

namespace {

constexpr int MemoMaxLength = 2000;

// Restores the cursor on every path out of the request, before any message box comes up.
class WaitCursor {
public:
    WaitCursor() { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QGuiApplication::restoreOverrideCursor(); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

const std::string WindowFontFamily = "Tahoma";

// Tahoma where it is installed, else the desktop's own font. Asked of fontconfig first: Qt, given a family
// it does not have, looks for a substitute through the whole font configuration, which cost more than
// the question.
QFont WindowFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (FontFamilyInstalled(WindowFontFamily))
        font.setFamilies({QString::fromStdString(WindowFontFamily), font.family()});
    font.setPixelSize(11);
    return font;
}

QLineEdit* SizeField(QWidget* parent) {
    auto* field = new QLineEdit(QStringLiteral("300"), parent);
    field->setMaxLength(3);
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,3}")), field));
    return field;
}

QLabel* Caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

// The widths are those of the captions in Tahoma; a wider fallback font widens the label to its caption,
// as an auto-sized label would, rather than cutting the caption off.
void PlaceLabel(QLabel* label, QRect geometry) {
    geometry.setWidth(std::max(geometry.width(), label->fontMetrics().horizontalAdvance(label->text())));
    label->setGeometry(geometry);
}

QString PictureName(const std::u16string& data) {
    return QString::fromStdU16String(base::PictureName(data));
}

QList<QKeySequence> QuitKeys() {
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (keys.isEmpty()) keys.append(QKeySequence(Qt::CTRL | Qt::Key_Q));
    return keys;
}

}  // namespace

void BeginWindowFontCheck() {
    BeginFontFamilyCheck(WindowFontFamily);
}

void ShowMessageBox(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::NoIcon, QGuiApplication::applicationDisplayName(), QString(), QMessageBox::Ok, parent);
    // The text may quote the service's own words, which are never read as markup.
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setAccessibleDescription(text);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

TFrmMain::TFrmMain(std::string serviceAddress, MessageSink showMessage, QWidget* parent)
        : TFrmMain(std::move(serviceAddress), LocalService{std::string(ChartServiceAddress), {}},
                   std::move(showMessage), parent) {}

TFrmMain::TFrmMain(std::string serviceAddress, LocalService onDemand, MessageSink showMessage, QWidget* parent)
        : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint),
          // The window's font is set before its first control is made, so that no control lays its text
          // out once in the default font and again in this one.
          BtnGenerate((setFont(WindowFont()), new QPushButton(QStringLiteral("Generate"), this))),
          Image1(new TImage(this)),
          MemoData(new TMemo(MemoMaxLength, this)),
          Label1(Caption(QStringLiteral("Data"), this)),
          EditWidth(SizeField(this)),
          Label2(Caption(QStringLiteral("Size"), this)),
          EditHeight(SizeField(this)),
          ComboBoxErrCorrLevel(new TComboBox(this)),
          Label3(Caption(QStringLiteral("Error correction level"), this)),
          serviceAddress_(std::move(serviceAddress)),
          onDemand_(std::move(onDemand)),
          showMessage_(showMessage ? std::move(showMessage) : MessageSink(&ShowMessageBox)) {
    InstallAccessibleFactory();
    NameControls();
    PlaceControls();
    FillControls();
    ArrangeFocus();
    ConnectControls();
    FormCreate();
}

// Named as the fields are, so that the controls can be found by name as well.
void TFrmMain::NameControls() {
    setObjectName(QStringLiteral("FrmMain"));
    BtnGenerate->setObjectName(QStringLiteral("BtnGenerate"));
    Image1->setObjectName(QStringLiteral("Image1"));
    MemoData->setObjectName(QStringLiteral("MemoData"));
    Label1->setObjectName(QStringLiteral("Label1"));
    EditWidth->setObjectName(QStringLiteral("EditWidth"));
    Label2->setObjectName(QStringLiteral("Label2"));
    EditHeight->setObjectName(QStringLiteral("EditHeight"));
    ComboBoxErrCorrLevel->setObjectName(QStringLiteral("ComboBoxErrCorrLevel"));
    Label3->setObjectName(QStringLiteral("Label3"));
    setWindowTitle(QStringLiteral("Tilemint"));
    MemoData->setAccessibleName(QStringLiteral("Data"));
    EditWidth->setAccessibleName(QStringLiteral("Width"));
    EditHeight->setAccessibleName(QStringLiteral("Height"));
    ComboBoxErrCorrLevel->setAccessibleName(QStringLiteral("Error correction level"));
}

void TFrmMain::PlaceControls() {
    setFixedSize(655, 337);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colours.color(QPalette::Button));
    setPalette(colours);
    setAutoFillBackground(true);

    Image1->setGeometry(8, 8, 321, 321);
    PlaceLabel(Label1, QRect(335, 8, 23, 13));
    MemoData->setGeometry(335, 24, 312, 105);
    PlaceLabel(Label2, QRect(335, 135, 19, 13));
    EditWidth->setGeometry(335, 154, 69, 21);
    EditHeight->setGeometry(412, 154, 69, 21);
    PlaceLabel(Label3, QRect(335, 181, 100, 13));
    ComboBoxErrCorrLevel->setGeometry(337, 200, 310, 21);
    BtnGenerate->setGeometry(572, 304, 75, 25);
}

void TFrmMain::FillControls() {
    MemoData->setPlainText(QStringLiteral("Sample Data\n"));
    MemoData->setLineWrapMode(QPlainTextEdit::NoWrap);
    MemoData->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoData->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoData->setTabChangesFocus(true);

    ComboBoxErrCorrLevel->setEditable(false);
    for (const ErrCorrLevel& level : ErrCorrLevels)
        ComboBoxErrCorrLevel->addItem(QString::fromUtf8(level.Item.data(), static_cast<qsizetype>(level.Item.size())));
    ComboBoxErrCorrLevel->setCurrentIndex(0);
}

void TFrmMain::ArrangeFocus() {
    for (QWidget* passive : {static_cast<QWidget*>(Image1), static_cast<QWidget*>(Label1),
                             static_cast<QWidget*>(Label2), static_cast<QWidget*>(Label3)})
        passive->setFocusPolicy(Qt::NoFocus);
    Label1->setBuddy(MemoData);
    Label2->setBuddy(EditWidth);
    Label3->setBuddy(ComboBoxErrCorrLevel);

    setTabOrder(BtnGenerate, MemoData);
    setTabOrder(MemoData, EditWidth);
    setTabOrder(EditWidth, EditHeight);
    setTabOrder(EditHeight, ComboBoxErrCorrLevel);
    BtnGenerate->setFocus();
}

// Made once the list is filled, so that filling it starts no run.
void TFrmMain::ConnectControls() {
    connect(BtnGenerate, &QPushButton::clicked, this, &TFrmMain::BtnGenerateClick);
    connect(ComboBoxErrCorrLevel, &QComboBox::currentIndexChanged, this, &TFrmMain::BtnGenerateClick);
    connect(Image1->SavePictureAction, &QAction::triggered, this, &TFrmMain::SavePicture);

    auto* quit = new QAction(this);
    quit->setShortcuts(QuitKeys());
    addAction(quit);
    connect(quit, &QAction::triggered, this, &QWidget::close);
}

void TFrmMain::FormCreate() {
    BtnGenerateClick();
}

void TFrmMain::setVisible(bool visible) {
    if (visible && !centred_) {
        centred_ = true;
        // Placed before the native window exists, so the client area is what is centred: the frame's size
        // is not known until the window is mapped, and moving the window once it exists costs a round trip
        // to the window system before the first frame.
        QRect area = geometry();
        area.moveCenter(screen()->availableGeometry().center());
        setGeometry(area);
    }
    QWidget::setVisible(visible);
}

void TFrmMain::BtnGenerateClick() {
    Image1->ClearPicture();
    ResponseBuffer buffer;
    try {
        const std::u16string text = MemoData->Text();
        const auto level = static_cast<LevelIndex>(ComboBoxErrCorrLevel->currentIndex());
        const std::int32_t height = StrToInt(Trim(EditHeight->text().toStdU16String()));
        const std::int32_t width = StrToInt(Trim(EditWidth->text().toStdU16String()));
        const WaitCursor wait;
        Generated generated = GenerateQrCode(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                                             level, text, buffer, serviceAddress_, &onDemand_);
        if (!generated.Refusal.empty())
            showMessage_(this, QString::fromStdString(generated.Refusal));
        else if (generated.Drawn)
            Image1->SetPicture(std::move(*generated.Drawn), PictureName(text));
    } catch (const Error& error) {
        showMessage_(this, QString::fromUtf8(error.what()));
    } catch (const std::bad_alloc&) {
        showMessage_(this, QString::fromUtf8(OutOfMemoryMessage));
    }
}

void TFrmMain::SavePicture() {
    // A copy: the dialog runs an event loop of its own, and the picture must not change under it.
    if (const tilemint::Picture* shown = Image1->Decoded())
        SavePictureAs(this, tilemint::Picture(*shown), showMessage_);
}

}  // namespace tilemint
