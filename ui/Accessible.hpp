#pragma once
// How screen readers see the window's own controls.

namespace tilemint {

// Installs, once per process, the accessibility factory that shows TImage as a picture (Qt makes a bare
// widget of it), TFrmMain as an application window (rather than a client area) and TComboBox with its
// accessible name as name and its current item as value and as the selected item of its list. Each of
// those classes calls it when one is made. Never fails.
void InstallAccessibleFactory();

}  // namespace tilemint
