#pragma once

#include <QString>

// Whether the platform QApplication is going to pick can show a window. Without one Qt ends
// the process with an abort and, behind the log's message handler, not a word on the terminal.
namespace Display {

// Tried as Qt would, before QApplication exists: QT_QPA_PLATFORM (a list separated by ";",
// xcb when unset); an X display is connected to, a Wayland socket looked for, and any other
// platform (offscreen, minimal, ...) is left to Qt. On false, `why` says what is missing.
bool available(QString *why = nullptr);

// The one line main prints when there is none.
QString missingLine(const QString &why);

} // namespace Display
