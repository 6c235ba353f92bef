#include "ui/Main.hpp"
#include "ui/PictureImage.hpp"
#include "ui/SavePicture.hpp"

#include "chart/Generate.hpp"
#include "chart/Levels.hpp"
#include "platform/Errors.hpp"
#include "platform/FontFamily.hpp"
#include "platform/Png.hpp"
#include "platform/ResponseBuffer.hpp"
#include "platform/Text.hpp"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDrag>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>

#include <algorithm>
#include <new>
#include <utility>

namespace tilemint {

namespace {

constexpr int MemoMaxLength = 2000;
// Largest size of the picture's thumbnail that follows the pointer while it is dragged.
constexpr QSize DragPreviewSize(96, 96);

bool IsLineBreak(QChar c) {
    return c == u'\n' || c == QChar::ParagraphSeparator || c == QChar::LineSeparator;
}

// Length as the generate action reads it: every line break is CR LF.
int CrLfLength(const QString& text) {
    int length = 0;
    for (QChar c : text) length += IsLineBreak(c) ? 2 : 1;
    return length;
}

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

// Qt's own list gives, on Linux, its current item as its name; this one gives its accessible name.
class ComboBoxAccessible : public QAccessibleWidget {
public:
    explicit ComboBoxAccessible(TComboBox* list) : QAccessibleWidget(list, QAccessible::ComboBox) {}

    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) return List()->currentText();
        return QAccessibleWidget::text(kind);
    }
    QAccessible::State state() const override {
        QAccessible::State state = QAccessibleWidget::state();
        state.hasPopup = true;
        state.expandable = true;
        const QAbstractItemView* list = List()->findChild<QAbstractItemView*>();
        state.expanded = list != nullptr && list->isVisible();
        state.collapsed = !state.expanded;
        return state;
    }
    // The list of items, as Qt's own gives it, so that a screen reader finds the selected one there.
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int index) const override {
        return index == 0 ? QAccessible::queryAccessibleInterface(List()->ItemList()) : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        return child != nullptr && child->object() == List()->findChild<QAbstractItemView*>() ? 0 : -1;
    }
    QStringList actionNames() const override {
        return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
    }
    void doAction(const QString& action) override {
        if (action == showMenuAction() || action == pressAction())
            List()->showPopup();
        else
            QAccessibleWidget::doAction(action);
    }

private:
    TComboBox* List() const { return static_cast<TComboBox*>(widget()); }
};

QAccessibleInterface* AccessibleFactory(const QString&, QObject* object) {
    // The image area is a picture to screen readers, not a bare widget.
    if (auto* image = qobject_cast<TImage*>(object)) return new QAccessibleWidget(image, QAccessible::Graphic);
    // The application's window (AT-SPI's frame), which screen readers name and list as such; Qt makes a plain
    // top-level widget a client area.
    if (auto* window = qobject_cast<TFrmMain*>(object)) return new QAccessibleWidget(window, QAccessible::Window);
    if (auto* list = qobject_cast<TComboBox*>(object)) return new ComboBoxAccessible(list);
    return nullptr;
}

void InstallAccessibleFactory() {
    static const bool installed = (QAccessible::installFactory(&AccessibleFactory), true);
    (void)installed;
}

const QString NoPictureName = QStringLiteral("No picture");

QString PictureName(const std::u16string& data) {
    return QString::fromStdU16String(base::PictureName(data));
}

// Keys that open the image area's menu from anywhere in the window: the menu key, and Shift+F10 for
// keyboards without one.
const QList<QKeySequence> MenuKeys{QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)};
const QKeySequence CopyPictureKey(Qt::CTRL | Qt::SHIFT | Qt::Key_C);

// An action of the image area whose keys work wherever the focus is in the window, and show in its menu.
QAction* WindowAction(const QString& text, const QList<QKeySequence>& keys, QWidget* owner) {
    auto* action = new QAction(text, owner);
    action->setShortcuts(keys);
    action->setShortcutContext(Qt::WindowShortcut);
    action->setShortcutVisibleInContextMenu(true);
    owner->addAction(action);
    return action;
}

QList<QKeySequence> QuitKeys() {
    QList<QKeySequence> keys = QKeySequence::keyBindings(QKeySequence::Quit);
    if (keys.isEmpty()) keys.append(QKeySequence(Qt::CTRL | Qt::Key_Q));
    return keys;
}

}  // namespace

