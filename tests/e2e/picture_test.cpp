// Screenshots of the real progress window, one per language row, read pixel by pixel.
//
// The payload's second entry cannot be created, so the stub stops in its error box with the
// bar showing the first entry's share of the total. The runner moves the box out of the way
// and holds it until the picture is taken. The prefix has system colours of its own
// (screen_colours.reg), so every colour seen shows which system colour it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "harness.h"
#include "pack/build/launch.h"

namespace e2e {
namespace {

// Where the window must be: centred on the fixture's 1024 x 768 screen.
constexpr int kLeft = (1024 - 320) / 2;
constexpr int kTop = (768 - 96) / 2;

struct Colours {
  Rgb caption, window, windowText, face, shadow, hilight, dkShadow, light, grayText;
};

Colours ReadColours() {
  std::ifstream in(SourceDir() / "screen_colours.reg");
  std::map<std::string, Rgb> found;
  std::regex value("^\"(\\w+)\"=\"(\\d+) (\\d+) (\\d+)\"");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, value))
      found[m[1]] = {std::uint8_t(std::stoi(m[2])), std::uint8_t(std::stoi(m[3])), std::uint8_t(std::stoi(m[4]))};
  }
  auto get = [&](const char* name) {
    if (!found.count(name)) throw std::runtime_error(std::string("screen_colours.reg lacks ") + name);
    return found[name];
  };
  return {get("ActiveTitle"),   get("Window"),        get("WindowText"), get("ButtonFace"), get("ButtonShadow"),
          get("ButtonHilight"), get("ButtonDkShadow"), get("ButtonLight"), get("GrayText")};
}

// The filled part of the bar, as the window computes it: a single-precision fraction.
int BarWidth(std::size_t done, std::size_t total) {
  float fraction = float(double(done) / double(total));
  return int(288.0 * double(fraction));
}

// Whether seen lies between background and ink, as an anti-aliased edge of text does: the
// same share of the way in every channel, give or take rounding.
bool IsBlend(const Rgb& seen, const Rgb& background, const Rgb& ink) {
  const int span[3] = {ink.r - background.r, ink.g - background.g, ink.b - background.b};
  const int moved[3] = {seen.r - background.r, seen.g - background.g, seen.b - background.b};
  int widest = 0;
  for (int i = 1; i < 3; ++i)
    if (std::abs(span[i]) > std::abs(span[widest])) widest = i;
  if (span[widest] == 0) return false;
  double share = double(moved[widest]) / span[widest];
  if (share < 0 || share > 1.02) return false;
  for (int i = 0; i < 3; ++i)
    if (std::abs(moved[i] - share * span[i]) > 12) return false;
  return true;
}

// Checks of one picture; each failure is one line, in window coordinates.
class PictureCheck {
 public:
  explicit PictureCheck(const Image& image) : image_(image) {}

  Rgb At(int x, int y) const { return image_.At(kLeft + x, kTop + y); }

  void Expect(int x, int y, const Rgb& colour, const char* what) {
    Rgb seen = At(x, y);
    if (seen != colour)
      Fail(std::string(what) + " at (" + std::to_string(x) + ", " + std::to_string(y) + "): " + ToString(seen) +
           ", expected " + ToString(colour));
  }
  void ExpectRow(int y, int x0, int x1, const Rgb& colour, const char* what) {
    for (int x = x0; x < x1; ++x) Expect(x, y, colour, what);
  }
  void ExpectColumn(int x, int y0, int y1, const Rgb& colour, const char* what) {
    for (int y = y0; y < y1; ++y) Expect(x, y, colour, what);
  }
  void Fail(const std::string& why) {
    if (failures_.size() <= 12) failures_.push_back(failures_.size() < 12 ? why : "...");
  }

