#include "acquisition/checksignaturetaskspecification.h"

#include "productini/filenames.h"
#include "signing/crypt.h"
#include "signing/sha512.h"

#include <QDebug>
#include <QFile>

#include <limits>

CheckSigFunc::CheckSigFunc(const QString &fileName, const QString &digest)
    : m_FileName(fileName)
    , m_Digest(digest)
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
    bool ok = false;
    try {
        rsa_key key;
        importPublicKey(key);
        struct KeyGuard
        {
            rsa_key &key;
            ~KeyGuard() { rsa_free(&key); }
        } guard{key};
        ok = verifySignature(key, reinterpret_cast<const unsigned char *>(data.constData()), data.size(),
                             reinterpret_cast<const unsigned char *>(sig.constData()), sig.size());
        qDebug() << "RSA check" << (ok ? "true" : "false");
    } catch (const crypt_exception &e) {
        qDebug() << "RSA check failed, caught exception" << e.what();
        ok = false;
    }
    return ok;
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
    return new CheckSigFunc(m_FileName, m_Digest);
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
    reportFailed(QStringLiteral("Signature check failed for %1").arg(m_FileName));
}