TImage::TImage(QWidget* parent)
        : QWidget(parent),
          CopyPictureAction(WindowAction(QStringLiteral("Copy Picture"), {CopyPictureKey}, this)),
          SavePictureAction(
              WindowAction(QStringLiteral("Save Picture\u2026"), QKeySequence::keyBindings(QKeySequence::Save), this)) {
    InstallAccessibleFactory();
    CopyPictureAction->setEnabled(false);
    SavePictureAction->setEnabled(false);
    connect(CopyPictureAction, &QAction::triggered, this, &TImage::CopyPicture);
    QAction* menuKeys = WindowAction(QString(), MenuKeys, this);
    connect(menuKeys, &QAction::triggered, this, [this] { PopUpMenu(rect().center()); });
    setAccessibleName(NoPictureName);
}

void TImage::SetPicture(tilemint::Picture decoded, const QString& description) {
    ClearPicture();
    if (decoded.Width == 0 || decoded.Height == 0) return;
    decoded_ = std::move(decoded);
    try {
        shown_ = ShownPart();
    } catch (...) {
        decoded_.reset();
        throw;
    }
    CopyPictureAction->setEnabled(true);
    SavePictureAction->setEnabled(true);
    setAccessibleName(description);
    update();
}

void TImage::ClearPicture() {
    decoded_.reset();
    shown_ = QImage();
    CopyPictureAction->setEnabled(false);
    SavePictureAction->setEnabled(false);
    setAccessibleName(NoPictureName);
    update();
}

QImage TImage::ShownPart() const {
    if (!decoded_) return {};
    const QImage part = ToImage(*decoded_, size());
    // Drawn in the form the screen takes: another would be converted at every paint, on a pool of threads
    // started for the purpose. An opaque RGB32 part is kept as it is.
    if (part.isNull() || part.format() == QImage::Format_RGB32) return part;
    QImage shown =
        part.convertToFormat(part.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (shown.isNull()) throw OutOfMemoryError();
    return shown;
}

void TImage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (!decoded_) return;
    try {
        shown_ = ShownPart();
    } catch (const Error&) {
        ClearPicture();
    }
}

QImage TImage::Picture() const {
    return decoded_ ? ToImage(*decoded_) : QImage();
}

std::unique_ptr<QMimeData> TImage::PictureMimeData() const {
    if (!decoded_) return nullptr;
    QImage picture;
    try {
        picture = ToImage(*decoded_);
    } catch (const Error&) {
        return nullptr;
    }
    auto mime = std::make_unique<QMimeData>();
    QByteArray png;
    QBuffer device(&png);
    if (device.open(QIODevice::WriteOnly) && picture.save(&device, "PNG"))
        mime->setData(QStringLiteral("image/png"), png);
    mime->setImageData(picture);
    return mime;
}

void TImage::CopyPicture() {
    if (std::unique_ptr<QMimeData> mime = PictureMimeData()) QGuiApplication::clipboard()->setMimeData(mime.release());
}

void TImage::paintEvent(QPaintEvent*) {
    if (shown_.isNull()) return;
    QPainter painter(this);
    painter.drawImage(QPoint(0, 0), shown_);
}

void TImage::PopUpMenu(QPoint at) {
    QMenu menu(this);
    menu.addAction(CopyPictureAction);
    menu.addAction(SavePictureAction);
    menu.exec(mapToGlobal(at));
}

void TImage::contextMenuEvent(QContextMenuEvent* event) {
    PopUpMenu(event->pos());
}

void TImage::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) pressedAt_ = event->position().toPoint();
    QWidget::mousePressEvent(event);
}

void TImage::mouseMoveEvent(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton) || !decoded_ ||
        (event->position().toPoint() - pressedAt_).manhattanLength() < QApplication::startDragDistance())
        return;
    std::unique_ptr<QMimeData> mime = PictureMimeData();
    if (!mime) return;
    const QPixmap preview =
        QPixmap::fromImage(qvariant_cast<QImage>(mime->imageData()).scaled(DragPreviewSize, Qt::KeepAspectRatio));
    auto* drag = new QDrag(this);
    drag->setMimeData(mime.release());
    drag->setPixmap(preview);
    drag->exec(Qt::CopyAction);
}
TComboBox::TComboBox(QWidget* parent) : QComboBox(parent) {
    InstallAccessibleFactory();
    // The list's selection follows the current item even while the list is closed: a screen reader reads the
    // value from there, the name being the field's own. A list not made yet is selected in when it is.
    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        if (auto* list = findChild<QAbstractItemView*>()) SelectCurrentItem(list);
    });
}