  // Text is drawn anti-aliased: every pixel in the rectangle that is not the background must
  // lie on the way from the background to the text colour, and there must be at least
  // minimum of them.
  void ExpectInk(int x0, int y0, int x1, int y1, const Rgb& background, const Rgb& ink, int minimum,
                 const char* what) {
    int found = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        Rgb seen = At(x, y);
        if (seen == background) continue;
        ++found;
        if (!IsBlend(seen, background, ink)) {
          Fail(std::string(what) + " at (" + std::to_string(x) + ", " + std::to_string(y) + "): " + ToString(seen) +
               " is no mix of " + ToString(background) + " and " + ToString(ink));
          return;
        }
      }
    if (found < minimum)
      Fail(std::string(what) + ": " + std::to_string(found) + " pixels drawn, expected at least " +
           std::to_string(minimum));
  }

  int InkCount(int x0, int y0, int x1, int y1, const Rgb& background) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += At(x, y) != background;
    return n;
  }

  // The leftmost and rightmost column of the box that holds a pixel other
  // than background; -1 for both when none does.
  std::pair<int, int> InkSpan(int x0, int y0, int x1, int y1, const Rgb& background) const {
    int left = -1, right = -1;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (At(x, y) != background) {
          if (left < 0 || x < left) left = x;
          if (x > right) right = x;
        }
    return {left, right};
  }

  std::string Hash(int x0, int y0, int x1, int y1) const {
    Bytes crop;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        Rgb p = At(x, y);
        crop.insert(crop.end(), {p.r, p.g, p.b});
      }
    return Fnv1a64(crop);
  }

  const std::vector<std::string>& Failures() const { return failures_; }

 private:
  const Image& image_;
  std::vector<std::string> failures_;
};

std::vector<std::string> CheckPicture(const Image& image, const Colours& c, int barWidth) {
  PictureCheck p(image);
  // The raised edge of the window: light and highlight at the top and left, dark shadow and
  // shadow at the bottom and right.
  p.ExpectRow(0, 0, 319, c.light, "outer top edge");
  p.ExpectColumn(0, 0, 95, c.light, "outer left edge");
  p.ExpectRow(95, 0, 320, c.dkShadow, "outer bottom edge");
  p.ExpectColumn(319, 0, 96, c.dkShadow, "outer right edge");
  p.ExpectRow(1, 1, 318, c.hilight, "inner top edge");
  p.ExpectColumn(1, 1, 94, c.hilight, "inner left edge");
  p.ExpectRow(94, 1, 319, c.shadow, "inner bottom edge");
  p.ExpectColumn(318, 1, 95, c.shadow, "inner right edge");
  // Just outside, the window must have ended.
  for (auto [x, y] : {std::pair{-1, 48}, {320, 48}, {160, -1}, {160, 96}})
    if (p.At(x, y) == c.light || p.At(x, y) == c.dkShadow || p.At(x, y) == c.face)
      p.Fail("the window reaches beyond 320 x 96 at (" + std::to_string(x) + ", " + std::to_string(y) + ")");

  // The sunken edge around the bar, 14, 58 to 306, 82 (corners left out).
  p.ExpectRow(58, 15, 305, c.shadow, "bar frame, outer top");
  p.ExpectColumn(14, 59, 81, c.shadow, "bar frame, outer left");
  p.ExpectRow(59, 16, 304, c.dkShadow, "bar frame, inner top");
  p.ExpectColumn(15, 60, 80, c.dkShadow, "bar frame, inner left");
  p.ExpectRow(81, 15, 305, c.hilight, "bar frame, outer bottom");
  p.ExpectColumn(305, 59, 81, c.hilight, "bar frame, outer right");
  p.ExpectRow(80, 16, 304, c.light, "bar frame, inner bottom");
  p.ExpectColumn(304, 60, 80, c.light, "bar frame, inner right");

  // The bar, 16, 60 to 304, 80: caption colour up to 16 + barWidth, window colour after it.
  // The label covers rows 62 to 77 at most, so the rows above and below it are plain.
  int end = 16 + barWidth;
  for (int y : {60, 61, 78, 79}) {
    p.ExpectRow(y, 16, end, c.caption, "filled part of the bar");
    p.ExpectRow(y, end, 304, c.window, "rest of the bar");
  }
  // The label, in inverted colours over each part: window colour on the filled part,
  // caption colour on the rest.
  p.ExpectInk(16, 62, end, 78, c.caption, c.window, 0, "label over the filled part");
  p.ExpectInk(end, 62, 304, 78, c.window, c.caption, 0, "label over the rest");
  if (p.InkCount(16, 62, end, 78, c.caption) + p.InkCount(end, 62, 304, 78, c.window) < 10)
    p.Fail("no percentage label in the bar");

  // The background between the elements is the button face.
  for (auto [x, y] : {std::pair{5, 5}, {8, 50}, {310, 50}, {160, 56}, {160, 88}, {314, 90}, {4, 90}})
    p.Expect(x, y, c.face, "background");

  // The two text lines in window text colour (the longest ends near x = 200). The stub
  // carries no credit line of its own, so the corner above them stays plain.
  p.ExpectInk(16, 12, 260, 52, c.face, c.windowText, 40, "text lines");
  if (p.InkCount(4, 2, 316, 11, c.face) != 0) p.Fail("something is drawn where a credit line would be");
  return p.Failures();
}

