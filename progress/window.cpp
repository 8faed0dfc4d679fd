// The progress window's class, creation, procedure, pump and release.
#include "progress/progress.h"
#include "run/run.h"

namespace {

constexpr char kWindowClass[] = "vartuwindowclass";
constexpr char kFontFace[] = "MS Sans Serif";
constexpr i32 kWindowWidth = 320;
constexpr i32 kWindowHeight = 96;
constexpr u32 kToolWindow = 0x80;           // no taskbar button
constexpr u32 kPopupVisible = 0x90000000u;  // no caption, border or system menu; shown at once
constexpr uptr kButtonFaceBrush = 15 + 1;   // erase with the button-face colour
constexpr i32 kScreenWidth = 0, kScreenHeight = 1;

}  // namespace

void CreateProgressWindow() {
  Instance instance = os::GetModuleHandle();
  os::RegisterWindowClass(kWindowClass, ProgressWndProc, instance, kButtonFaceBrush);
  i32 screenWidth = os::GetSystemMetrics(kScreenWidth);
  i32 screenHeight = os::GetSystemMetrics(kScreenHeight);
  ProgressWindow = os::CreateWindow(kToolWindow, kWindowClass, kPopupVisible, (screenWidth - kWindowWidth) / 2,
                                    (screenHeight - kWindowHeight) / 2, kWindowWidth, kWindowHeight, instance);
  u8 charset = TextCharset();
  TextFont = os::CreateFont(16, kFontFace, charset);
  WideChar creditCharset[2];
  if (os::LoadString(payload::kCreditCharsetId, creditCharset, 2) > 0) charset = u8(creditCharset[0]);
  SmallFont = os::CreateFont(11, kFontFace, charset);
}

// A console run has no window, so its pumps only look for a cancel.
void PumpMessages() {
  if (ConsoleMode) return EndIfCancelled();
  Message message;
  while (os::PeekMessage(&message)) os::DispatchMessage(&message);
}

iptr RUNPACK_CALLBACK ProgressWndProc(Window window, u32 message, uptr wParam, iptr lParam) {
  if (message == os::kWmPaint) return PaintProgress();
  if (message == os::kWmClose) return 0;
  return os::DefWindowProc(window, message, wParam, lParam);
}

// Without a window there is nothing to repaint, and a null window would
// invalidate every window on the desktop.
RUNPACK_OUT_OF_LINE void RefreshProgressBar() {
  if (!ProgressWindow) return;
  os::InvalidateRect(ProgressWindow, &kBarInside);
  PaintProgress();
}

void ReleaseProgressWindow() {
  os::DestroyWindow(ProgressWindow);
  os::DeleteObject(TextFont);
  os::DeleteObject(SmallFont);
}

void CloseProgressWindow() {
  ReleaseProgressWindow();
  ProgressWindow = nullptr;
  TextFont = nullptr;
  SmallFont = nullptr;
}
