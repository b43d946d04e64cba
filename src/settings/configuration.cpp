#include "settings/configuration.h"

#include "buildconfig.h"
#include "productini/filenames.h"
#include "settings/commandline.h"
#include "settings/privatedirectory.h"
#include "settings/testhooks.h"
#include "settings/updateinidata.h"
#include "settings/updatestate.h"
#include "settings/versionreplycheck.h"
#include "versioncheck/transferrules.h"
#include "versioncheck/updatechecker.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkProxy>
#include <QRandomGenerator>

#include <utility>

Configuration::Configuration(QObject *parent)
    : QObject(parent)
    , m_VersionQueryUrl(TestHooks::versionQueryUrl(HRW_VERSION_URL))
    , m_RequireSignedVersions(signedVersionsRequired())
{
}

QString Configuration::defaultClientType(bool clientUpdate)
{
    return clientUpdate ? QStringLiteral("client_linux_x86") : QStringLiteral("update_linux_x86");
}

QString Configuration::defaultBaseUrl()
{
    QString url = QStringLiteral(HRW_UPDATE_BASE_URL);
    // getUpdateChannel does the same for an alpha URL, so m_BaseUrl ends in "/" whichever channel
    // is chosen.
    if (!url.endsWith(QLatin1Char('/')))
        url += QLatin1Char('/');
    return url;
}

QString Configuration::configDir()
{
    QString dir = qEnvironmentVariable("HRW_CONFIG_DIR");
    if (dir.isEmpty())
        return QDir::homePath() + QLatin1Char('/') + filenames::configDirectory + QLatin1Char('/');
    if (!dir.endsWith(QDir::separator()))
        dir += QDir::separator();
    return dir;
}