// Where the credit line and the two text lines are drawn, with room for glyphs that reach
// beyond their cells.
constexpr int kTextLeft = 4, kTextTop = 2, kTextRight = 316, kTextBottom = 56;

// The pixels of the text lines that differ between the two pictures, as lines for a message.
std::vector<std::string> TextDifferences(const Image& seen, const Image& reference) {
  PictureCheck a(seen), b(reference);
  std::vector<std::string> out;
  int count = 0;
  for (int y = kTextTop; y < kTextBottom; ++y)
    for (int x = kTextLeft; x < kTextRight; ++x)
      if (a.At(x, y) != b.At(x, y) && ++count <= 8)
        out.push_back("(" + std::to_string(x) + ", " + std::to_string(y) + "): " + ToString(a.At(x, y)) +
                      ", the wide text functions draw " + ToString(b.At(x, y)));
  if (count > 8) out.push_back("... " + std::to_string(count) + " pixels differ");
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

struct Credit {
  int charset;
  std::string text;
};

// The same two lines (and credit) drawn by e2e-text-reference.exe with the wide text
// functions, in a window where the progress window stands: the picture the stub's text must
// match.
Image ReferencePicture(const std::string& lang, int charset, const std::string& init, const std::string& wait,
                       const std::optional<Credit>& credit, const Rgb& face, const fs::path& png) {
  TestFolder folder("reference");
  RunOptions options;
  options.prefix = Prefix::kExclusive;
  options.lang = lang;
  options.holdBox = true;
  options.arguments = " " + std::to_string(charset) + " " + Hex(init) + " " + Hex(wait);
  if (credit) options.arguments += " " + std::to_string(credit->charset) + " " + Hex(credit->text);
  WineRun run(folder, WindowsBin() / "e2e-text-reference.exe", options);
  if (!run.WaitForBox()) throw std::runtime_error("the reference program showed no box: " + run.Finish().log);
  // Like the stub, it repaints what the moved box uncovered a moment later: the picture is
  // taken once the text is there and two pictures in a row show it alike.
  Image image, previous;
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    image = Screenshot(Prefix::kExclusive, png);
    const bool drawn = PictureCheck(image).InkCount(kTextLeft, kTextTop, kTextRight, kTextBottom, face) > 0;
    if (drawn && attempt > 0 && TextDifferences(image, previous).empty()) break;
    previous = image;
  }
  run.ReleaseBox();
  run.Finish();
  return image;
}

struct Row {
  const char* lang;
  std::string init, wait;  // the lines the window must show
  int charset;             // of the font they are drawn in
  std::size_t done;        // bytes of the first entry, of kTotal
};
constexpr std::size_t kTotal = 2400;

