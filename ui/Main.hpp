#pragma once
// Unit Main: the program's one window, TFrmMain, and the generate action that fills its image area.

#include "chart/LocalService.hpp"
#include "chart/ServiceAddress.hpp"
#include "platform/Png.hpp"

#include "base/PictureName.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QImage>
#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QAction;
class QLabel;
class QLineEdit;
class QMimeData;
class QPushButton;

namespace tilemint {

// The image area: draws its picture at the picture's own size from its top-left corner, clipped at its
// own edges, never scaled; draws nothing at all (the parent's colour shows) while it holds no picture.
// It keeps the picture once, as decoded, and beside it only the part it draws, in the form the screen takes.
// Screen readers see it as an image named by the description given with the picture, or "No picture".
// The picture can be copied or saved from its context menu, whose items show their keys, and dragged out,
// at its own size, as "image/png". The keys of both items, and the menu key and Shift+F10 that open the
// menu, work wherever the focus is in the window.
class TImage : public QWidget {
    Q_OBJECT

public:
    explicit TImage(QWidget* parent = nullptr);

    // The picture held, at its own size, made afresh from Decoded(): a null QImage when empty. Raises
    // OutOfMemoryError when the image cannot be had.
    QImage Picture() const;
    // The picture held as it was decoded; null when empty.
    const tilemint::Picture* Decoded() const noexcept { return decoded_ ? &*decoded_ : nullptr; }
    // Takes Decoded (a picture of any size; one of no pixels leaves the area empty) and Description, its
    // accessible name, and repaints. Raises OutOfMemoryError when the part to draw cannot be had; the area is
    // then empty.
    void SetPicture(tilemint::Picture decoded, const QString& description);
    void ClearPicture();

    // The picture held, at its own size, as clipboard and drag data: "image/png" (the PNG bytes) and an
    // image, both made for the call. Null while the area is empty or when memory for the image runs out;
    // without "image/png" if the PNG cannot be written.
    std::unique_ptr<QMimeData> PictureMimeData() const;

    // Opens the context menu with its top-left corner at At, in the area's coordinates; returns when it closes.
    void PopUpMenu(QPoint at);

    // "Copy Picture", Ctrl+Shift+C: puts PictureMimeData on the clipboard. Enabled only while a picture is held.
    QAction* const CopyPictureAction;
    // "Save Picture…", the platform's Save key (Ctrl+S): its owner saves Decoded(). Enabled only while a
    // picture is held.
    QAction* const SavePictureAction;

protected:
    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void CopyPicture();
    QImage ShownPart() const;

    std::optional<tilemint::Picture> decoded_;
    QImage shown_;  // the part of decoded_ inside the area, as it is drawn
    QPoint pressedAt_;
};

// A multi-line box holding at most MaxLength() characters, a line break counting as two (CR LF),
// however the text arrives: typing, pasting, dropping or an input method. Input that does not fit is
// cut to the room left, never splitting a surrogate pair. setPlainText is not limited.
class TMemo : public QPlainTextEdit {
public:
    explicit TMemo(int maxLength, QWidget* parent = nullptr);

    int MaxLength() const noexcept { return maxLength_; }
    // The whole text with CR LF between lines, as the generate action reads it.
    std::u16string Text() const;
    // Length of Text in UTF-16 units.
    int Length() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    int Room() const;
    QString Fit(QString text) const;

    int maxLength_;
};

// A drop-down list that screen readers know by its accessible name, its current item being its value and
// the selected item of its list (Qt's own list on Linux gives its current item as its name).
class TComboBox : public QComboBox {
    Q_OBJECT

public:
    explicit TComboBox(QWidget* parent = nullptr);

    // The list of items, made on first use (Qt makes it only when asked for, and the window does not ask at
    // start-up), with the current item selected in it. From then on the selection follows the current item.
    QAbstractItemView* ItemList();

private:
    void SelectCurrentItem(QAbstractItemView* list) const;
};

// Starts finding out, on a thread of its own, whether the window's font (Tahoma) is installed: the font
// configuration then loads while the application object starts. Call it first in main, before anything
// uses fonts; a window made without it asks when it is made.
void BeginWindowFontCheck();

// Shows Text in a modal message box with one OK button, titled with the application's display name
// (by default the program's file name), its text given to screen readers as the box's description;
// returns when the user closes it. Text is shown as plain text, character for character: markup in it
// (a service's words may hold some) is shown as written, never drawn.
void ShowMessageBox(QWidget* parent, const QString& text);

// Characters of the data text kept in the picture's accessible name (base::PictureName).
inline constexpr int PictureNameLength = int(base::PictureNameLength);

class TFrmMain : public QWidget {
    Q_OBJECT

public:
    // Receives each message the generate action shows. The window passes itself as Parent.
    using MessageSink = std::function<void(QWidget* parent, const QString& text)>;

    // Builds the window (hidden) and runs the generate action once against ServiceAddress
    // ("http[s]://host[:port]", no trailing slash), so a first message comes before the window is shown.
    // ShowMessage, when empty, is ShowMessageBox. Screen readers see the window as a window named by its
    // caption; the fields carry accessible names ("Data", "Width", "Height", "Error correction level") and
    // their labels are their buddies; the platform's Quit key (Ctrl+Q where the platform names none) closes
    // the window. When a run reaches nothing at ChartServiceAddress, the program's default, the service
    // shipped with the program is started there (see StartIfRefused) and asked again.
    explicit TFrmMain(std::string serviceAddress = std::string(ChartServiceAddress), MessageSink showMessage = {},
                      QWidget* parent = nullptr);
    // The same, with OnDemand as the service started when a run reaches nothing at its address.
    TFrmMain(std::string serviceAddress, LocalService onDemand, MessageSink showMessage = {},
             QWidget* parent = nullptr);

    QPushButton* const BtnGenerate;
    TImage* const Image1;
    TMemo* const MemoData;
    QLabel* const Label1;
    QLineEdit* const EditWidth;
    QLabel* const Label2;
    QLineEdit* const EditHeight;
    TComboBox* const ComboBoxErrCorrLevel;
    QLabel* const Label3;

    // The generate action: clears the picture, reads the fields (height before width), fetches the chart
    // and shows the decoded picture, named "QR code: " and the data text (blanks and line breaks folded,
    // cut after PictureNameLength characters with an ellipsis; "QR code" alone for a blank text); an
    // empty answer shows nothing. A tilemint::Error (or memory running out) is shown through the message
    // sink and ends the run normally; other exceptions pass on.
    void BtnGenerateClick();

    // "Save Picture…": asks where to save the picture shown (SavePictureAs) and reports a failure through
    // the message sink. Does nothing while no picture is shown.
    void SavePicture();

    // Centres the window's client area on its screen when it is first shown, then shows or hides it as
    // QWidget does.
    void setVisible(bool visible) override;

private:
    void FormCreate();

    std::string serviceAddress_;
    LocalService onDemand_;
    MessageSink showMessage_;
    bool centred_ = false;
};

}  // namespace tilemint
