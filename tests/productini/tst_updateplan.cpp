// The plan from a parsed product ini and what is installed, without a file system.
#include "productini/updateplan.h"

#include <QtTest>

using namespace productini;

namespace {

// An installation given as "path=digest" for files and "path/" for directories.
class TableTree : public InstalledTree
{
public:
    explicit TableTree(const QStringList &entries)
    {
        for (const QString &e : entries) {
            if (e.endsWith('/')) {
                m_Dirs.insert(e.chopped(1));
            } else {
                const int eq = e.indexOf('=');
                m_Files.insert(e.left(eq), e.mid(eq + 1));
            }
        }
        // Every file's and directory's parents are directories.
        for (const QString &p : m_Files.keys() + m_Dirs.values()) {
            for (int slash = p.indexOf('/'); slash > 0; slash = p.indexOf('/', slash + 1))
                m_Dirs.insert(p.left(slash));
        }
    }
    bool exists(const QString &path) const override { return m_Files.contains(path) || m_Dirs.contains(path); }
    bool isDirectory(const QString &path) const override { return m_Dirs.contains(path); }
    QStringList entries(const QString &dir) const override
    {
        QSet<QString> names;
        for (const QString &p : m_Files.keys() + m_Dirs.values()) {
            if (p.startsWith(dir + '/'))
                names.insert(p.mid(dir.size() + 1).section('/', 0, 0));
        }
        QStringList out = names.values();
        out.sort();
        return out;
    }
    QString digest(const QString &path) const override { return m_Files.value(path); }

private:
    QHash<QString, QString> m_Files;
    QSet<QString> m_Dirs;
};

QStringList show(const DownloadReplaceLists &l)
{
    QStringList out;
    for (const DownloadEntry &d : l.downloads)
        out << QStringList{"download", d.fileName, d.digest}.join('|');
    for (const ReplaceEntry &r : l.replaces)
        out << QStringList{"replace", r.fileName, r.installedName, r.patchName}.join('|');
    for (const ReplaceEntry &r : l.current)
        out << QStringList{"current", r.targetName(), r.digest}.join('|');
    for (const DeleteEntry &d : l.deletes)
        out << QStringList{"delete", d.path, d.recursive ? "recursive" : "single"}.join('|');
    for (const InstallCommand &c : l.preInstall)
        out << QStringList{"pre", c.command, c.args.join(',')}.join('|');
    for (const InstallCommand &c : l.postInstall)
        out << QStringList{"post", c.command, c.args.join(',')}.join('|');
    return out;
}

} // namespace

