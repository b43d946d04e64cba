#pragma once

#include <QSignalSpy>
#include <QStringList>

// The first argument of every emission a spy recorded, as text: what a message(QString) or
// error(QString) signal said, in order.
inline QStringList texts(const QSignalSpy &spy)
{
    QStringList out;
    for (const QList<QVariant> &args : spy)
        out << args.first().toString();
    return out;
}