QAbstractItemView* TComboBox::ItemList() {
    QAbstractItemView* list = view();
    SelectCurrentItem(list);
    return list;
}

void TComboBox::SelectCurrentItem(QAbstractItemView* list) const {
    list->selectionModel()->select(model()->index(currentIndex(), modelColumn()), QItemSelectionModel::ClearAndSelect);
}

TMemo::TMemo(int maxLength, QWidget* parent) : QPlainTextEdit(parent), maxLength_(maxLength) {}

std::u16string TMemo::Text() const {
    QString text = toPlainText();
    text.replace(u'\n', QStringLiteral("\r\n"));
    return text.toStdU16String();
}

int TMemo::Length() const {
    return CrLfLength(toPlainText());
}

int TMemo::Room() const {
    return maxLength_ - (Length() - CrLfLength(textCursor().selectedText()));
}

QString TMemo::Fit(QString text) const {
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    int room = Room();
    qsizetype keep = 0;
    while (keep < text.size()) {
        const int cost = IsLineBreak(text[keep]) ? 2 : 1;
        if (cost > room) break;
        room -= cost;
        ++keep;
    }
    if (keep > 0 && keep < text.size() && text[keep - 1].isHighSurrogate()) --keep;
    text.truncate(keep);
    return text;
}

void TMemo::keyPressEvent(QKeyEvent* event) {
    const bool lineBreak = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const QString typed = lineBreak ? QStringLiteral("\n") : event->text();
    const bool inserts = lineBreak || (!typed.isEmpty() && typed.front().isPrint());
    if (inserts && Fit(typed).size() < typed.size()) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void TMemo::insertFromMimeData(const QMimeData* source) {
    if (!source || !source->hasText()) return;
    textCursor().insertText(Fit(source->text()));
    ensureCursorVisible();
}

void TMemo::inputMethodEvent(QInputMethodEvent* event) {
    const QString fitted = Fit(event->commitString());
    if (fitted.size() == event->commitString().size()) {
        QPlainTextEdit::inputMethodEvent(event);
        return;
    }
    QInputMethodEvent cut(event->preeditString(), event->attributes());
    cut.setCommitString(fitted, event->replacementStart(), event->replacementLength());
    QPlainTextEdit::inputMethodEvent(&cut);
}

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
    setObjectName(QStringLiteral("FrmMain"));
    // Named as the fields are, so that the controls can be found by name as well.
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

    MemoData->setPlainText(QStringLiteral("Sample Data\n"));
    MemoData->setLineWrapMode(QPlainTextEdit::NoWrap);
    MemoData->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoData->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoData->setTabChangesFocus(true);

    ComboBoxErrCorrLevel->setEditable(false);
    for (const ErrCorrLevel& level : ErrCorrLevels)
        ComboBoxErrCorrLevel->addItem(QString::fromUtf8(level.Item.data(), static_cast<qsizetype>(level.Item.size())));
    ComboBoxErrCorrLevel->setCurrentIndex(0);

    for (QWidget* passive : {static_cast<QWidget*>(Image1), static_cast<QWidget*>(Label1),
                             static_cast<QWidget*>(Label2), static_cast<QWidget*>(Label3)})
        passive->setFocusPolicy(Qt::NoFocus);
    Label1->setBuddy(MemoData);
    Label2->setBuddy(EditWidth);
    Label3->setBuddy(ComboBoxErrCorrLevel);
    MemoData->setAccessibleName(QStringLiteral("Data"));
    EditWidth->setAccessibleName(QStringLiteral("Width"));
    EditHeight->setAccessibleName(QStringLiteral("Height"));
    ComboBoxErrCorrLevel->setAccessibleName(QStringLiteral("Error correction level"));

    setTabOrder(BtnGenerate, MemoData);
    setTabOrder(MemoData, EditWidth);
    setTabOrder(EditWidth, EditHeight);
    setTabOrder(EditHeight, ComboBoxErrCorrLevel);
    BtnGenerate->setFocus();

    // Connected only once the list is filled, so that filling it starts no run.
    connect(BtnGenerate, &QPushButton::clicked, this, &TFrmMain::BtnGenerateClick);
    connect(ComboBoxErrCorrLevel, &QComboBox::currentIndexChanged, this, &TFrmMain::BtnGenerateClick);
    connect(Image1->SavePictureAction, &QAction::triggered, this, &TFrmMain::SavePicture);

    auto* quit = new QAction(this);
    quit->setShortcuts(QuitKeys());
    addAction(quit);
    connect(quit, &QAction::triggered, this, &QWidget::close);

    FormCreate();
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
