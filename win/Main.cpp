/*
 * Runs a fixed-size Win32 window that sends the data text, size and level to a chart service and
 * draws the picture that comes back. The constructor registers the classes, builds the controls
 * from one table, lays them out and makes a first run before Show is called. PreTranslate takes
 * keys before dispatch; WindowProc finds the object in the window's user data and hands messages
 * on to Handle. Generating, copying and saving share image_, which holds both the whole decoded
 * picture and the pixels to paint, and the errors they catch end in ShowMessage.
 */
#include "win/Main.hpp"

#include "chart/Chart.hpp"
#include "chart/Generate.hpp"
#include "chart/Levels.hpp"
#include "chart/LocalService.hpp"
#include "platform/Errors.hpp"
#include "platform/PngEncode.hpp"
#include "platform/ResponseBuffer.hpp"
#include "platform/Text.hpp"
#include "platform/win32/WinInet.hpp"
#include "win/WideText.hpp"

#include <commctrl.h>
#include <commdlg.h>
#include <shlobj.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <stdexcept>

namespace tilemint::win {
namespace {

constexpr wchar_t WindowClass[] = L"TFrmMain";
constexpr wchar_t ImageClass[] = L"TImage";
constexpr int ClientWidth = 655, ClientHeight = 337;
constexpr int FontHeight = 11;  // Tahoma, 8 points at 96 dpi
constexpr int MemoMaxLength = 2000;
constexpr int SizeMaxLength = 3;
constexpr int ComboListHeight = 200;  // the open list below the field, at 96 dpi
// There is no sizing border and no maximize box, so the layout changes only with the dpi. Layout
// passes the same style when it works out the frame, and the two must agree or the client area
// comes out the wrong size.
constexpr DWORD WindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

enum Command : WORD {
    IdGenerate = 100,
    IdMemo,
    IdWidth,
    IdHeight,
    IdLevel,
    IdCopyPicture = 200,
    IdSavePicture,
    IdQuit,
    IdMenu,
};

// Each control where the Qt window puts it, at 96 dpi, in creation order: the tab order is the order of the
// ones with a tab stop (Generate, data, width, height, level), and each label comes just before the field it
// names, where screen readers look for a field's name.
struct Place {
    // A pointer to member, so that one table serves both the constructor, which stores each new
    // handle through it, and Layout, which finds the handle again.
    HWND TFrmMain::*Control;
    const wchar_t* Class;
    const wchar_t* Caption;
    DWORD Style;
    DWORD ExStyle;
    WORD Id;
    int Left, Top, Width, Height;
};
const std::array<Place, 9> Places{{
    {&TFrmMain::BtnGenerate, L"BUTTON", L"Generate", WS_TABSTOP | BS_PUSHBUTTON, 0, IdGenerate, 572, 304, 75, 25},
    {&TFrmMain::Image1, ImageClass, L"", 0, 0, 0, 8, 8, 321, 321},
    {&TFrmMain::Label1, L"STATIC", L"Data", SS_LEFT, 0, 0, 335, 8, 23, 13},
    {&TFrmMain::MemoData, L"EDIT", L"Sample Data\r\n",
     WS_TABSTOP | WS_HSCROLL | WS_VSCROLL | ES_MULTILINE | ES_AUTOHSCROLL | ES_AUTOVSCROLL | ES_WANTRETURN,
     WS_EX_CLIENTEDGE, IdMemo, 335, 24, 312, 105},
    {&TFrmMain::Label2, L"STATIC", L"Size", SS_LEFT, 0, 0, 335, 135, 19, 13},
    {&TFrmMain::EditWidth, L"EDIT", L"300", WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, IdWidth, 335,
     154, 69, 21},
    {&TFrmMain::EditHeight, L"EDIT", L"300", WS_TABSTOP | ES_NUMBER | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, IdHeight, 412,
     154, 69, 21},
    {&TFrmMain::Label3, L"STATIC", L"Error correction level", SS_LEFT, 0, 0, 335, 181, 100, 13},
    {&TFrmMain::ComboBoxErrCorrLevel, L"COMBOBOX", L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, 0, IdLevel, 337,
     200, 310, 21},
}};

// The window's keys, as the Qt window's: copy and save the picture, quit, and the menu key and Shift+F10
// for the picture's menu, wherever the focus is.
const std::array<ACCEL, 5> Keys{{
    {FVIRTKEY | FCONTROL | FSHIFT, 'C', IdCopyPicture},
    {FVIRTKEY | FCONTROL, 'S', IdSavePicture},
    {FVIRTKEY | FCONTROL, 'Q', IdQuit},
    {FVIRTKEY | FSHIFT, VK_F10, IdMenu},
    {FVIRTKEY, VK_APPS, IdMenu},
}};

// MulDiv rounds to the nearest whole number: at 144 dpi the font height 11 becomes 16.5 and so 17,
// and 8 becomes 12.
int Scale(int value, int dpi) {
    return MulDiv(value, dpi, USER_DEFAULT_SCREEN_DPI);
}

// Returns 0 when measuring fails, so the std::max in Layout keeps the planned width. The previous
// font goes back into the device context before release, since a font must not be deleted while
// selected and Layout later deletes this one.
int TextWidth(HFONT font, std::wstring_view text) {
    HDC dc = GetDC(nullptr);
    if (dc == nullptr) return 0;
    const HGDIOBJ previous = SelectObject(dc, font);
    SIZE size{};
    const bool measured = GetTextExtentPoint32W(dc, text.data(), static_cast<int>(text.size()), &size) != 0;
    SelectObject(dc, previous);
    ReleaseDC(nullptr, dc);
    return measured ? size.cx : 0;
}

std::wstring WindowText(HWND control) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
    return text;
}

// Must be called straight after the failed call: GetLastError is read first, before the string
// work can overwrite it.
std::runtime_error SystemFailure(const char* call) {
    const std::wstring text = win32::WinInetErrorText(GetLastError());
    return std::runtime_error(std::string(call) + " failed: " + ToNarrow(ToU16(text)));
}

// The busy cursor while a run waits for its answer.
class WaitCursor {
public:
    WaitCursor() : previous_(SetCursor(LoadCursorW(nullptr, IDC_WAIT))) {}
    ~WaitCursor() { SetCursor(previous_); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;

private:
    HCURSOR previous_;
};

// Answers false when the clipboard cannot be opened or holds no text, so DigitsOnly then refuses
// the paste. An empty text counts as digits only. A single other character, even a trailing space,
// is enough to refuse the whole text.
bool ClipboardHoldsDigitsOnly(HWND owner) {
    if (!OpenClipboard(owner)) return false;
    bool digits = false;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT); data != nullptr) {
        if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data)); text != nullptr) {
            digits = true;
            for (; *text != L'\0'; ++text)
                if (*text < L'0' || *text > L'9') digits = false;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return digits;
}