class TestUpdatePlan : public QObject
{
    Q_OBJECT
private slots:
    void plans_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<bool>("clientStage");
        QTest::addColumn<QStringList>("plan");
        QTest::addColumn<QStringList>("hashed");
        const QByteArray packed = "[c]\nlib.so.x=px::4::NEW::9::lib.so\n"
                                  "lib.so_a_patch_=pa::2::A::9::lib.so\nlib.so_b_patch_=pb::2::B::9::lib.so\n";
        QTest::newRow("absent: fetched whole") << QByteArray("[c]\nf=F::1\n") << QStringList() << true
                                               << QStringList{"download|f|F", "replace|f||"} << QStringList();
        QTest::newRow("current: nothing") << QByteArray("[c]\nf=F::1\n") << QStringList{"f=f"} << true << QStringList()
                                          << QStringList{"f"};
        QTest::newRow("current, updater stage: copied into the session")
            << QByteArray("[u]\nupdate.x=P::1::NEW::2::update\n") << QStringList{"update=new"} << false
            << QStringList{"current|update|NEW"} << QStringList{"update"};
        QTest::newRow("changed: fetched whole") << QByteArray("[c]\nf=F::1\n") << QStringList{"f=old"} << true
                                                << QStringList{"download|f|F", "replace|f||"} << QStringList{"f"};
        QTest::newRow("the patch for what is installed") << packed << QStringList{"lib.so=b"} << true
                                                         << QStringList{"download|lib.so_b_patch_|pb",
                                                                        "replace|lib.so.x|lib.so|lib.so_b_patch_"}
                                                         << QStringList{"lib.so"};
        QTest::newRow("no patch fits: the packed file") << packed << QStringList{"lib.so=c"} << true
                                                        << QStringList{"download|lib.so.x|px", "replace|lib.so.x|lib.so|"}
                                                        << QStringList{"lib.so"};
        QTest::newRow("a patch of another section does not apply")
            << QByteArray("[c]\nlib.so.x=px::4::NEW::9::lib.so\n[d]\nlib.so_a_patch_=pa::2::A::9::lib.so\n")
            << QStringList{"lib.so=a"} << true << QStringList{"download|lib.so.x|px", "replace|lib.so.x|lib.so|"}
            << QStringList{"lib.so"};
        QTest::newRow("deletes: what exists, by mode")
            << QByteArray("[delete]\ngone=1\nold=1\ntree=2\nkept=10\nalso=12\n")
            << QStringList{"old=x", "tree/a=x", "kept=x", "also=x"} << true
            << QStringList{"delete|also|single", "delete|old|single", "delete|tree|recursive"} << QStringList();
        QTest::newRow("a delete spares what the release installs")
            << QByteArray("[c]\ndata/new.txt=N::1\n[delete]\ndata=2\n")
            << QStringList{"data/old.txt=o", "data/sub/x=x", "data/new.txt=old"} << true
            << QStringList{"download|data/new.txt|N", "replace|data/new.txt||", "delete|data/old.txt|single",
                           "delete|data/sub|recursive"}
            << QStringList{"data/new.txt"};
        QTest::newRow("commands of this platform, the directory put in")
            << QByteArray("[postinstall]\nrun.sh=win32::linux32, --dir::__HRW_DIR__/x\nwin.exe=win32\n"
                          "[c]\nrun.sh=R::1\n")
            << QStringList{"run.sh=r"} << true << QStringList{"download|run.sh|R", "post|run.sh|--dir,/inst/x"}
            << QStringList{"run.sh"};
        QTest::newRow("a command's current program is still fetched into the session")
            << QByteArray("[preinstall]\nrun.sh=linux32\n[c]\nrun.sh=R::1\n") << QStringList{"run.sh=r"} << true
            << QStringList{"download|run.sh|R", "pre|run.sh|"} << QStringList{"run.sh"};
        QTest::newRow("an empty digest never matches") << QByteArray("[c]\nf=::1\n") << QStringList{"f="} << true
                                                       << QStringList{"download|f|", "replace|f||"} << QStringList{"f"};
    }

    void plans()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, installed);
        QFETCH(bool, clientStage);
        QFETCH(QStringList, plan);
        QFETCH(QStringList, hashed);
        ProductIni parsed;
        QString error;
        QVERIFY2(parse(ini, &parsed, &error), qPrintable(error));
        // The ini has its digests in capitals, the installation in small letters.
        const TableTree tree(installed);
        QCOMPARE(filesToHash(parsed, tree), hashed);
        QCOMPARE(show(productini::plan(parsed, tree, clientStage, "/inst")), plan);
    }

    void missingDownloads_data()
    {
        QTest::addColumn<QStringList>("session"); // name=digest of the copies there
        QTest::addColumn<QStringList>("missing");
        QTest::newRow("none there") << QStringList() << QStringList{"a", "b"};
        QTest::newRow("intact, any case") << QStringList{"a=aa", "b=BB"} << QStringList();
        QTest::newRow("damaged") << QStringList{"a=ab", "b=bb"} << QStringList{"a"};
        QTest::newRow("unreadable") << QStringList{"a="} << QStringList{"a", "b"};
    }

    void missingDownloads()
    {
        QFETCH(QStringList, session);
        QFETCH(QStringList, missing);
        const QList<DownloadEntry> downloads{{"c", "a", "AA", 1}, {"c", "b", "bb", 1}};
        QHash<QString, QString> digests;
        for (const QString &s : session)
            digests.insert(s.section('=', 0, 0), s.section('=', 1));
        QStringList names;
        for (const DownloadEntry &d : productini::missingDownloads(downloads, digests))
            names << d.fileName;
        QCOMPARE(names, missing);
    }
};

QTEST_GUILESS_MAIN(TestUpdatePlan)
#include "tst_updateplan.moc"
