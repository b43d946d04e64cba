#include "installation/producefiletaskspecification.h"

#include "delta/apply/ensemblepatch.h"
#include "delta/apply/packedfile.h"
#include "delta/common/status.h"
#include "installation/enginelog.h"
#include "installation/installer.h"
#include "installation/producedfile.h"
#include "settings/testhooks.h"

#include <QDebug>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr int kBufferSize = 1 << 16;

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

bool copyInto(const QString &source, ProducedFile *file, QString *reason)
{
    const int in = ::open(native(source).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *reason = QStringLiteral("cannot open %1: %2").arg(source, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    QByteArray buffer(kBufferSize, Qt::Uninitialized);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = QStringLiteral("cannot read %1: %2").arg(source, QString::fromLocal8Bit(std::strerror(errno)));
            ok = false;
        } else if (n > 0 && !file->write(reinterpret_cast<const uint8_t *>(buffer.constData()), size_t(n))) {
            *reason = file->error();
            ok = false;
        }
        if (n <= 0 || !ok)
            break;
    }
    ::close(in);
    return ok;
}

bool gunzipInto(const QString &source, ProducedFile *file, QString *reason)
{
    gzFile src = gzopen(native(source).constData(), "rb");
    if (!src) {
        *reason = QStringLiteral("cannot open %1").arg(source);
        return false;
    }
    QByteArray buffer(kBufferSize, Qt::Uninitialized);
    for (;;) {
        const int count = gzread(src, buffer.data(), kBufferSize);
        if (count > 0 && file->write(reinterpret_cast<const uint8_t *>(buffer.constData()), size_t(count)))
            continue;
        // zlib ends a stream cut short like a complete one; only the error state tells.
        int status = Z_OK;
        if (count == 0)
            gzerror(src, &status);
        const bool complete = count == 0 && status == Z_OK;
        const bool closed = gzclose(src) == Z_OK;
        if (count > 0)
            *reason = file->error();
        else if (!complete || !closed)
            *reason = QStringLiteral("%1 is not a whole gzip stream").arg(source);
        return complete && closed;
    }
}

} // namespace

bool produceFile(Production production, const QString &source, const QString &patch, ProducedFile *file,
                 QString *reason, quint32 maxSize)
{
    const auto write = [file](const uint8_t *bytes, size_t count) { return file->write(bytes, count); };
    bool ok = false;
    switch (production) {
    case Production::Copy:
        ok = copyInto(source, file, reason);
        break;
    case Production::Gunzip:
        ok = gunzipInto(source, file, reason);
        break;
    case Production::Unpack:
    case Production::Patch: {
        delta::Outcome outcome;
        {
            const std::lock_guard<std::mutex> turn(engineMemoryLock());
            outcome = production == Production::Unpack
                          ? delta::UnpackPackedFileTo(native(source).constData(), write, maxSize)
                          : delta::ApplyEnsemblePatchTo(native(source).constData(), native(patch).constData(),
                                                        write);
        }
        if (production == Production::Patch) {
            qDebug() << "ApplyEnsemblePatch status =" << outcome.status << source << patch << file->path();
            if (const char *text = delta::StatusDescription(outcome.status))
                qDebug() << text;
        }
        ok = outcome.ok();
        if (!ok)
            *reason = describe(outcome);
        break;
    }
    }
    if (!ok && !file->error().isEmpty()) {
        qDebug() << "Writing" << file->path() << "failed:" << file->error();
        // The engine only knows that its writer said no.
        if (production == Production::Unpack || production == Production::Patch)
            *reason += QStringLiteral("; ") + file->error();
    }
    if (ok && !file->finish()) {
        *reason = file->error();
        ok = false;
    }
    qDebug() << "Produced" << file->path() << "from" << source << patch << ok;
    return ok;
}

bool copyFile(const QString &source, const QString &destination, QString *digest)
{
    ProducedFile file(destination);
    QString reason;
    struct stat st;
    const bool ok = ::stat(native(source).constData(), &st) == 0 && file.removeStale()
                    && produceFile(Production::Copy, source, QString(), &file, &reason)
                    && file.setMode(st.st_mode & 0777) && file.rename();
    if (!ok) {
        qDebug() << "copyFile" << source << destination << reason << file.error();
        file.discard();
        return false;
    }
    if (digest)
        *digest = file.digest();
    return true;
}

