/*
 * Checks the launcher window's fixed layout, its keyboard and close behaviour, and its error box
 * on creation, using RunInstall(false) so the window waits without starting the sequence. It also
 * covers how box buttons get translated texts (in a child process of its own), how the
 * command-line switches are parsed, and the embedded logo. The logo's pixels are compared against
 * Qt's own JPEG reader, the early background decode is checked, and decoding errors are checked
 * for damaged, oversized and truncated input.
 */
#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <algorithm>

#include "CmdLine.h"
#include "JpegImage.h"
#include "LauncherFixture.h"
#include "Registry.h"
#include "fMain.h"

// The logo's JPEG bytes and their length, declared extern and defined in another translation unit.
extern const uint8_t kLogoJpeg[];
extern const std::size_t kLogoJpegSize;

namespace launchertest {
namespace {

using WindowTest = TLauncherWorld;

// Minimum, maximum and current size are all 380 × 273, so the window cannot be resized. It has no
// minimise or maximise button, and uses an 11-pixel MS Sans Serif font.
TEST_F(WindowTest, LayoutFollowsTheDesign) {
  auto form = RunInstall(false);
  EXPECT_EQ(form->windowTitle().toStdString(), "ZEDA® K7 - Příprava instalace");
  EXPECT_EQ(form->size(), QSize(380, 273));
  EXPECT_EQ(form->minimumSize(), QSize(380, 273));
  EXPECT_EQ(form->maximumSize(), QSize(380, 273));
  EXPECT_FALSE(form->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(form->font().family().toStdString(), "MS Sans Serif");
  EXPECT_EQ(form->font().pixelSize(), 11);

  struct Widget {
    QWidget* Control;
    QRect Geometry;
    bool Visible;
  };
  // The hidden bar lies on the buttons' row (y 243 to 268), where it takes their place once
  // installing begins.
  const Widget widgets[] = {
      {form->imgLogo, QRect(0, 0, 380, 235), true},
      {form->Progress, QRect(0, 244, 380, 21), false},
      {form->btnInstall, QRect(116, 243, 75, 25), true},
      {form->btnCancel, QRect(198, 243, 75, 25), true},
  };
  for (const Widget& w : widgets) {
    SCOPED_TRACE(w.Control->objectName().toStdString());
    EXPECT_EQ(w.Control->geometry(), w.Geometry);
    EXPECT_EQ(w.Control->isVisible(), w.Visible);
  }
  EXPECT_EQ(form->btnInstall->text().toStdString(), "Instalovat");
  EXPECT_EQ(form->btnCancel->text().toStdString(), "Konec");
  EXPECT_TRUE(form->btnInstall->isDefault());
  EXPECT_EQ(form->Progress->minimum(), 0);
  EXPECT_EQ(form->Progress->maximum(), 100);
  EXPECT_EQ(form->imgLogo->pixmap().size(), QSize(380, 235));
}

// The label sits inside the logo at (149, 215). Its width is at least 87 and at least its size
// hint, so the text is not clipped. It has no background fill, so the logo shows through around
// the white bold text.
TEST_F(WindowTest, VersionLabelIsBoldWhiteOverTheLogo) {
  auto form = RunInstall(false);
  EXPECT_EQ(form->lblVersion->text().toStdString(), "Verze 2.01.47");
  EXPECT_EQ(form->lblVersion->pos(), QPoint(149, 215));
  EXPECT_GE(form->lblVersion->width(), 87);
  EXPECT_GE(form->lblVersion->width(), form->lblVersion->sizeHint().width());
  EXPECT_TRUE(form->lblVersion->font().bold());
  EXPECT_EQ(form->lblVersion->font().pixelSize(), 11);
  EXPECT_EQ(form->lblVersion->palette().color(QPalette::WindowText), QColor(Qt::white));
  EXPECT_FALSE(form->lblVersion->autoFillBackground());
  EXPECT_TRUE(form->imgLogo->geometry().contains(form->lblVersion->geometry()));
}

// Allows 4 pixels of Manhattan distance between centres for rounding when halving odd sizes.
TEST_F(WindowTest, WindowIsCentredOnTheScreen) {
  auto form = RunInstall(false);
  const QRect area = form->screen()->availableGeometry();
  const QPoint offset = form->frameGeometry().center() - area.center();
  EXPECT_LE(offset.manhattanLength(), 4) << offset.x() << "," << offset.y();
}

// While the window waits, Escape ends the application without ever starting the sequence.
TEST_F(WindowTest, EscapeEndsTheWaitingLauncher) {
  auto form = RunInstall(false);
  QTest::keyClick(form.get(), Qt::Key_Escape);
  EXPECT_TRUE(FApplication.Terminated());
  EXPECT_EQ(form->SequenceStarts(), 0);
}

TEST_F(WindowTest, ClosingByTheTitleBarEndsTheLauncher) {
  auto form = RunInstall(false);
  form->close();
  EXPECT_TRUE(FApplication.Terminated());
}

// Return triggers Install, the default button. Afterwards both buttons are hidden, so a second
// Return or an Escape produces no new box, no second start and no termination.
TEST_F(WindowTest, EnterInstallsAndThenEnterAndEscapeDoNothing) {
  // A damaged archive stops the sequence with the window still shown.
  testutil::WriteFile(FMedium + "/SETUP.QBA", "not an archive");
  auto form = RunInstall(false);
  QTest::keyClick(form.get(), Qt::Key_Return);
  ProcessEvents();
  EXPECT_EQ(form->SequenceStarts(), 1);
  EXPECT_EQ(FBoxes.size(), 1u);
  EXPECT_TRUE(form->btnInstall->isHidden());
  EXPECT_TRUE(form->btnCancel->isHidden());
  EXPECT_TRUE(form->Progress->isVisible());
  QTest::keyClick(form.get(), Qt::Key_Return);
  QTest::keyClick(form.get(), Qt::Key_Escape);
  ProcessEvents();
  EXPECT_EQ(FBoxes.size(), 1u);
  EXPECT_FALSE(FApplication.Terminated());
  EXPECT_TRUE(form->isVisible());
}

// Storing Version as an integer makes its read as text fail while the form is created. One stop
// box is shown, yet the form comes up usable with its version label set, and Cancel still ends it.
TEST_F(WindowTest, CreationErrorIsReportedAndTheWindowWaits) {
  // The database server's version stored as a number cannot be read as text.
  {
    TRegistry registry;
    registry.SetRootKey(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.OpenKey("SOFTWARE\\Borland\\InterBase\\CurrentVersion", true));
    registry.WriteInteger("Version", 6);
  }
  auto form = RunInstall(false);
  ASSERT_EQ(FBoxes.size(), 1u);
  EXPECT_EQ(FBoxes[0].Caption, "ZEDA K7 Setup");
  EXPECT_EQ(FBoxes[0].Text, "Invalid data type for 'Version'");
  EXPECT_EQ(FBoxes[0].Style, static_cast<uint32_t>(MB_OK | MB_ICONSTOP));
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->btnInstall->isVisible());
  EXPECT_EQ(form->lblVersion->text().toStdString(), "Verze 2.01.47");
  // The user ends it as always.
  form->btnCancel->click();
  EXPECT_TRUE(FApplication.Terminated());
}

// FApplication's title serves as the caption of boxes only; it is not set as Qt's display name,
// which Qt would append to window titles.
TEST_F(WindowTest, TitleIsTheCaptionOfBoxesNotPartOfWindowTitles) {
  FApplication.SetTitle("ZEDA K7 Setup");
  EXPECT_EQ(FApplication.Title(), "ZEDA K7 Setup");
  EXPECT_NE(QGuiApplication::applicationDisplayName().toStdString(), "ZEDA K7 Setup");
}

// Shows a Yes/No box through Qt with Qt's translations for the locale
// args[0] and writes to the file args[1]: whether translations were found,
// the buttons' texts in order, the focused button's text and the result after
// No is pressed. A process of its own: the application's loop in this one
// has been asked to end by earlier tests.
QUORB_TEST_CHILD(YesNoBox) {
  EnsureQtApplication();
  const bool loaded = LoadQtTranslations(QLocale(QString::fromStdString(args.at(0))));
  std::vector<std::string> texts;
  std::string focused;
  QTimer look;
  // MessageBox blocks in its own loop, so a 10 ms timer looks for a visible QMessageBox. The first
  // one found stops the timer, its sorted button texts and focused button are recorded, and No is
  // clicked.
  QObject::connect(&look, &QTimer::timeout, [&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* box = qobject_cast<QMessageBox*>(widget);
      if (!box || !box->isVisible()) continue;
      look.stop();
      for (QAbstractButton* button : box->buttons()) texts.push_back(button->text().toStdString());
      // Sorting makes the report independent of the platform's button order.
      std::sort(texts.begin(), texts.end());
      if (auto* button = qobject_cast<QAbstractButton*>(box->focusWidget())) focused = button->text().toStdString();
      box->button(QMessageBox::No)->click();
    }
  });
  look.start(10);
  TApplication application;
  // The returned code after No is what the report records; both cases expect 7.
  const int32_t result = application.MessageBox("Restartovat?", "Confirm", MB_YESNO | MB_ICONQUESTION);
  std::string report = std::string(loaded ? "translated" : "untranslated") + "\n";
  for (const std::string& text : texts) report += text + "\n";
  report += "focus " + focused + "\nresult " + std::to_string(result) + "\n";
  testutil::WriteFile(args.at(1), report);
  return 0;
}

// Each locale runs in a fresh child process. cs_CZ loads translations and gives Czech texts with
// focus on the Yes button. C loads none and keeps the English texts, again with focus on Yes.
TEST_F(WindowTest, BoxButtonsSpeakTheUsersLanguage) {
  const struct {
    const char* Locale;
    const char* Report;
  } cases[] = {
      {"cs_CZ", "translated\n&Ano\n&Ne\nfocus &Ano\nresult 7\n"},
      {"C", "untranslated\n&No\n&Yes\nfocus &Yes\nresult 7\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Locale);
    const std::string report = *FRoot / "box.txt";
    ASSERT_EQ(testutil::RunChild("YesNoBox", {c.Locale, report}), 0);
    EXPECT_EQ(testutil::ReadFile(report), c.Report);
  }
}

// Saves the grabbed window as a PNG to QUORB_SCREENSHOT_FILE, then compares two opposite logo
// corners.
TEST_F(WindowTest, ScreenshotOfTheWaitingWindow) {
  auto form = RunInstall(false);
  const QImage shot = form->grab().toImage();
  ASSERT_EQ(shot.size(), QSize(380, 273));
  ASSERT_TRUE(shot.save(QStringLiteral(QUORB_SCREENSHOT_FILE), "PNG"));
  // The logo is drawn, not left blank: its corners differ in colour.
  EXPECT_NE(shot.pixel(2, 2), shot.pixel(377, 232));
}

// A switch counts only as a whole argument starting with '/', in any case. Forms with '-', without
// a slash, with a suffix or cut short are ignored. Switches are found at any position, and repeats
// do no harm.
TEST(LauncherSwitches, WholeArgumentsWithoutRegardToCase) {
  struct Case {
    std::vector<std::string> Params;
    bool Continue;
    bool NoHelp;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"/continue"}, true, false},
      {{"/Continue"}, true, false},
      {{"/CONTINUE"}, true, false},
      {{"-CONTINUE"}, false, false},
      {{"CONTINUE"}, false, false},
      {{"/CONTINUE:1"}, false, false},
      {{"/CONT"}, false, false},
      {{"/NOHELPUPDATE", "/CONTINUE"}, true, true},
      {{"/CONTINUE", "x", "/nohelpupdate", "/CONTINUE"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Params.empty() ? std::string("none") : c.Params.front());
    // Both globals are cleared before each case so its expectations depend on its own arguments
    // alone.
    ContinueAfterRestart = false;
    NoHelpUpdate = false;
    SetParams(c.Params);
    ReadLauncherSwitches();
    EXPECT_EQ(ContinueAfterRestart, c.Continue);
    EXPECT_EQ(NoHelpUpdate, c.NoHelp);
  }
  // Restores the parameters and globals for tests that run later in this process.
  SetParams({});
  ContinueAfterRestart = false;
  NoHelpUpdate = false;
}

// Samples every fifth column of every seventh row. Up to 3 per channel is allowed, since JPEG
// decoders may round differently. The test is skipped when Qt has no JPEG reader.
TEST(LauncherLogo, DecodesToTheSamePixelsAsAnotherDecoder) {
  EnsureQtApplication();
  const QImage logo = LogoImage();
  ASSERT_EQ(logo.size(), QSize(380, 235));
  QImage reference;
  if (!reference.loadFromData(kLogoJpeg, static_cast<int>(kLogoJpegSize), "JPEG")) {
    GTEST_SKIP() << "no JPEG reader in Qt to compare with";
  }
  reference = reference.convertToFormat(QImage::Format_RGB888);
  int worst = 0;
  for (int y = 0; y < logo.height(); y += 7) {
    for (int x = 0; x < logo.width(); x += 5) {
      const QColor a = logo.pixelColor(x, y);
      const QColor b = reference.pixelColor(x, y);
      worst = std::max({worst, std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                        std::abs(a.blue() - b.blue())});
    }
  }
  EXPECT_LE(worst, 3);
}

// The logo decoded on its own thread during the start is the picture the
// window would decode itself; once taken, the next call decodes again.
TEST(LauncherLogo, DecodedBesideTheStartIsThePictureDecodedAtFirstUse) {
  EnsureQtApplication();
  // Starts decoding on a thread of its own. The first LogoImage takes that result, the second
  // decodes anew, and both must be equal.
  StartLogoDecoding();
  const QImage early = LogoImage();
  const QImage late = LogoImage();
  ASSERT_EQ(early.size(), QSize(380, 235));
  EXPECT_TRUE(early == late);
}

// Garbage and a zero length both throw EInvalidGraphic; for garbage, the message carries libjpeg's
// "Not a JPEG file".
TEST(LauncherLogo, DamagedPicturesRaiseTheGraphicError) {
  const std::string garbage(300, 'x');
  EXPECT_THROW(DecodeJpeg(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()),
               EInvalidGraphic);
  EXPECT_THROW(DecodeJpeg(kLogoJpeg, 0), EInvalidGraphic);
  try {
    DecodeJpeg(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size());
  } catch (const EInvalidGraphic& e) {
    EXPECT_NE(e.Message().find("Not a JPEG file"), std::string::npos) << e.Message();
  }
  // A header that promises a huge picture is refused before anything is
  // allocated for it: the logo with its frame size raised to 60000 × 60000.
  std::string huge(reinterpret_cast<const char*>(kLogoJpeg), kLogoJpegSize);
  bool patched = false;
  // Finds the first frame header, 0xFF followed by 0xC0 or 0xC1 (the mask drops the low bit). It
  // overwrites the 16-bit height and width found 5 to 8 bytes after the marker. The i + 8 bound
  // keeps every write inside the copy.
  for (std::size_t i = 0; i + 8 < huge.size(); ++i) {
    if (static_cast<uint8_t>(huge[i]) == 0xFF && (static_cast<uint8_t>(huge[i + 1]) & 0xFE) == 0xC0) {
      huge[i + 5] = static_cast<char>(0xEA);
      huge[i + 6] = 0x60;
      huge[i + 7] = static_cast<char>(0xEA);
      huge[i + 8] = 0x60;
      patched = true;
      break;
    }
  }
  // Fails outright if no frame header was found, since the size check below would then prove
  // nothing.
  ASSERT_TRUE(patched);
  try {
    DecodeJpeg(reinterpret_cast<const uint8_t*>(huge.data()), huge.size());
    ADD_FAILURE() << "a 60000 x 60000 picture was decoded";
  } catch (const EInvalidGraphic& e) {
    EXPECT_NE(e.Message().find("60000x60000 pixels is too large"), std::string::npos) << e.Message();
  }
  // A picture cut short still decodes to its full size; what is missing is
  // filled in by libjpeg rather than read from beyond the buffer.
  const QImage cut = DecodeJpeg(kLogoJpeg, kLogoJpegSize / 2);
  EXPECT_EQ(cut.size(), QSize(380, 235));
}

}  // namespace
}  // namespace launchertest
