#pragma once

#include <QString>

class QDir;

// Whether path, once made absolute and cleaned, lies strictly inside dir. The lists come from
// the product ini: nothing they name may reach outside the installation or session directory.
bool isInsideDir(const QDir &dir, const QString &path);