ProduceFileFunc::ProduceFileFunc(Production production, const QString &source, const QString &patch,
                                 std::shared_ptr<ProducedFile> file, quint32 maxSize)
    : m_Production(production)
    , m_Source(source)
    , m_Patch(patch)
    , m_File(std::move(file))
    , m_MaxSize(maxSize)
{
}

bool ProduceFileFunc::run()
{
    QString reason;
    const bool ok = produceFile(m_Production, m_Source, m_Patch, m_File.get(), &reason, m_MaxSize);
    if (!ok && (m_Production == Production::Unpack || m_Production == Production::Patch)) {
        const QString text = QString::fromLatin1(m_Production == Production::Unpack ? "Unpacking '%1' failed: %2"
                                                                                     : "Patching '%1' failed: %2")
                                 .arg(m_File->path(), reason);
        qWarning().noquote() << text;
        emit message(text);
    }
    return ok;
}

namespace {

QString failureMessage(Production production, const QString &source, const QString &path)
{
    switch (production) {
    case Production::Copy:
        return QStringLiteral("Could not copy '%1' to '%2'").arg(source, path);
    case Production::Gunzip:
        return QStringLiteral("Could not unzip '%1' to '%2'").arg(source, path);
    case Production::Unpack:
        return QStringLiteral("Could not unpack '%1' to '%2'").arg(source, path);
    case Production::Patch:
        break;
    }
    return QStringLiteral("Could not patch '%1' to '%2'").arg(source, path);
}

} // namespace

ProduceFileTaskSpecification::ProduceFileTaskSpecification(Production production, const QString &source,
                                                           const QString &patch, std::shared_ptr<ProducedFile> file,
                                                           Installer *installer, QObject *parent, qreal weight,
                                                           const QString &what)
    : ASyncTaskSpecification(parent, weight)
    , m_Production(production)
    , m_Source(source)
    , m_Patch(patch)
    , m_File(std::move(file))
    , m_Installer(installer)
    , m_ErrorMessage(failureMessage(production, source, what.isEmpty() ? m_File->path() : what))
{
}

void ProduceFileTaskSpecification::execute()
{
    // Announced before the first byte is written, so that whatever a kill leaves of it is
    // known to be ours.
    QString reason;
    if (m_Installer && !m_Installer->startFile(m_File->path(), &reason)) {
        setRunning();
        reportFailed(reason);
        return;
    }
    // Whatever stands under the name now is a leftover: of a killed session in the session
    // directory, which no journal names, or of a run from before the journal in the
    // installation, where the journal has just claimed the name. It goes (a link as the link
    // it is); the writer then creates the name anew.
    if (!m_File->removeStale()) {
        setRunning();
        emit message(m_File->error());
        reportFailed(m_ErrorMessage);
        return;
    }
    ASyncTaskSpecification::execute();
}

ASyncFunc *ProduceFileTaskSpecification::createFunc()
{
    return new ProduceFileFunc(m_Production, m_Source, m_Patch, m_File, m_MaxSize);
}

void ProduceFileTaskSpecification::runDone(bool ok)
{
    if (!ok)
        emit message(m_ErrorMessage);
    if (ok)
        TestHooks::event("written", m_File->path());
    ASyncTaskSpecification::runDone(ok);
}

ProducedFileCheckTaskSpecification::ProducedFileCheckTaskSpecification(std::shared_ptr<const ProducedFile> file,
                                                                       QObject *parent, qreal weight)
    : TaskSpecification(parent, weight)
    , m_File(std::move(file))
{
}

void ProducedFileCheckTaskSpecification::execute()
{
    setRunning();
    const bool pass = m_File->matches();
    qDebug() << "SHA512 check:" << m_File->path() << m_File->digest() << m_File->size() << "=>"
             << (pass ? "true" : "false");
    if (pass) {
        reportFinished();
        return;
    }
    qDebug() << "Signature check failed for" << m_File->path();
    reportFailed(QStringLiteral("%1 does not match the release's digest").arg(m_File->path()));
}
