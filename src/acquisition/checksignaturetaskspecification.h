#pragma once

#include "tasks/asynctaskspecification.h"

#include <QByteArray>
#include <QString>

// What the RSA check asks of the SHA-256 signature in the file named like the checked one plus
// ".sig256": nothing (the SHA-1 one alone, as every updater checks), that it verifies when it
// is there, or that it is there and verifies.
enum class Sig256 { Ignored, IfPresent, Required };

// Checks one file on a pool thread: its SHA-512 digest when one is given, otherwise the RSA
// signature in the file named like it plus ".sig", made with the key built into the program
// (and the ".sig256" one as `sig256` asks).
class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT
public:
    CheckSigFunc(const QString &fileName, const QString &digest, Sig256 sig256 = Sig256::Ignored);

    bool run() override;
    bool checkRSA();
    bool checkSHA512();
    // Reads the whole file; says why through message() when it cannot.
    bool readFile(const QString &path, QByteArray &bytes);

    QString m_FileName;
    QString m_Digest;
    Sig256 m_Sig256;
};

// Verifies one file: it finishes when the file passed, and fails, saying so, when it did not.
class CheckSignatureTaskSpecification : public ASyncTaskSpecification
{
    Q_OBJECT
public:
    // An empty digest selects the RSA signature check.
    CheckSignatureTaskSpecification(const QString &fileName, const QString &digest, QObject *parent, qreal weight);

    ASyncFunc *createFunc() override;
    void runDone(bool ok) override;

    QString m_FileName;
    QString m_Digest;
    Sig256 m_Sig256 = Sig256::Ignored;
};