TEST(ProgressWindowPicture, EachLanguageShowsItsOwnTextsAsTheWideFunctionsDrawThem) {
  const Colours colours = ReadColours();
  const Row rows[] = {
      {"en_US.UTF-8", "Initializing...", "Please wait...", 0, 300},                // 1/8
      {"es_ES.UTF-8", "Inicializando...", "Espere, por favor...", 0, 900},         // 3/8
      {"ja_JP.UTF-8", "初期化中...", "お待ちください...", 128, 600},                  // 1/4
      {"ko_KR.UTF-8", "초기화 중...", "잠시 기다려 주십시오...", 129, 1200},           // 1/2
      {"zh_CN.UTF-8", "初始化中......", "请稍等........", 134, 300},
      {"zh_TW.UTF-8", "初始化中......", "請稍等........", 136, 2100},               // 7/8
      {"cs_CZ.UTF-8", "Inicializace", "Čekejte prosím...", 238, 900},
      {"de_DE.UTF-8", "Initialisierung", "Bitte warten...", 0, 600},
      {"fr_FR.UTF-8", "Initialisation", "Attendez, s’il vous plaît...", 0, 1500},  // 5/8: the bar's end runs through the label
      {"it_IT.UTF-8", "Inizializzazione", "Attendere prego...", 0, 2100},
      {"nl_NL.UTF-8", "Initialiseren", "Even geduld alstublieft...", 0, 800},      // 1/3
      {"ru_RU.UTF-8", "Настройка", "Подождите пожалуйста...", 204, 1600},           // 2/3
  };
  fs::create_directories(ArtifactsDir());
  std::map<std::string, std::string> textHashes;  // hash -> language
  for (const Row& row : rows) {
    SCOPED_TRACE(row.lang);
    TestFolder folder;
    // "d" is written, then the folder d for "d\x" cannot be made: the box comes up with the
    // bar at done / total.
    WriteExe(folder / "app.exe", {{"d", Bytes(row.done, 'a'), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20, false},
                                  {"d\\x", Bytes(kTotal - row.done, 'b'), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20, true}});
    RunOptions options;
    options.prefix = Prefix::kExclusive;
    options.lang = row.lang;
    options.holdBox = true;
    WineRun run(folder, folder / "app.exe", options);
    ASSERT_TRUE(run.WaitForBox()) << run.Finish().log;

    // The stub repaints what the moved box uncovered on its own, a moment later: look until
    // the picture is right, or for a few seconds at most.
    int barWidth = BarWidth(row.done, kTotal);
    fs::path png = ArtifactsDir() / ("progress-" + std::string(row.lang) + ".png");
    std::vector<std::string> failures;
    Image image;
    for (int attempt = 0; attempt < 50; ++attempt) {
      image = Screenshot(Prefix::kExclusive, png);
      failures = CheckPicture(image, colours, barWidth);
      if (failures.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.ReleaseBox();
    RunResult result = run.Finish();
    ASSERT_EQ(result["end"], "1") << result.log;
    EXPECT_EQ(result["window_at_box"], "1");
    EXPECT_EQ(result["window_rect"], "352,336,672,432");
    std::string all;
    for (const auto& f : failures) all += "\n  " + f;
    EXPECT_TRUE(failures.empty()) << "bar width " << barWidth << ", picture " << png << ":" << all;
    EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});

    // Pixel for pixel what the wide text functions draw of the language's lines.
    const fs::path referencePng = ArtifactsDir() / ("reference-" + std::string(row.lang) + ".png");
    const Image reference = ReferencePicture(row.lang, row.charset, row.init, row.wait, std::nullopt, colours.face, referencePng);
    all.clear();
    for (const auto& d : TextDifferences(image, reference)) all += "\n  " + d;
    EXPECT_TRUE(all.empty()) << png << " against " << referencePng << ":" << all;
    auto [at, inserted] = textHashes.emplace(PictureCheck(image).Hash(kTextLeft, kTextTop, kTextRight, kTextBottom), row.lang);
    EXPECT_TRUE(inserted) << "the text lines look the same as for " << at->second
                          << ": the language did not change the texts";
  }
}

