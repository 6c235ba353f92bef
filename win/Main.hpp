#pragma once
// Unit Main on Windows: the program's one window, TFrmMain, made of Win32 controls, and the generate action
// that fills its image area. Same geometry (at 96 dpi, scaled with the monitor's dpi), captions, tab order,
// list items and messages as the Qt window of the Linux build.

#include "chart/ServiceAddress.hpp"
#include "platform/Png.hpp"

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tilemint::win {

// The image area's picture: kept as decoded, and beside it only the part the area shows, as 32-bit BGR
// rows over the window's colour, drawn from the area's top-left corner at the picture's own size (times
// the dpi's scale, each pixel a block), clipped at the area's edges.
class TImage {
public:
    // Takes Decoded; a picture of no pixels leaves the area empty. Raises OutOfMemoryError.
    void SetPicture(Picture decoded, COLORREF background);
    void Clear() noexcept;
    const Picture* Decoded() const noexcept { return decoded_ ? &*decoded_ : nullptr; }
    // Draws the shown part into Dc at Scale (dpi / 96).
    void Paint(HDC dc, int dpi) const;

private:
    std::optional<Picture> decoded_;
    std::vector<std::uint32_t> shown_;
    int shownWidth_ = 0, shownHeight_ = 0;
};

class TFrmMain {
public:
    // Builds the window (hidden) and runs the generate action once against ServiceAddress
    // ("http://host[:port]", no trailing slash), so that a first message comes before the window is shown.
    // Raises std::runtime_error when the window cannot be made.
    explicit TFrmMain(HINSTANCE instance, std::string serviceAddress = std::string(ChartServiceAddress));
    ~TFrmMain();
    TFrmMain(const TFrmMain&) = delete;
    TFrmMain& operator=(const TFrmMain&) = delete;

    // Shows the window, its client area centred on its monitor's work area.
    void Show(int showCommand);
    // Handles Message when it belongs to the window's keys (copy, save, quit, the picture's menu) or to
    // moving between controls; false when the caller dispatches it as usual.
    bool PreTranslate(MSG& message);

    HWND BtnGenerate = nullptr;
    HWND Image1 = nullptr;
    HWND MemoData = nullptr;
    HWND Label1 = nullptr;
    HWND EditWidth = nullptr;
    HWND Label2 = nullptr;
    HWND EditHeight = nullptr;
    HWND ComboBoxErrCorrLevel = nullptr;
    HWND Label3 = nullptr;

    // The generate action: clears the picture, reads the fields (height before width), fetches the chart
    // and shows the decoded picture; an empty answer shows nothing. When nothing answers at the program's
    // default service, tilemint-chartd.exe beside the program is started there and asked again
    // (StartIfRefused). A tilemint::Error (or memory running out) is shown in a message box and ends the
    // run normally.
    void BtnGenerateClick();

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK ImageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    void FormCreate();
    void Layout(int dpi);
    void ShowMessage(std::wstring_view text);
    void PopUpMenu(POINT screenAt);
    void CopyPicture();
    void SavePicture();

    HWND window_ = nullptr;
    HFONT font_ = nullptr;
    HACCEL keys_ = nullptr;
    int dpi_ = USER_DEFAULT_SCREEN_DPI;
    std::string serviceAddress_;
    TImage image_;
};

// The title of every message box: the program's file name without ".exe", as on Linux.
std::wstring ApplicationTitle();

}  // namespace tilemint::win
