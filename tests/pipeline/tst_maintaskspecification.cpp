#include "pipeline/maintaskspecification.h"
#include "settings/configuration.h"

#include <QNetworkAccessManager>
#include <QtTest>

// The shape of the task tree in both stages. That a whole update ends at the weights' sum
// is shown end to end (tests/e2e).
class TestMainTaskSpecification : public QObject
{
    Q_OBJECT
private slots:
    void stepsInOrder_data()
    {
        QTest::addColumn<int>("clientUpdate");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<qreal>>("weights");
        const QStringList client{"IniDownloadTaskSpecification", "MakeDownloadReplaceListTaskSpecification",
                                 "DownloadFileListTaskSpecification", "PrePostInstallListTaskSpecification",
                                 "FileReplaceListTaskSpecification", "FileDeleteListTaskSpecification",
                                 "InstallCommitTaskSpecification", "PrePostInstallListTaskSpecification"};
        const QStringList updater{"IniDownloadTaskSpecification", "MakeDownloadReplaceListTaskSpecification",
                                  "DownloadFileListTaskSpecification", "PrePostInstallListTaskSpecification",
                                  "UpdateSelfUnzipTaskSpecification", "PrePostInstallListTaskSpecification"};
        const QList<qreal> clientWeights{0.1, 0.05, 0.4, 0.1, 0.4, 0.05, 0.0, 0.1};
        const QList<qreal> updaterWeights{0.1, 0.05, 0.4, 0.1, 0.4, 0.1};
        QTest::newRow("client stage") << 1 << client << clientWeights;
        QTest::newRow("updater stage") << 0 << updater << updaterWeights;
        // Anything but 1 is the updater stage.
        QTest::newRow("unknown stage") << 7 << updater << updaterWeights;
    }

    void stepsInOrder()
    {
        QFETCH(int, clientUpdate);
        QFETCH(QStringList, steps);
        QFETCH(QList<qreal>, weights);
        Configuration config;
        config.m_ClientUpdate = clientUpdate;
        QNetworkAccessManager network;
        auto *root = new MainTaskSpecification(&network, &config, nullptr, 1.0);
        QSignalSpy messages(root, &TaskSpecification::message);
        root->execute();
        // The first step starts from the event loop, so the tree can be looked at untouched.
        QStringList names;
        QList<qreal> got;
        for (TaskSpecification *step : root->m_SubTasks) {
            names << step->metaObject()->className();
            got << step->m_Weight;
        }
        QCOMPARE(names, steps);
        QCOMPARE(got, weights);
        // What the root reports at its end, and what the engine scales its progress by.
        QVERIFY(qFuzzyCompare(root->subtaskWeight(), clientUpdate == 1 ? 1.2 : 1.15));
        QCOMPARE(root->taskState(), int(TaskSpecification::TASK_RUNNING));
        QCOMPARE(messages.count(), 1);
        QCOMPARE(messages.at(0).at(0).toString(), QString("Starting update process for ")
                                                      + (clientUpdate != 0 ? "client" : "updater"));
        delete root;
    }
};

QTEST_GUILESS_MAIN(TestMainTaskSpecification)
#include "tst_maintaskspecification.moc"