// As in the first test: "d" is written, the folder for "d\x" cannot be made, and the box
// comes up over the window with the bar half full.
Bytes PayloadEndingInABox() {
  return runpack::EncodePayload({{"d", Bytes(600, 'a'), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20, false},
                                 {"d\\x", Bytes(600, 'b'), DosDateTime(2024, 1, 1, 0, 0, 0), 0x20, true}});
}

// The credit line is the text of the stub's resources as the packer rebuilt them: a long
// credit reaches far further left than a short one, and both end just before the right edge.
TEST(ProgressWindowPicture, TheCreditLineShowsTheCreditTheDistributableCarries) {
  const Colours colours = ReadColours();
  struct Case {
    const char* what;
    std::string credit;
    int leftAtLeast, leftBelow;  // where its leftmost ink must be
  };
  const Case cases[] = {
      {"short", "Example", 240, 312},
      {"long", "Packed by the release pipeline of Example Ltd", 4, 200},
      {"japanese", "日本語の製品", 200, 312},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder;
    runpack::ResourceOptions resources;
    resources.stubResources = true;
    resources.credit = c.credit;
    const Bytes file = runpack::ApplyResources(StubBytes(), "stub", resources, {}, [](const std::string&) {});
    WriteExe(folder / "app.exe", file, PayloadEndingInABox());
    RunOptions options;
    options.prefix = Prefix::kExclusive;
    options.holdBox = true;
    WineRun run(folder, folder / "app.exe", options);
    ASSERT_TRUE(run.WaitForBox()) << run.Finish().log;
    const fs::path png = ArtifactsDir() / (std::string("credit-") + c.what + ".png");
    std::pair<int, int> ink;
    Image image;
    for (int attempt = 0; attempt < 50; ++attempt) {
      // The credit line's upper rows, above the first text line.
      image = Screenshot(Prefix::kExclusive, png);
      ink = PictureCheck(image).InkSpan(4, 2, 318, 12, colours.face);
      if (ink.first >= c.leftAtLeast && ink.first < c.leftBelow && ink.second >= 304 && ink.second <= 312) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.ReleaseBox();
    RunResult result = run.Finish();
    ASSERT_EQ(result["end"], "1") << result.log;
    EXPECT_GE(ink.first, c.leftAtLeast) << png;
    EXPECT_LT(ink.first, c.leftBelow) << png;
    EXPECT_GE(ink.second, 304) << png;
    EXPECT_LE(ink.second, 312) << png;
    EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});

    // As the wide functions draw it, beside the English row, in a font of the character set
    // the packer chose for it: Japanese glyphs, not empty boxes, on an English system.
    const fs::path referencePng = ArtifactsDir() / (std::string("credit-reference-") + c.what + ".png");
    const bool ascii = std::all_of(c.credit.begin(), c.credit.end(), [](char ch) { return ch > 0; });
    const Image reference = ReferencePicture(RunOptions{}.lang, 0, "Initializing...", "Please wait...",
                                             Credit{ascii ? 0 : runpack::FontCharsetFor(c.credit), c.credit},
                                             colours.face, referencePng);
    std::string all;
    for (const auto& d : TextDifferences(image, reference)) all += "\n  " + d;
    EXPECT_TRUE(all.empty()) << png << " against " << referencePng << ":" << all;
  }
}

