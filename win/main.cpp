// Start-up on Windows: the window is made (its first run comes before it is shown), then the message loop
// runs until it is closed.
#include "win/Main.hpp"

#include "platform/Text.hpp"
#include "win/WideText.hpp"

#include <windows.h>

#include <exception>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    try {
        tilemint::win::TFrmMain FrmMain(instance);
        FrmMain.Show(showCommand);
        MSG message{};
        while (GetMessageW(&message, nullptr, 0, 0) > 0) {
            if (FrmMain.PreTranslate(message)) continue;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        return static_cast<int>(message.wParam);
    } catch (const std::exception& failure) {
        MessageBoxW(nullptr, tilemint::win::Widen(failure.what()).c_str(), tilemint::win::ApplicationTitle().c_str(),
                    MB_OK | MB_ICONERROR);
        return 1;
    }
}