// The size fields take digits only however the text arrives: ES_NUMBER refuses other typed characters, and a
// paste holding any is refused whole, as the Linux fields' validator refuses it.
LRESULT CALLBACK DigitsOnly(HWND field, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    if (message == WM_PASTE && !ClipboardHoldsDigitsOnly(field)) {
        MessageBeep(MB_OK);
        return 0;
    }
    if (message == WM_NCDESTROY) RemoveWindowSubclass(field, &DigitsOnly, 1);
    return DefSubclassProc(field, message, wParam, lParam);
}

// Blends one channel over the background; adding 127 before dividing by 255 rounds to the nearest
// value. With value 0, alpha 128 and background 240 the sum is 30480 + 127, which gives 120. Alpha
// 255 returns value and alpha 0 returns background exactly.
std::uint8_t Over(std::uint8_t value, std::uint8_t alpha, std::uint8_t background) {
    return static_cast<std::uint8_t>((value * alpha + background * (255 - alpha) + 127) / 255);
}

}  // namespace

// Takes the module's file name without its folder and without an .exe ending in upper or lower
// case: C:\Tools\Demo.EXE gives Demo. The size test leaves a file named just .exe as it is, so the
// title is not emptied.
std::wstring ApplicationTitle() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(length);
    const auto slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    if (name.size() > 4 && _wcsicmp(name.c_str() + name.size() - 4, L".exe") == 0) name.resize(name.size() - 4);
    return name;
}

