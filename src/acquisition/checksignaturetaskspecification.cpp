#include "acquisition/checksignaturetaskspecification.h"

#include "productini/filenames.h"
#include "signing/crypt.h"
#include "signing/sha512.h"

#include <QDebug>
#include <QFile>

#include <limits>

CheckSigFunc::CheckSigFunc(const QString &fileName, const QString &digest, Sig256 sig256)
    : m_FileName(fileName)
    , m_Digest(digest)
    , m_Sig256(sig256)
{
}

bool CheckSigFunc::run()
{
    if (!m_Digest.isEmpty())
        return checkSHA512();
    return checkRSA();
}

bool CheckSigFunc::readFile(const QString &path, QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(path));
        return false;
    }
    // The size is taken once and the read must deliver exactly that many bytes, so a file that
    // shrinks in between, or a read error (-1), fails instead of leaving a partly filled buffer.
    // An empty file succeeds with an empty array.
    const qint64 size = file.size();
    // A QByteArray holds at most an int's worth of bytes.
    if (size > std::numeric_limits<int>::max() - 1) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(path));
        return false;
    }
    bytes.resize(int(size));
    if (file.read(bytes.data(), size) != size) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(path));
        return false;
    }
    file.close();
    return true;
}

bool CheckSigFunc::checkRSA()
{
    QByteArray data;
    if (!readFile(m_FileName, data)) {
        qDebug() << "RSA check failed, could not read" << m_FileName;
        return false;
    }
    const QString sigName = filenames::signature(m_FileName);
    QByteArray sig;
    if (!readFile(sigName, sig)) {
        qDebug() << "RSA check failed, could not read" << sigName;
        return false;
    }
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    const bool ok = verifyWithUpdateKey(SignatureHash::Sha1, bytes, data.size(),
                                        reinterpret_cast<const unsigned char *>(sig.constData()), sig.size());
    qDebug() << "RSA check" << (ok ? "true" : "false");
    if (!ok)
        emit message(QStringLiteral("The release's signature %1 does not match this updater's key").arg(sigName));
    if (!ok || m_Sig256 == Sig256::Ignored)
        return ok;
    const QString sig256Name = filenames::signature256(m_FileName);
    if (m_Sig256 == Sig256::IfPresent && !QFile::exists(sig256Name))
        return true;
    QByteArray sig256;
    if (!readFile(sig256Name, sig256)) {
        qDebug() << "RSA SHA-256 check failed, could not read" << sig256Name;
        return false;
    }
    const bool ok256 = verifyWithUpdateKey(SignatureHash::Sha256, bytes, data.size(),
                                           reinterpret_cast<const unsigned char *>(sig256.constData()), sig256.size());
    qDebug() << "RSA SHA-256 check" << (ok256 ? "true" : "false");
    if (!ok256)
        emit message(QStringLiteral("The SHA-256 signature %1 does not verify").arg(sig256Name));
    return ok256;
}

bool CheckSigFunc::checkSHA512()
{
    // Hashed as it is read, never held whole: the other replacement may be patching a large
    // file meanwhile, and the update must not add up the files' memory.
    if (!QFile(m_FileName).open(QIODevice::ReadOnly)) {
        emit message(QStringLiteral("Could not open file %1 for reading").arg(m_FileName));
        return false;
    }
    QString hex;
    if (!sha512OfFile(m_FileName, &hex)) {
        emit message(QStringLiteral("could not read file %1 correctly").arg(m_FileName));
        return false;
    }
    const bool equal = hex.compare(m_Digest, Qt::CaseInsensitive) == 0;
    qDebug() << "SHA512 check:" << m_Digest << hex << "=>" << (equal ? "true" : "false");
    if (!equal)
        emit message(QStringLiteral("%1 does not match the release's digest").arg(m_FileName));
    return equal;
}

CheckSignatureTaskSpecification::CheckSignatureTaskSpecification(const QString &fileName, const QString &digest,
                                                                 QObject *parent, qreal weight)
    : ASyncTaskSpecification(parent, weight)
    , m_FileName(fileName)
    , m_Digest(digest)
{
}

ASyncFunc *CheckSignatureTaskSpecification::createFunc()
{
    return new CheckSigFunc(m_FileName, m_Digest, m_Sig256);
}

void CheckSignatureTaskSpecification::runDone(bool ok)
{
    if (taskState() != TASK_RUNNING)
        return;
    if (ok) {
        reportFinished();
        return;
    }
    qDebug() << "Signature check failed for" << m_FileName;
    // What the check found, where it said so; told already.
    if (!workTold().isEmpty())
        reportFailedAfter(workTold());
    else
        reportFailed(QStringLiteral("Signature check failed for %1").arg(m_FileName));
}
