#include "tests/unit/test_support.h"

#include "progress/progress.h"

using namespace testing_support;

namespace {

class WindowTest : public StubTest {};

TEST_F(WindowTest, TheClassAndTheWindowAreABorderlessToolPopup) {
  CreateProgressWindow();
  ASSERT_EQ(fake::Sys().classes.size(), 1u);
  const auto& c = fake::Sys().classes[0];
  EXPECT_EQ(c.className, "vartuwindowclass");
  EXPECT_EQ(c.procedure, &ProgressWndProc);
  EXPECT_EQ(c.background, 16u);
  EXPECT_EQ(c.instance, Instance(uintptr_t(0x400000)));
  const auto& w = fake::Sys().windows.at(ProgressWindow);
  EXPECT_EQ(w.className, "vartuwindowclass");
  EXPECT_EQ(w.exStyle, 0x80u);
  EXPECT_EQ(w.style, 0x90000000u);
  EXPECT_EQ(w.width, 320);
  EXPECT_EQ(w.height, 96);
  ASSERT_EQ(fake::Sys().fonts.size(), 2u);
  EXPECT_EQ(fake::Sys().fonts[0].height, 16);
  EXPECT_EQ(fake::Sys().fonts[1].height, 11);
  for (const fake::FontRecord& font : fake::Sys().fonts) {
    EXPECT_EQ(font.face, "MS Sans Serif");
    EXPECT_EQ(font.charset, 0) << "an English user's row: the ANSI character set";
  }
  EXPECT_EQ(TextFont, Font(1));
  EXPECT_EQ(SmallFont, Font(2));
  EXPECT_LT(fake::IndexOfCall("GetSystemMetrics", "0"), fake::IndexOfCall("GetSystemMetrics", "1"));
  EXPECT_LT(fake::IndexOfCall("CreateWindow"), fake::IndexOfCall("CreateFont"));
}

// The window is 320 by 96, so a 1023 by 767 screen gives 703 / 2 = 351 and 671 / 2 = 335. Small
// screens show the rounding: 75 - 96 = -21 gives -10, where an arithmetic shift would give -11.
TEST_F(WindowTest, TheWindowIsCentredWithHalvesTruncatedTowardZero) {
  struct Case {
    i32 width, height, x, y;
  } cases[] = {
      {1024, 768, 352, 336}, {1023, 767, 351, 335}, {319, 95, 0, 0}, {300, 75, -10, -10}, {0, 0, -160, -48},
  };
  for (const auto& c : cases) {
    fake::Reset();
    fake::Sys().screenWidth = c.width;
    fake::Sys().screenHeight = c.height;
    CreateProgressWindow();
    const auto& w = fake::Sys().windows.at(ProgressWindow);
    EXPECT_EQ(w.x, c.x) << c.width;
    EXPECT_EQ(w.y, c.y) << c.height;
  }
}

TEST_F(WindowTest, TheProcedurePaintsIgnoresCloseAndPassesTheRestOn) {
  CreateProgressWindow();
  // Close must be answered here and not passed on, since the default Windows handling of it
  // destroys the window.
  EXPECT_EQ(ProgressWndProc(ProgressWindow, os::kWmClose, 0, 0), 0);
  EXPECT_TRUE(fake::Sys().windows.at(ProgressWindow).alive);
  EXPECT_EQ(fake::IndexOfCall("DefWindowProc"), -1);
  EXPECT_EQ(ProgressWndProc(ProgressWindow, os::kWmPaint, 0, 0), 0);
  EXPECT_GE(fake::IndexOfCall("BeginPaint"), 0);
  for (u32 message : {0x0014u /* WM_ERASEBKGND */, 0x0001u, 0x0200u})
    EXPECT_EQ(ProgressWndProc(ProgressWindow, message, 1, 2), 0x5EED) << message;
}

TEST_F(WindowTest, PumpingDispatchesEverythingQueuedAndThePendingPaintThenReturns) {
  CreateProgressWindow();
  fake::Sys().queue.push_back(Message{ProgressWindow, os::kWmClose, 0, 0, 0, 0, 0});
  fake::Sys().queue.push_back(Message{ProgressWindow, 0x0012 /* WM_QUIT */, 0, 0, 0, 0, 0});
  PumpMessages();
  std::vector<std::string> dispatched;
  for (const auto& c : fake::CallsOf("DispatchMessage")) dispatched.push_back(c.detail);
  // In decimal these are close, quit and paint. Quit is dispatched like the others and doesn't
  // stop the pump, and the paint comes last because it is delivered only once the queue is empty.
  EXPECT_EQ(dispatched, (std::vector<std::string>{"16", "18", "15"}));
  EXPECT_TRUE(fake::Sys().windows.at(ProgressWindow).alive);
  fake::Sys().calls.clear();
  PumpMessages();
  EXPECT_EQ(fake::CallsOf("PeekMessage").size(), 1u) << "an empty queue returns at once";
}

TEST_F(WindowTest, RefreshInvalidatesTheBarInsideAndPaintsAtOnce) {
  CreateProgressWindow();
  // Uses up the paint still pending from creation, so that the paint seen below comes from the
  // refresh.
  PumpMessages();
  fake::Sys().calls.clear();
  RefreshProgressBar();
  ASSERT_GE(fake::Sys().calls.size(), 3u);
  EXPECT_EQ(fake::Sys().calls[0].op, "InvalidateRect");
  // The bar keeps 16 pixels clear at each side of the 320-wide window: 320 - 16 = 304.
  EXPECT_EQ(fake::Sys().calls[0].detail, "16,60,304,80");
  EXPECT_EQ(fake::Sys().calls[1].op, "BeginPaint");
  EXPECT_EQ(fake::Sys().calls.back().op, "EndPaint");
}

TEST_F(WindowTest, RefreshWithoutAWindowTouchesNothing) {
  fake::Sys().faults.push_back({"CreateWindow", 0, 1400});
  CreateProgressWindow();
  EXPECT_EQ(ProgressWindow, nullptr);
  // For Windows, InvalidateRect with a null handle means every window on the screen, so a refresh
  // has to stop before that call.
  fake::Sys().calls.clear();
  RefreshProgressBar();
  EXPECT_TRUE(fake::Sys().calls.empty());
}

TEST_F(WindowTest, ClosingReleasesInOrderAndClearsTheHandles) {
  CreateProgressWindow();
  CloseProgressWindow();
  EXPECT_EQ(ProgressWindow, nullptr);
  EXPECT_EQ(TextFont, nullptr);
  EXPECT_EQ(SmallFont, nullptr);
  EXPECT_TRUE(fake::Sys().refusedReleases.empty());
  EXPECT_LT(fake::IndexOfCall("DestroyWindow"), fake::IndexOfCall("DeleteObject", "1"));
  EXPECT_LT(fake::IndexOfCall("DeleteObject", "1"), fake::IndexOfCall("DeleteObject", "2"));
  // The handles are null by now, yet the second close still makes all three release calls; the
  // double refuses and records them.
  CloseProgressWindow();
  EXPECT_EQ(fake::Sys().refusedReleases, (std::vector<std::string>{"DestroyWindow", "DeleteObject", "DeleteObject"}));
}

TEST_F(WindowTest, ARunWithoutAWindowStillWorks) {
  fake::Sys().faults.push_back({"RegisterWindowClass", 0, 5});
  fake::Sys().faults.push_back({"CreateFont", 0, 5});
  EXPECT_EQ(RunWith(Distributable({MakeEntry("a.exe", std::string(600000, 'a'), true)})), 0u);
  EXPECT_EQ(fake::IndexOfCall("InvalidateRect"), -1);
}

}  // namespace