// Clears first, so a failure leaves no picture rather than the old one. Only the part that fits
// the 321 by 321 control is blended with the background for painting, while the whole decoded
// picture is kept for copying and saving.
void TImage::SetPicture(Picture decoded, COLORREF background) {
    Clear();
    try {
        const int width = static_cast<int>(std::min<std::uint32_t>(decoded.Width, 321));
        const int height = static_cast<int>(std::min<std::uint32_t>(decoded.Height, 321));
        std::vector<std::uint32_t> shown(static_cast<std::size_t>(width) * height);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const Rgba p = PixelAt(decoded, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                shown[static_cast<std::size_t>(y) * width + x] =
                    std::uint32_t{Over(p.R, p.A, GetRValue(background))} << 16 |
                    std::uint32_t{Over(p.G, p.A, GetGValue(background))} << 8 | Over(p.B, p.A, GetBValue(background));
            }
        shown_ = std::move(shown);
        shownWidth_ = width;
        shownHeight_ = height;
        decoded_ = std::move(decoded);
    } catch (const std::bad_alloc&) {
        Clear();
        throw OutOfMemoryError();
    }
}

void TImage::Clear() noexcept {
    decoded_.reset();
    shown_.clear();
    shownWidth_ = shownHeight_ = 0;
}

void TImage::Paint(HDC dc, int dpi) const {
    if (shown_.empty()) return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = shownWidth_;
    info.bmiHeader.biHeight = -shownHeight_;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    // Repeats or drops whole pixels instead of mixing neighbours, which keeps the picture's edges
    // sharp when the dpi is not 96.
    SetStretchBltMode(dc, COLORONCOLOR);
    StretchDIBits(dc, 0, 0, Scale(shownWidth_, dpi), Scale(shownHeight_, dpi), 0, 0, shownWidth_, shownHeight_,
                  shown_.data(), &info, DIB_RGB_COLORS, SRCCOPY);
}

// The order matters: classes before windows, controls before Layout, which moves them through
// their handles, and everything before FormCreate, whose run reads the fields and may show a
// message. The controls are created with no size and the frame with a provisional one; Layout sets
// both.
TFrmMain::TFrmMain(HINSTANCE instance, std::string serviceAddress) : serviceAddress_(std::move(serviceAddress)) {
    WNDCLASSEXW form{};
    form.cbSize = sizeof form;
    form.lpfnWndProc = &TFrmMain::WindowProc;
    form.hInstance = instance;
    form.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    form.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    form.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    form.lpszClassName = WindowClass;
    if (RegisterClassExW(&form) == 0) throw SystemFailure("RegisterClassExW");
    WNDCLASSEXW image = form;
    image.lpfnWndProc = &TFrmMain::ImageProc;
    image.hIcon = nullptr;
    image.lpszClassName = ImageClass;
    if (RegisterClassExW(&image) == 0) throw SystemFailure("RegisterClassExW");

    window_ = CreateWindowExW(0, WindowClass, L"Tilemint", WindowStyle, CW_USEDEFAULT, CW_USEDEFAULT, ClientWidth,
                              ClientHeight, nullptr, nullptr, instance, this);
    if (window_ == nullptr) throw SystemFailure("CreateWindowExW");
    for (const Place& place : Places) {
        HWND control =
            CreateWindowExW(place.ExStyle, place.Class, place.Caption, WS_CHILD | WS_VISIBLE | place.Style, 0, 0, 0, 0,
                            window_, reinterpret_cast<HMENU>(static_cast<UINT_PTR>(place.Id)), instance, nullptr);
        if (control == nullptr) throw SystemFailure("CreateWindowExW");
        this->*place.Control = control;
    }
    // Until this is set, ImageProc finds no object and leaves painting to the default procedure.
    SetWindowLongPtrW(Image1, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    // The edit control stores a line break as CR LF, so each one uses two of the 2000 characters.
    SendMessageW(MemoData, EM_SETLIMITTEXT, MemoMaxLength, 0);
    for (HWND field : {EditWidth, EditHeight}) {
        SendMessageW(field, EM_SETLIMITTEXT, SizeMaxLength, 0);
        if (!SetWindowSubclass(field, &DigitsOnly, 1, 0)) throw SystemFailure("SetWindowSubclass");
    }
    // The list style has no sorting, so an item's position stays its index in ErrCorrLevels, which
    // BtnGenerateClick passes on as the level.
    for (const ErrCorrLevel& level : ErrCorrLevels)
        SendMessageW(ComboBoxErrCorrLevel, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(level.Item).c_str()));
    SendMessageW(ComboBoxErrCorrLevel, CB_SETCURSEL, 0, 0);
    keys_ = CreateAcceleratorTableW(const_cast<ACCEL*>(Keys.data()), static_cast<int>(Keys.size()));
    if (keys_ == nullptr) throw SystemFailure("CreateAcceleratorTableW");
    Layout(static_cast<int>(GetDpiForWindow(window_)));
    SetFocus(BtnGenerate);
    FormCreate();
}