bool Configuration::isSafeVersionName(const QString &name)
{
    // A leading "-" would look like an option on a command line.
    if (name.isEmpty() || name.startsWith(QLatin1Char('-')))
        return false;
    // Counts characters, not UTF-16 units: a surrogate pair adds one, so 64 characters outside the
    // basic plane pass although name.size() is 128.
    int characters = 0;
    for (int i = 0; i < name.size(); ++i) {
        uint c = name.at(i).unicode();
        // toUcs4() would turn a lone surrogate into a printable replacement character.
        if (QChar::isHighSurrogate(c) && i + 1 < name.size() && name.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(name.at(i), name.at(i + 1));
            ++i;
        }
        // Line and paragraph separators count as printable, but break the heading apart.
        const QChar::Category category = QChar::category(c);
        // The count is raised before the comparison, so the 64th character passes and the 65th is
        // refused. A lone surrogate arrives here unchanged and is not printable, nor are control
        // and format characters.
        if (++characters > 64 || !QChar::isPrint(c) || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            return false;
    }
    return true;
}

bool Configuration::parseCommandLineOptions()
{
    return parseCommandLineOptions(QCoreApplication::arguments());
}

bool Configuration::parseCommandLineOptions(const QStringList &args)
{
    qDebug() << "parseCommandLineOptions" << args;

    const UpdaterCommandLine line = UpdaterCommandLine::read(args);
    m_ClientUpdate = line.clientStage ? 1 : 0;
    getUpdateChannel();

    bool positional = false;
    if (line.option) {
        qDebug() << "CLIENTUPDATE" << (line.clientStage ? "true" : "false");
        if (line.typeAndVersion && !takeTypeAndVersion(line.clientType, line.version))
            return false;
        if (!line.refusedName.isEmpty())
            qDebug() << "Version name on the command line refused:" << line.refusedName;
        else if (!line.versionName.isEmpty())
            m_VersionName = line.versionName;
        getDefaultParameters();
    } else if (line.typeAndVersion) {
        if (!takeTypeAndVersion(line.clientType, line.version))
            return false;
        positional = true;
    } else {
        qDebug() << "Empty cmdline params";
        getDefaultParameters();
    }

    if (m_Version != 0 || positional)
        m_Ready = true;
    return true;
}

bool Configuration::takeTypeAndVersion(const QString &clientType, const QString &version)
{
    m_ClientType = clientType;
    return setVersion(version, QObject::tr("Invalid version nr (%1)"));
}

bool Configuration::setVersion(const QString &text, const QString &errorFormat)
{
    // A version from update.ini wins: with alphaRevno 512, an argument of 498 is accepted but not
    // used, and the text is not even checked for being a number.
    if (m_Version != 0)
        return true;
    bool ok = false;
    // Only decimal text within the range of int is accepted; "0x1F" and "2147483648" both end in
    // the error below.
    m_Version = text.toInt(&ok, 10);
    if (ok)
        return true;
    m_Version = 0;
    emit fatalError(errorFormat.arg(text));
    return false;
}

void Configuration::getUpdateChannel()
{
    qDebug() << "Searching update.ini";
    QString path = configDir() + filenames::updateIni;
    qDebug() << "Update ini check #1 in CONFIG" << path << (QFile::exists(path) ? "true" : "false");
    if (QFile::exists(path)) {
        qDebug() << "Found CONFIG/update.ini";
    } else {
        path = UpdateIniData::updateIniPath();
        qDebug() << "Update ini check #2 in INSTALL" << path << (QFile::exists(path) ? "true" : "false");
        if (!QFile::exists(path)) {
            m_Channel = 0;
            m_Version = 0;
            m_BaseUrl = defaultBaseUrl();
            qDebug() << "No update.ini found, using stable channel, URL =" << m_BaseUrl;
            return;
        }
        qDebug() << "Found INSTALL/update.ini";
    }

    // The installation's file is also the updater's own, read as it is written; the
    // configuration directory's is the client's alone.
    UpdateIni ini;
    UpdateIniData::load(path, &ini, path == UpdateIniData::updateIniPath());
    const QString alpha = ini.alpha;
    const bool beta = ini.beta;
    const int alphaVersion = ini.alphaRevno;
    if (!alpha.isEmpty()) {
        m_Channel = 2;
        m_Version = alphaVersion;
        m_BaseUrl = alpha.endsWith(QLatin1Char('/')) ? alpha : alpha + QLatin1Char('/');
        qDebug() << "Alpha channel detected, URL =" << m_BaseUrl;
    } else {
        m_Channel = beta ? 1 : 0;
        m_Version = 0;
        m_BaseUrl = defaultBaseUrl();
        qDebug() << (beta ? "Beta" : "Stable") << "channel detected, URL =" << m_BaseUrl;
    }
}

bool Configuration::getDefaultParameters()
{
    qDebug() << "getDefaultParameters" << m_ClientType;
    if (m_ClientType.isEmpty())
        m_ClientType = defaultClientType(m_ClientUpdate);
    qDebug() << "clientType" << m_ClientType;
    if (m_Version != 0)
        return true;
    // The query goes through update.ini's proxy, as every download does.
    readUpdateSettings();
    const std::optional<QNetworkProxy> proxy = proxyFromSetting(m_Proxy);
    if (!proxy) {
        // The engine reports the invalid setting and ends the session; a query that went
        // round the proxy the user asked for, or a second error box, would not help.
        qDebug() << "No version query through the invalid proxy" << m_Proxy;
        return true;
    }
    // The checker deletes itself once it has answered.
    auto *checker = new UpdateChecker(m_VersionQueryUrl, m_VersionQueryTimeoutMs, this);
    checker->setProxy(*proxy);
    checker->setMinimumRate(m_VersionQueryMinimumRate);
    checker->setDeadline(TestHooks::transferDeadlineMs(UpdateChecker::defaultDeadlineMs));
    connect(checker, &UpdateChecker::reply_received, this, [this](const QByteArray &body) { m_LastReply = body; });
    connect(checker, &UpdateChecker::query_failed, this, [this](const QString &reason) { m_QueryFailure = reason; });
    connect(checker, &UpdateChecker::update_available, this, &Configuration::on_updateAvailable);
    checker->check();
    return true;
}

void Configuration::on_updateAvailable(UpdateVersions versions)
{
    qDebug() << "on_updateAvailable" << versions;
    if (versions.isEmpty()) {
        const QString reason = m_QueryFailure.isEmpty()
                                   ? QStringLiteral("The update server gave no usable answer")
                                   : std::exchange(m_QueryFailure, QString());
        qDebug() << "Version query failed:" << reason;
        emit versionQueryFailed(reason);
        // Nothing was updated: a configuration error, as the command line's failures are.
        QCoreApplication::exit(1);
        return;
    }

    // Only what the signature vouches for is used once the reply is signed.
    const QString stateDir =
        m_StateDir.isEmpty() ? QFileInfo(UpdateIniData::updateIniPath()).absolutePath() : m_StateDir;
    UpdateState::State state = UpdateState::read(stateDir);
    const VersionReplyVerdict verdict = checkVersionReply(m_LastReply, versions, state, m_RequireSignedVersions,
                                                          QDateTime::currentSecsSinceEpoch());
    m_LastReply.clear();
    if (!verdict.accepted) {
        qDebug() << "Version reply refused:" << verdict.reason;
        emit fatalError(verdict.reason);
        return;
    }
    if (verdict.isSigned) {
        qDebug() << "Signed version reply" << verdict.sequence << "expires" << verdict.expires;
        state.replySeen = true;
        state.replySequence = verdict.sequence;
        state.replyExpires = verdict.expires;
        // Without the record, a replay would pass at the next run.
        if (!UpdateState::write(stateDir, state)) {
            emit fatalError(QStringLiteral("Could not record the version reply in %1").arg(UpdateState::path(stateDir)));
            return;
        }
    }
    versions = verdict.versions;

    const std::optional<QPair<int, QString>> version = versionForChannel(versions, m_Channel);
    if (!version) {
        qDebug() << "Received no version from remote server for channel" << m_Channel;
        emit fatalError(QObject::tr("Update server returned no version"));
        return;
    }
    qDebug() << "Received version from remote server:" << *version;
    if (m_Version == 0)
        m_Version = version->first;
    // The reply may be unsigned, and a signed one is the maker's text for a command line: a
    // name that is not safe is treated as none.
    m_VersionName = isSafeVersionName(version->second) ? version->second : QString();
    if (m_VersionName != version->second)
        qDebug() << "Version name from the server refused:" << version->second;
    m_Ready = true;
    emit ready();
}

bool Configuration::createTempDir()
{
    QString base = QDir::tempPath();
    if (base.isEmpty()) {
        qDebug() << "*Error* Unable to get temp directory";
        emit fatalError(QStringLiteral("Unable to get temp directory."));
        return false;
    }
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    QDir().mkpath(base);
    base += filenames::sessionPrefix;
    // Anybody may create names here first: a random number, and a directory that must be
    // new and private (the second stage runs a program from it). Only a failure that is not
    // another user's doing, such as a directory we may not write, runs out of attempts.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString candidate = base + QString::number(nextSessionNumber());
        if (makePrivateDirectory(candidate)) {
            m_TempDir = candidate;
            return true;
        }
    }
    qDebug() << "*Error* Unable to create temp directory";
    emit fatalError(QStringLiteral("Unable to create temp directory."));
    return false;
}

quint32 Configuration::nextSessionNumber()
{
    return QRandomGenerator::global()->generate();
}

bool Configuration::initalizeStart(const QString &dir, const QString &installDir)
{
    qDebug() << "initalizeStart" << dir << installDir;
    // A directory passed in is used as it is; a new one is made only when none is given. If that
    // fails, m_InstallDir stays unchanged.
    if (!dir.isEmpty())
        m_TempDir = dir;
    else if (!createTempDir())
        return false;
    m_InstallDir = installDir.isEmpty() ? QCoreApplication::applicationDirPath() : installDir;
    return true;
}

void Configuration::readUpdateSettings()
{
    UpdateIni ini;
    UpdateIniData::load(UpdateIniData::updateIniPath(), &ini);
    m_Proxy = ini.proxy;
    m_Streams = ini.streams;
}
