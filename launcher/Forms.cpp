/*
 * Implements the launcher's application object and its message boxes on top of Qt. A box style
 * word is split into parts: the low four bits choose the buttons, the next four the icon, and bits
 * 8 to 11 the default button. QtMessageBox builds a QMessageBox from those parts and maps the
 * pressed button back to an identifier. Every box passes through TApplication::MessageBox, which
 * uses the installed dialog function when there is one and Qt otherwise. This covers boxes from
 * ShowException, from MessageDlg, and from the framework through the hook that Initialize
 * installs.
 */
#include "Forms.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QTranslator>

#include <memory>
#include <utility>
#include <vector>

#include "Exception.h"
#include "Messages.h"
#include "uFunc.h"

namespace {

TApplication gApplication;

// Qt's standard buttons: their texts come from Qt's translations for the
// user's locale, as the desktop's language names the buttons of its boxes.
struct TButtonChoice {
  QMessageBox::StandardButton Button;
  int32_t Id;
};

// Only the low four bits pick the button set. Any value outside the five known sets gets a single
// Ok button.
std::vector<TButtonChoice> ButtonsOf(uint32_t style) {
  switch (style & 0xF) {
    case MB_OKCANCEL:
      return {{QMessageBox::Ok, mrOk}, {QMessageBox::Cancel, mrCancel}};
    case MB_ABORTRETRYIGNORE:
      return {{QMessageBox::Abort, 3}, {QMessageBox::Retry, 4}, {QMessageBox::Ignore, 5}};
    case MB_YESNOCANCEL:
      return {{QMessageBox::Yes, mrYes}, {QMessageBox::No, mrNo}, {QMessageBox::Cancel, mrCancel}};
    case MB_YESNO:
      return {{QMessageBox::Yes, mrYes}, {QMessageBox::No, mrNo}};
    case MB_RETRYCANCEL:
      return {{QMessageBox::Retry, 4}, {QMessageBox::Cancel, mrCancel}};
    default:
      return {{QMessageBox::Ok, mrOk}};
  }
}

// Holds the installed translator. Keeping it alive here lets it stay installed, and lets the next
// load remove it.
std::unique_ptr<QTranslator> gQtTranslator;

QMessageBox::Icon IconOf(uint32_t style) {
  switch (style & 0xF0) {
    case MB_ICONSTOP: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

// Texts break lines with a carriage return, as the desktop's boxes do.
QString BoxText(const std::string& text) {
  QString result = QString::fromUtf8(text);
  result.replace(QLatin1String("\r\n"), QLatin1String("\n"));
  result.replace(QLatin1Char('\r'), QLatin1Char('\n'));
  return result;
}

int32_t QtMessageBox(const std::string& caption, const std::string& text, uint32_t style) {
  QMessageBox box(IconOf(style), QString::fromUtf8(caption), BoxText(text));
  const std::vector<TButtonChoice> choices = ButtonsOf(style);
  std::vector<QPushButton*> buttons;
  for (const TButtonChoice& choice : choices) buttons.push_back(box.addButton(choice.Button));
  // Takes the default button's position from bits 8 to 11. For example, style 0x104 means Yes/No
  // with position 1, so No becomes the default. A position past the last button falls back to the
  // first.
  const std::size_t defaultIndex = (style >> 8) & 0xF;
  box.setDefaultButton(buttons[defaultIndex < buttons.size() ? defaultIndex : 0]);
  // The escape button is the last one, which is Cancel, No, Ignore or the lone Ok.
  box.setEscapeButton(buttons.back());
  box.exec();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (box.clickedButton() == buttons[i]) return choices[i].Id;
  }
  // Reached when no listed button matches the clicked one; the result is then the same identifier
  // as the escape button's.
  return choices.back().Id;
}

}  // namespace

TApplication* Application = &gApplication;

void TApplication::Initialize() {
  // The framework's windows (the debugger channel's among them) are serviced
  // from the Qt loop: the notifier fires whenever a message waits.
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // The notifier is a child of the Qt application, so it is deleted together with it.
    auto* notifier = new QSocketNotifier(MessageFd(), QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, [] { ::ProcessMessages(); });
  }
  // The hook takes the caption first, while MessageBox takes the text first, so the lambda swaps
  // them. It captures this, which is why Finalize clears the hook.
  QbSetMessageBoxHook([this](const std::string& caption, const std::string& text,
                             uint32_t style) { return MessageBox(text, caption, style); });
}

