#pragma once

#include "versioncheck/updateversions.h"

#include <QByteArray>
#include <QObject>

#include <string>

// Asks the version server for the current version of every channel. One query per object:
// check() leads to exactly one update_available once the transfer ends, after which the
// checker deletes itself.
class UpdateChecker : public QObject
{
    Q_OBJECT
public:
    // queryUrl is the version server's query; the query gives up after timeoutMs without data.
    UpdateChecker(const std::string &queryUrl, int timeoutMs, QObject *parent);

    void check();

signals:
    void update_available(UpdateVersions versions);

public slots:
    void on_updateCheckAvailable(QByteArray updateData);

private:
    const std::string m_QueryUrl;
    const int m_TimeoutMs;
};