// window_ is null here if the user has already closed the window, because WindowProc resets it on
// WM_NCDESTROY. The font goes last, once no control can be using it.
TFrmMain::~TFrmMain() {
    if (window_ != nullptr) DestroyWindow(window_);
    if (keys_ != nullptr) DestroyAcceleratorTable(keys_);
    if (font_ != nullptr) DeleteObject(font_);
}

void TFrmMain::FormCreate() {
    BtnGenerateClick();
}

void TFrmMain::Layout(int dpi) {
    dpi_ = dpi;
    HFONT font = CreateFontW(-Scale(FontHeight, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Tahoma");
    for (const Place& place : Places) {
        HWND control = this->*place.Control;
        // A combo box's height includes its open list, so 21 + 200 is given for a field that shows
        // as a single line.
        const int height =
            place.Control == &TFrmMain::ComboBoxErrCorrLevel ? place.Height + ComboListHeight : place.Height;
        int width = Scale(place.Width, dpi);
        // A label is never narrower than its caption, as on Linux.
        if (std::wstring_view(place.Class) == L"STATIC" && font != nullptr)
            width = std::max(width, TextWidth(font, place.Caption));
        SetWindowPos(control, nullptr, Scale(place.Left, dpi), Scale(place.Top, dpi), width, Scale(height, dpi),
                     SWP_NOZORDER | SWP_NOACTIVATE);
        if (font != nullptr) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    // The old font is deleted only after every control has been given the new one. If no font
    // could be made, the controls keep what they had.
    if (font != nullptr) {
        if (font_ != nullptr) DeleteObject(font_);
        font_ = font;
    }
    RECT frame{0, 0, Scale(ClientWidth, dpi), Scale(ClientHeight, dpi)};
    AdjustWindowRectExForDpi(&frame, WindowStyle, FALSE, 0, static_cast<UINT>(dpi));
    SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    InvalidateRect(window_, nullptr, TRUE);
}

void TFrmMain::Show(int showCommand) {
    MONITORINFO monitor{};
    monitor.cbSize = sizeof monitor;
    GetMonitorInfoW(MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY), &monitor);
    RECT frame{}, client{};
    GetWindowRect(window_, &frame);
    GetClientRect(window_, &client);
    // ClientToScreen gives the point where the client area now starts, so origin minus the frame's
    // corner is the thickness of border and caption. On a work area 1920 wide starting at 0, a
    // client 655 wide and a border of 8 give 632 - 8 = 624 for the frame's left edge.
    POINT origin{0, 0};
    ClientToScreen(window_, &origin);
    const RECT& work = monitor.rcWork;
    // The client area is centred, as on Linux; the frame lies around it.
    const int left = work.left + (work.right - work.left - client.right) / 2 - (origin.x - frame.left);
    const int top = work.top + (work.bottom - work.top - client.bottom) / 2 - (origin.y - frame.top);
    SetWindowPos(window_, nullptr, left, top, 0, 0, SWP_NOZORDER | SWP_NOSIZE | SWP_NOACTIVATE);
    ShowWindow(window_, showCommand);
    UpdateWindow(window_);
}

// True means the message has been dealt with and must not be dispatched again. Accelerators come
// first, so that they work whichever control has the focus; IsDialogMessageW comes last and
// supplies Tab movement between the other fields.
bool TFrmMain::PreTranslate(MSG& message) {
    if (TranslateAcceleratorW(window_, keys_, &message) != 0) return true;
    // Tab leaves the data box, as on Linux, where a multi-line box would take it as a character; the next
    // field's text is selected, as the dialog manager selects it.
    if (message.message == WM_KEYDOWN && message.wParam == VK_TAB && message.hwnd == MemoData &&
        (GetKeyState(VK_CONTROL) & 0x8000) == 0) {
        const bool back = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
        if (HWND next = GetNextDlgTabItem(window_, MemoData, back); next != nullptr) {
            SetFocus(next);
            if ((SendMessageW(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) != 0) SendMessageW(next, EM_SETSEL, 0, -1);
        }
        return true;
    }
    return IsDialogMessageW(window_, &message) != 0;
}

void TFrmMain::ShowMessage(std::wstring_view text) {
    MessageBoxW(window_, std::wstring(text).c_str(), ApplicationTitle().c_str(), MB_OK);
}

// Clears the old picture before anything can fail, so an error never leaves a picture that does
// not belong to the fields. Height is read before width, so a failure in reading the height is the
// one reported when both would fail. The refusal and the picture are tested separately, so an
// answer with both has its message shown first. Exceptions other than Error and std::bad_alloc
// pass on to the caller.
void TFrmMain::BtnGenerateClick() {
    image_.Clear();
    // The erase flag matters: TImage::Paint draws nothing when empty, and the background brush has
    // to wipe the old pixels.
    InvalidateRect(Image1, nullptr, TRUE);
    ResponseBuffer buffer;
    try {
        const std::u16string data = ToU16(WindowText(MemoData));
        const auto level = static_cast<LevelIndex>(SendMessageW(ComboBoxErrCorrLevel, CB_GETCURSEL, 0, 0));
        const std::int32_t height = StrToInt(Trim(ToU16(WindowText(EditHeight))));
        const std::int32_t width = StrToInt(Trim(ToU16(WindowText(EditWidth))));
        // Lives only inside the try block, so the previous cursor is back before a catch block
        // opens its message box.
        const WaitCursor wait;
        // Nothing at the program's default service: the service beside it is started there and asked again.
        const LocalService onDemand{std::string(ChartServiceAddress), {}};
        // The fields take three digits at most, so 999 is the largest size and the narrowing to 16
        // bits loses nothing.
        Generated generated = GenerateQrCode(static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                                             level, data, buffer, serviceAddress_, &onDemand);
        if (!generated.Refusal.empty()) ShowMessage(Widen(generated.Refusal));
        if (generated.Drawn) {
            image_.SetPicture(std::move(*generated.Drawn), GetSysColor(COLOR_BTNFACE));
            InvalidateRect(Image1, nullptr, TRUE);
        }
    } catch (const Error& error) {
        ShowMessage(Widen(error.what()));
    } catch (const std::bad_alloc&) {
        ShowMessage(Widen(OutOfMemoryMessage));
    }
}

// TPM_RETURNCMD makes the call return the chosen id, or 0 when the menu is dismissed, instead of
// sending WM_COMMAND; the actions are therefore called here, after the menu is destroyed. Without
// a picture both entries are greyed.
void TFrmMain::PopUpMenu(POINT screenAt) {
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    const UINT state = image_.Decoded() != nullptr ? MF_ENABLED : MF_GRAYED;
    AppendMenuW(menu, MF_STRING | state, IdCopyPicture, L"Copy Picture\tCtrl+Shift+C");
    AppendMenuW(menu, MF_STRING | state, IdSavePicture, L"Save Picture\u2026\tCtrl+S");
    const int chosen =
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON, screenAt.x, screenAt.y, 0, window_, nullptr);
    DestroyMenu(menu);
    if (chosen == IdCopyPicture) CopyPicture();
    if (chosen == IdSavePicture) SavePicture();
}

// Builds both clipboard forms completely before opening the clipboard, so running out of memory
// leaves its present contents alone. If the clipboard cannot be opened, for instance because
// another program holds it, the copy is given up without a message.
void TFrmMain::CopyPicture() {
    const Picture* picture = image_.Decoded();
    if (picture == nullptr) return;
    try {
        const std::vector<std::uint8_t> png = EncodePng(*picture);
        // A device-independent bitmap of the picture at its own size, bottom-up rows, for every program, and
        // the PNG bytes under "PNG" for those that take it.
        const auto width = static_cast<LONG>(picture->Width), height = static_cast<LONG>(picture->Height);
        const std::size_t pixelBytes = static_cast<std::size_t>(width) * height * 4;
        HGLOBAL dib = GlobalAlloc(GMEM_MOVEABLE, sizeof(BITMAPINFOHEADER) + pixelBytes);
        HGLOBAL pngData = GlobalAlloc(GMEM_MOVEABLE, png.size());
        if (dib == nullptr || pngData == nullptr) {
            if (dib != nullptr) GlobalFree(dib);
            if (pngData != nullptr) GlobalFree(pngData);
            throw OutOfMemoryError();
        }
        auto* header = static_cast<BITMAPINFOHEADER*>(GlobalLock(dib));
        *header = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), width, height, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
        auto* pixels = reinterpret_cast<std::uint32_t*>(header + 1);
        for (LONG y = 0; y < height; ++y)
            for (LONG x = 0; x < width; ++x) {
                const Rgba p = PixelAt(*picture, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y));
                // A positive height in the header means bottom-up rows, so for a height of 300 the
                // picture's row 0 is written to row 299.
                pixels[static_cast<std::size_t>(height - 1 - y) * width + x] =
                    std::uint32_t{p.A} << 24 | std::uint32_t{p.R} << 16 | std::uint32_t{p.G} << 8 | p.B;
            }
        GlobalUnlock(dib);
        std::memcpy(GlobalLock(pngData), png.data(), png.size());
        GlobalUnlock(pngData);
        if (!OpenClipboard(window_)) {
            GlobalFree(dib);
            GlobalFree(pngData);
            return;
        }
        EmptyClipboard();
        // A block that SetClipboardData accepts belongs to the system and must not be freed; only
        // a refused one is still the program's to free.
        if (SetClipboardData(CF_DIB, dib) == nullptr) GlobalFree(dib);
        if (SetClipboardData(RegisterClipboardFormatW(L"PNG"), pngData) == nullptr) GlobalFree(pngData);
        CloseClipboard();
    } catch (const Error& error) {
        ShowMessage(Widen(error.what()));
    } catch (const std::bad_alloc&) {
        ShowMessage(Widen(OutOfMemoryMessage));
    }
}

