#include "shell/display.h"

#include <QByteArray>
#include <QFileInfo>
#include <QStringList>

#include <dlfcn.h>

namespace {
QString env(const char *name)
{
    return QString::fromLocal8Bit(qgetenv(name));
}

// libxcb is loaded, not linked: the xcb platform plugin brings it wherever X can be used.
bool xDisplayAnswers(QString *why)
{
    if (env("DISPLAY").isEmpty()) {
        *why = QStringLiteral("DISPLAY is not set");
        return false;
    }
    void *xcb = dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
    if (!xcb)
        return true; // Qt's own attempt will tell
    using Connect = void *(*)(const char *, int *);
    using HasError = int (*)(void *);
    using Disconnect = void (*)(void *);
    const auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    const auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    const auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool answers = true;
    if (connect && hasError && disconnect) {
        void *connection = connect(nullptr, nullptr);
        answers = connection && hasError(connection) == 0;
        if (connection)
            disconnect(connection);
        if (!answers)
            *why = QStringLiteral("the display %1 cannot be reached").arg(env("DISPLAY"));
    }
    dlclose(xcb);
    return answers;
}

bool waylandSocketExists(QString *why)
{
    QString name = env("WAYLAND_DISPLAY");
    if (name.isEmpty())
        name = QStringLiteral("wayland-0");
    const QString path = name.startsWith(QLatin1Char('/')) ? name : env("XDG_RUNTIME_DIR") + QLatin1Char('/') + name;
    if (QFileInfo(path).exists())
        return true;
    *why = QStringLiteral("no Wayland display at %1").arg(path);
    return false;
}
} // namespace

bool Display::available(QString *why)
{
    QString platforms = env("QT_QPA_PLATFORM");
    if (platforms.isEmpty())
        platforms = QStringLiteral("xcb");
    QStringList reasons;
    for (const QString &entry : platforms.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString name = entry.section(QLatin1Char(':'), 0, 0);
        QString reason;
        if (name == QLatin1String("xcb")) {
            if (xDisplayAnswers(&reason))
                return true;
        } else if (name.startsWith(QLatin1String("wayland"))) {
            if (waylandSocketExists(&reason))
                return true;
        } else {
            return true;
        }
        reasons << reason;
    }
    if (why)
        *why = reasons.join(QStringLiteral("; "));
    return false;
}

QString Display::missingLine(const QString &why)
{
    return QStringLiteral("update: the window needs a display (%1); to update without one, start it with "
                          "QT_QPA_PLATFORM=offscreen")
        .arg(why);
}
