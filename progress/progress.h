// The progress window: a 320 x 96 borderless popup that shows two lines of text
// in the system's language and a bar with the percentage done.
#pragma once

#include "platform/platform.h"

void CreateProgressWindow();
// Dispatches every queued message and returns; never waits.
void PumpMessages();
iptr RUNPACK_CALLBACK ProgressWndProc(Window window, u32 message, uptr wParam, iptr lParam);
// Repaints the bar at once.
void RefreshProgressBar();
void CloseProgressWindow();
// Destroys the window and deletes its fonts; the handles keep their values.
void ReleaseProgressWindow();

// The progress bar's inside: what a refresh invalidates, and a paint that finds only
// it due draws alone.
inline constexpr Rect kBarInside = {16, 60, 304, 80};

void ChooseLanguage();
// The character set the window's fonts are made with: the one its text is in.
u8 TextCharset();
i32 PaintProgress();

float ProgressFraction(i32 done, i32 total);
// Writes the label ("13 %", at most 5 characters) into label; returns its length.
i32 PercentLabel(float fraction, WideChar* label);
i32 BarWidth(float fraction);