// Shows the dialog first and encodes only once a file is chosen. The PNG is written under the
// chosen name plus .part and then moved into place. The system's error code is kept in failure
// until the file has been dealt with, because later calls could overwrite what GetLastError
// returns.
void TFrmMain::SavePicture() {
    if (image_.Decoded() == nullptr) return;
    const Picture picture = *image_.Decoded();  // the dialog runs a loop of its own
    std::wstring path(MAX_PATH, L'\0');
    std::wstring start = L"QR code.png";
    wchar_t* pictures = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Pictures, 0, nullptr, &pictures)))
        start = std::wstring(pictures) + L"\\" + start;
    CoTaskMemFree(pictures);
    // Copies at most 259 characters, so that a null always ends the buffer; the dialog reads its
    // starting name from it and writes its answer back there.
    start.copy(path.data(), std::min(start.size(), path.size() - 1));
    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = window_;
    dialog.lpstrFilter = L"PNG picture (*.png)\0*.png\0";
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = static_cast<DWORD>(path.size());
    dialog.lpstrTitle = L"Save Picture";
    dialog.lpstrDefExt = L"png";
    dialog.Flags = OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetSaveFileNameW(&dialog)) return;
    // Drops the unused nulls; otherwise .part would be added after them and the file calls would
    // not see it.
    path.resize(wcslen(path.c_str()));
    try {
        const std::vector<std::uint8_t> png = EncodePng(picture);
        // Written beside the file first and moved over it, so that a failed write leaves nothing half-done.
        const std::wstring part = path + L".part";
        HANDLE file =
            CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD failure = 0, written = 0;
        if (file == INVALID_HANDLE_VALUE) {
            failure = GetLastError();
        } else {
            if (!WriteFile(file, png.data(), static_cast<DWORD>(png.size()), &written, nullptr) ||
                written != png.size())
                failure = GetLastError();
            // The file was opened without sharing, so it must be closed before it can be moved or
            // deleted. An earlier error code is kept over one from closing.
            if (!CloseHandle(file) && failure == 0) failure = GetLastError();
            if (failure == 0 && !MoveFileExW(part.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING))
                failure = GetLastError();
            if (failure != 0) DeleteFileW(part.c_str());
        }
        if (failure != 0) {
            std::wstring reason = win32::WinInetErrorText(failure);
            if (const auto colon = reason.find(L": "); colon != std::wstring::npos) reason = reason.substr(colon + 2);
            // The system's sentence ends in a full stop of its own; the message puts one after it.
            if (!reason.empty() && reason.back() == L'.') reason.pop_back();
            ShowMessage(L"The picture could not be saved as \u201C" + path + L"\u201D: " + reason + L".");
        }
    } catch (const Error& error) {
        ShowMessage(Widen(error.what()));
    } catch (const std::bad_alloc&) {
        ShowMessage(Widen(OutOfMemoryMessage));
    }
}

