// Small stateless helpers every framework unit uses: yes/no text, substrings,
// search and replace, folder path delimiters, random identifiers, the packed
// 26-character GUID text, and the message box.
#pragma once

#include "QbBase.h"

#include <cstdint>
#include <functional>
#include <string>

#include "ComBase.h"

QUORB_BEGIN_API

std::string QbBoolToStr(bool value);
bool QbStrToBool(const std::string& text);
int32_t QbIMin(int32_t a, int32_t b);
std::string QbLeft(const std::string& s, int32_t n);
std::string QbRight(const std::string& s, int32_t n);
std::string QbRest(const std::string& s, int32_t from);

// Options of QbSearchReplace, combinable.
enum : uint8_t {
  qsrWholeWord = 1 << 0,
  qsrMatchCase = 1 << 1,
  qsrReplaceAll = 1 << 2,
};
using TQbSearchOptions = uint8_t;
std::string QbSearchReplace(const std::string& s, const std::string& search,
                            const std::string& replace, TQbSearchOptions options);

std::string QbAddSlash(const std::string& s);
std::string QbAddPathDelimiter(const std::string& s);
std::string QbDelPathDelimiter(const std::string& s);
std::string QbCorrectPath(const std::string& s);
std::string QbUniqueID(int32_t n);
bool QbIsBlank(const std::string& s);

std::string QbPackGUID(const GUID& guid);
void QbUnPackGUID(const std::string& text, GUID& guid);
bool QbCompareGUIDs(const GUID& a, const GUID& b);
bool QbIsNullGUID(const GUID& guid);
HRESULT QbCreateGuid(GUID& guid);
void QbResetAllCounters();

// Button identifiers a message box returns.
enum : int32_t {
  idOK = 1, idCancel = 2, idAbort = 3, idRetry = 4, idIgnore = 5, idYes = 6, idNo = 7,
};
// Message box options, combinable.
enum : uint8_t {
  qmoHelp = 1 << 0,
  qmoSystemModal = 1 << 1,
};
using TQbMessageBoxOptions = uint8_t;

// Style bits as the desktop's message box takes them (MB_*).
uint32_t QbMessageBoxStyle(uint8_t icon, uint8_t buttons, int32_t defaultButton,
                           TQbMessageBoxOptions options);
// The identifier of the default button of a style.
int32_t QbDefaultButtonId(uint32_t style);

// The user interface shows the box: a program with a window system installs its
// dialog here. Without a hook the text goes to standard error and the default
// button is the answer.
using TQbMessageBoxHook =
    std::function<int32_t(const std::string& caption, const std::string& text, uint32_t style)>;
void QbSetMessageBoxHook(TQbMessageBoxHook hook);

// What kind of program runs. A refusal that ends the program (a second
// instance on the same storage) ends a windowed program with exit code 0 after
// its box, as it always did, but a command-line tool with 1, so that a script
// never reads the refusal as success. Programs say it through TQbUnitsScope.
enum class TQbProgramKind { Windowed, CommandLineTool };
void QbSetProgramKind(TQbProgramKind kind);
TQbProgramKind QbProgramKind();

int32_t QbMessageBox(const std::string& caption, const std::string& text, uint8_t icon,
                     uint8_t buttons, int32_t defaultButton, TQbMessageBoxOptions options,
                     bool beep);
void QbShowMessage(const std::string& caption, const std::string& text, uint8_t icon, bool beep);

// Seeds the random generator behind QbUniqueID.
void uFunc_Initialization();
void uFunc_Finalization();
// The generator itself, for the other helpers that draw from it.
uint32_t QbRandom(uint32_t range);

QUORB_END_API