// The build's own lines on an English system: Cyrillic, and Chinese and Japanese glyphs
// (not empty boxes) in a font of the character set the packer chose, as the wide functions
// draw them.
TEST(ProgressWindowPicture, TheBuildsWindowTextShowsInItsOwnScriptOnAnEnglishSystem) {
  const Colours colours = ReadColours();
  struct Case {
    const char* what;
    std::string first, second;
  } cases[] = {
      {"cyrillic", "Установка программы", "Подождите, пожалуйста..."},
      {"chinese", "正在安装程序", "请稍候……"},
      {"japanese", "インストールしています", "お待ちください"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestFolder folder;
    const Bytes record = runpack::EncodeLaunchRecord(runpack::ParseLaunchOptions({.windowText = c.first + "|" + c.second}));
    Bytes payload = PayloadEndingInABox();
    payload.insert(payload.begin(), record.begin(), record.end());
    WriteExe(folder / "app.exe", LaunchStubBytes(), payload);
    RunOptions options;
    options.prefix = Prefix::kExclusive;
    options.holdBox = true;
    WineRun run(folder, folder / "app.exe", options);
    ASSERT_TRUE(run.WaitForBox()) << run.Finish().log;
    const fs::path png = ArtifactsDir() / (std::string("window-text-") + c.what + ".png");
    Image image;
    for (int attempt = 0; attempt < 50; ++attempt) {
      image = Screenshot(Prefix::kExclusive, png);
      if (CheckPicture(image, colours, BarWidth(600, 1200)).empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.ReleaseBox();
    RunResult result = run.Finish();
    ASSERT_EQ(result["end"], "1") << result.log;
    EXPECT_EQ(ListTree(folder.Temp()), std::vector<std::string>{});

    const fs::path referencePng = ArtifactsDir() / (std::string("window-text-reference-") + c.what + ".png");
    const Image reference = ReferencePicture(RunOptions{}.lang, runpack::FontCharsetFor(c.first + c.second), c.first,
                                             c.second, std::nullopt, colours.face, referencePng);
    std::string all;
    for (const auto& d : TextDifferences(image, reference)) all += "\n  " + d;
    EXPECT_TRUE(all.empty()) << png << " against " << referencePng << ":" << all;
  }
}

// The build warns of a --window-text line wider than the window by its own estimate, as it
// cannot draw the stub's font: here it is held to what Wine draws with the font the stub
// asks for, in the character set the packer chose. A text of the single-byte code pages is
// estimated to the pixel (so a line is warned of exactly when it is cut); one of the East
// Asian scripts, drawn from another face, at a full em a character, never narrower than drawn.
TEST(WindowTextWidth, TheBuildsEstimateIsWhatTheFontDraws) {
  struct Case {
    std::string line;
    bool exact;
  } cases[] = {
      {"Initializing... Please wait, WWW iii 0123456789 ({[|]}) @#$%&*+=?!", true},
      {"Подождите, пожалуйста... ЖЩЫЮЯ жщыюя ЁёЇїЄєҐґ", true},
      {"Παρακαλώ περιμένετε... ΣΩΨΦ ςωψφ", true},
      {"Lütfen bekleyin... İıĞğŞşÇçÖö", true},
      {"Proszę czekać... Čeština ŘřŽžŮů Łł Őő", true},
      {"Vänta... Ærø Åå ß œŒ €‰™ “quotes” – — …", true},
      {"お待ちください…インストール中", false},
      {"잠시 기다려 주십시오...", false},
      {"正在初始化……請稍候", false},
  };
  TestFolder folder;
  for (const Case& c : cases) {
    const int charset = runpack::FontCharsetFor(c.line);
    ShellRun run = RunFromShell(folder, folder.Root(), WindowsBin() / "e2e-text-widths.exe",
                                {std::to_string(charset), Hex(c.line)}, "");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::size_t drawn = std::stoul(run.out), estimated = runpack::EstimatedLineWidth(c.line);
    if (c.exact)
      EXPECT_EQ(estimated, drawn) << c.line << " in character set " << charset;
    else
      EXPECT_GE(estimated, drawn) << c.line << " in character set " << charset;
  }
}

}  // namespace
}  // namespace e2e