// Some messages, WM_GETMINMAXINFO among them, arrive before WM_NCCREATE has stored the object, and
// get the default handling. WM_NCDESTROY is the window's last message: the links in both
// directions are cut there, so the destructor does not destroy the window a second time.
LRESULT CALLBACK TFrmMain::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NCCREATE) {
        auto* self = static_cast<TFrmMain*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TFrmMain*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        self->window_ = nullptr;
        return DefWindowProcW(window, message, wParam, lParam);
    }
    return self->Handle(message, wParam, lParam);
}

LRESULT TFrmMain::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_COMMAND:
            switch (LOWORD(wParam)) {
                case IdGenerate:
                    if (HIWORD(wParam) == BN_CLICKED) BtnGenerateClick();
                    return 0;
                case IdLevel:
                    // Only a choice made by the user sends CBN_SELCHANGE; the CB_SETCURSEL in the
                    // constructor does not, so filling the list starts no run.
                    if (HIWORD(wParam) == CBN_SELCHANGE) BtnGenerateClick();
                    return 0;
                case IdCopyPicture:
                    CopyPicture();
                    return 0;
                case IdSavePicture:
                    SavePicture();
                    return 0;
                case IdQuit:
                    DestroyWindow(window_);
                    return 0;
                case IdMenu: {
                    RECT area{};
                    GetWindowRect(Image1, &area);
                    PopUpMenu({(area.left + area.right) / 2, (area.top + area.bottom) / 2});
                    return 0;
                }
            }
            break;
        case WM_CONTEXTMENU:
            if (reinterpret_cast<HWND>(wParam) == Image1) {
                // The cast to short keeps the sign, as a screen left of or above the main one has
                // negative coordinates: 0xFF38 is -200.
                POINT at{static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
                if (at.x == -1 && at.y == -1) {
                    RECT area{};
                    GetWindowRect(Image1, &area);
                    at = {(area.left + area.right) / 2, (area.top + area.bottom) / 2};
                }
                PopUpMenu(at);
                return 0;
            }
            break;
        case WM_DPICHANGED: {
            Layout(HIWORD(wParam));
            const auto* suggested = reinterpret_cast<const RECT*>(lParam);
            // Layout has already sized the window for the new dpi, so only the position is taken
            // from the suggested rectangle.
            SetWindowPos(window_, nullptr, suggested->left, suggested->top, 0, 0,
                         SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOSIZE);
            return 0;
        }
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

LRESULT CALLBACK TFrmMain::ImageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* self = reinterpret_cast<TFrmMain*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (message == WM_PAINT && self != nullptr) {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(window, &paint);
        self->image_.Paint(dc, self->dpi_);
        EndPaint(window, &paint);
        return 0;
    }
    // Passed up with wParam unchanged, so that Handle can compare it with Image1 and open the
    // menu.
    if (message == WM_CONTEXTMENU) return SendMessageW(GetParent(window), message, wParam, lParam);
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace tilemint::win
