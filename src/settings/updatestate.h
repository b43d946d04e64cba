#pragma once

#include <QString>
#include <QtGlobal>

// What the updater keeps beside the installation's update.ini across sessions: the version the
// last client stage installed (to refuse going below it) and the newest signed version reply
// it has taken (to refuse unsigned, older and replayed ones). A text of "key=value" lines,
// written whole by a rename and never through a link (OwnFile).
namespace UpdateState {

struct State
{
    int installedVersion = 0; // 0: not known (installed by an updater that did not record it)
    bool replySeen = false;   // a signed version reply was taken once
    quint64 replySequence = 0;
    qint64 replyExpires = 0;  // seconds since 1970, UTC
};

// `dir` + "/" + "update.state".
QString path(const QString &dir);
// The state in `dir`; what is missing or unreadable counts as not known.
State read(const QString &dir);
bool write(const QString &dir, const State &state);
// The text of a state and back; unknown keys and values that are no numbers are left out.
QByteArray serialise(const State &state);
State parse(const QByteArray &text);

} // namespace UpdateState
