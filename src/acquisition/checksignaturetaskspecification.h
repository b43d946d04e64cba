#pragma once

#include "tasks/asynctaskspecification.h"

#include <QByteArray>
#include <QString>

// Checks one file on a pool thread: its SHA-512 digest when one is given, otherwise the RSA
// signature in the file named like it plus ".sig", made with the key built into the program.
class CheckSigFunc : public ASyncFunc
{
    Q_OBJECT
public:
    CheckSigFunc(const QString &fileName, const QString &digest);

    bool run() override;
    bool checkRSA();
    bool checkSHA512();
    // Reads the whole file; says why through message() when it cannot.
    bool readFile(const QString &path, QByteArray &bytes);

    QString m_FileName;
    QString m_Digest;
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
};