void TApplication::Finalize() { QbSetMessageBoxHook(nullptr); }

void TApplication::SetTitle(const std::string& title) {
  // The caption of the program's boxes. It is not Qt's display name, which
  // Qt would append to every window title ("… — ZEDA K7 Setup"); the desktop
  // knows the program by its window's title and class.
  FTitle = title;
}

bool LoadQtTranslations(const QLocale& locale) {
  // The old translator is removed before the new one loads. If loading fails, no Qt translation is
  // left installed.
  if (gQtTranslator) QCoreApplication::removeTranslator(gQtTranslator.get());
  gQtTranslator.reset();
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
    return false;
  QCoreApplication::installTranslator(translator.get());
  gQtTranslator = std::move(translator);
  return true;
}

void TApplication::Terminate() {
  FTerminated = true;
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // Exits from a zero-delay timer, so the loop ends only once control returns to it. The flag is
    // set even when there is no Qt application.
    QTimer::singleShot(0, app, [] { QCoreApplication::exit(0); });
  }
}

void TApplication::ProcessMessages() { QCoreApplication::processEvents(); }

void TApplication::HandleException() {
  try {
    // Rethrows the exception currently being handled, so the catch clauses below can tell its
    // kind. Called outside a catch block, this throw ends the program.
    throw;
  } catch (const EAbort&) {
  } catch (const Exception& e) {
    ShowException(e.Message());
  } catch (const std::exception& e) {
    ShowException(e.what());
  } catch (...) {
    ShowException("Unknown exception");
  }
}

void TApplication::ShowException(const std::string& message) {
  std::string text = message;
  // Adds a full stop when the last byte sorts above '.'. For example, "Save failed" becomes "Save
  // failed.", while "Done." and "Stop!" stay as they are, because '!' sorts below '.'.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  MessageBox(text, FTitle, MB_OK | MB_ICONSTOP);
}

int32_t TApplication::MessageBox(const std::string& text, const std::string& caption,
                                 uint32_t style) {
  if (FDialogFunc) return FDialogFunc(caption, text, style);
  return QtMessageBox(caption, text, style);
}

void TApplication::SetDialogFunc(TDialogFunc func) { FDialogFunc = std::move(func); }

int32_t MessageDlg(const std::string& msg, TMsgDlgType type, TMsgDlgButtons buttons,
                   int32_t /*helpContext*/) {
  static const char* const kCaptions[] = {"Warning", "Error", "Information", "Confirm"};
  // Has a fifth entry, no icon, for mtCustom; the captions list has only four entries because
  // mtCustom takes the application's title instead.
  static const uint32_t kIcons[] = {MB_ICONWARNING, MB_ICONSTOP, MB_ICONINFORMATION,
                                    MB_ICONQUESTION, 0};
  const std::string caption = type == mtCustom ? Application->Title() : kCaptions[type];
  uint32_t set = MB_OK;
  // The tests run from the largest set down. Yes+No+Cancel wins over Yes+No. A set matching none
  // of them, such as Yes alone, gives a single Ok.
  if ((buttons & (mbYes | mbNo | mbCancel)) == (mbYes | mbNo | mbCancel)) {
    set = MB_YESNOCANCEL;
  } else if ((buttons & (mbYes | mbNo)) == (mbYes | mbNo)) {
    set = MB_YESNO;
  } else if ((buttons & (mbOK | mbCancel)) == (mbOK | mbCancel)) {
    set = MB_OKCANCEL;
  }
  return Application->MessageBox(msg, caption, set | kIcons[type]);
}
