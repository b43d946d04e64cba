#include "settings/updatestate.h"

#include "productini/filenames.h"
#include "settings/ownfile.h"

#include <QDebug>
#include <QList>

namespace UpdateState {

QString path(const QString &dir)
{
    return dir + QLatin1Char('/') + filenames::state;
}

QByteArray serialise(const State &state)
{
    QByteArray out;
    if (state.installedVersion > 0)
        out += "installed_version=" + QByteArray::number(state.installedVersion) + '\n';
    if (state.replySeen) {
        out += "reply_sequence=" + QByteArray::number(state.replySequence) + '\n';
        out += "reply_expires=" + QByteArray::number(state.replyExpires) + '\n';
    }
    return out;
}

State parse(const QByteArray &text)
{
    State state;
    for (const QByteArray &line : text.split('\n')) {
        const int equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QByteArray key = line.left(equals);
        const QByteArray value = line.mid(equals + 1);
        bool ok = false;
        if (key == "installed_version") {
            const int v = value.toInt(&ok);
            if (ok && v > 0)
                state.installedVersion = v;
        } else if (key == "reply_sequence") {
            const quint64 v = value.toULongLong(&ok);
            if (ok) {
                state.replySequence = v;
                state.replySeen = true;
            }
        } else if (key == "reply_expires") {
            const qint64 v = value.toLongLong(&ok);
            if (ok)
                state.replyExpires = v;
        }
    }
    return state;
}

State read(const QString &dir)
{
    QByteArray bytes;
    OwnFile::State what = OwnFile::Missing;
    if (!OwnFile::read(path(dir), &bytes, &what, 64 * 1024)) {
        if (what != OwnFile::Missing)
            qDebug() << "UpdateState: not reading" << path(dir) << "(not a file of this user's own)";
        return State();
    }
    return parse(bytes);
}

bool write(const QString &dir, const State &state)
{
    const bool ok = OwnFile::replace(path(dir), serialise(state));
    qDebug() << "UpdateState: writing" << path(dir) << (ok ? "ok" : "failed");
    return ok;
}

} // namespace UpdateState
