#pragma once
// Unit Main: the program's one window, TFrmMain, and the generate action that fills its image area. Its
// controls' own classes are in Image.hpp, Memo.hpp and ComboBox.hpp.

#include "chart/LocalService.hpp"
#include "chart/ServiceAddress.hpp"
#include "ui/ComboBox.hpp"
#include "ui/Image.hpp"
#include "ui/Memo.hpp"

#include "base/PictureName.hpp"

#include <QString>
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tilemint {

// Starts finding out, on a thread of its own, whether the window's font (Tahoma) is installed: the font
// configuration then loads while the application object starts. Call it first in main, before anything
// uses fonts; a window made without it asks when it is made.
void BeginWindowFontCheck();

// Shows text in a modal message box with one OK button, titled with the application's display name
// (by default the program's file name), its text given to screen readers as the box's description;
// returns when the user closes it. text is shown as plain text, character for character: markup in it
// (a service's words may hold some) is shown as written, never drawn.
void ShowMessageBox(QWidget* parent, const QString& text);

// Characters of the data text kept in the picture's accessible name (base::PictureName).
inline constexpr int PictureNameLength = int(base::PictureNameLength);

class TFrmMain : public QWidget {
    Q_OBJECT

public:
    // Receives each message the generate action shows. The window passes itself as parent.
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
    // The constructor's steps, in its order.
    void NameControls();     // object names (as the fields), the caption and the accessible names
    void PlaceControls();    // size, colours and each control's place
    void FillControls();     // the sample text and the list of levels
    void ArrangeFocus();     // which controls take the focus, their order and the labels' buddies
    void ConnectControls();  // the actions, once the list is filled so that filling it starts no run
    void FormCreate();       // the first run

    std::string serviceAddress_;
    LocalService onDemand_;
    MessageSink showMessage_;
    bool centred_ = false;
};

}  // namespace tilemint
