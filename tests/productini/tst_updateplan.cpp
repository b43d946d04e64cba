// The plan from a parsed product ini and what is installed, without a file system.
#include "productini/updateplan.h"

#include <QtTest>

using namespace productini;

namespace {

// An installation given as "path=digest" for files and "path/" for directories.
class TableTree : public InstalledTree
{
public:
    // Splits each entry into a file with its digest or a directory, then adds the parents nobody
    // listed. Giving tree/a=x is therefore enough for tree to exist as a directory.
    explicit TableTree(const QStringList &entries)
    {
        for (const QString &e : entries) {
            if (e.endsWith('/')) {
                m_Dirs.insert(e.chopped(1));
            } else {
                // The split is at the first "=", so "f=" is a file that exists with an empty
                // digest, which is how an installed file without a usable digest is set up.
                const int eq = e.indexOf('=');
                m_Files.insert(e.left(eq), e.mid(eq + 1));
            }
        }
        // Every file's and directory's parents are directories.
        for (const QString &p : m_Files.keys() + m_Dirs.values()) {
            // Walks the slashes from left to right: a/b/c adds a and then a/b. The loop ends when
            // indexOf() gives -1. Adding to m_Dirs here is allowed because the outer loop runs
            // over a joined copy of the names, not over the set itself.
            for (int slash = p.indexOf('/'); slash > 0; slash = p.indexOf('/', slash + 1))
                m_Dirs.insert(p.left(slash));
        }
    }
    bool exists(const QString &path) const override { return m_Files.contains(path) || m_Dirs.contains(path); }
    bool isDirectory(const QString &path) const override { return m_Dirs.contains(path); }
    // Gives the names directly below a directory, without their paths: for data, the file
    // data/sub/x contributes only sub. The set merges the many files of one subdirectory into one
    // name, and sorting removes the hash's arbitrary order, on which the order of the planned
    // deletes could otherwise depend.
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
    // A directory or an absent path gives an empty string, the same as a file listed without a
    // digest.
    QString digest(const QString &path) const override { return m_Files.value(path); }

private:
    QHash<QString, QString> m_Files;
    QSet<QString> m_Dirs;
};

QStringList show(UpdatePlan l)
{
    QStringList out;
    for (const PlannedFile *f : l.toFetch())
        out << QStringList{"download", f->source.name, f->source.digest}.join('|');
    for (const PlannedFile *f : l.toInstall()) {
        const bool patch = f->source.production == Production::Patch;
        out << QStringList{"replace", f->lineKey, f->source.production == Production::Copy ? QString() : f->target,
                           patch ? f->source.name : QString()}
                   .join('|');
    }
    for (const PlannedFile *f : l.current())
        out << QStringList{"current", f->target, f->digest}.join('|');
    for (const DeleteEntry &d : l.deletes)
        out << QStringList{"delete", d.path, d.recursive ? "recursive" : "single"}.join('|');
    for (const InstallCommand &c : l.preInstall)
        out << QStringList{"pre", c.command, c.args.join(',')}.join('|');
    for (const InstallCommand &c : l.postInstall)
        out << QStringList{"post", c.command, c.args.join(',')}.join('|');
    return out;
}

// One file's value: how it is made, where from and where to, its fallback and its mode.
QString value(const PlannedFile &f)
{
    const auto source = [](const Source &s) {
        return s.isEmpty() ? QString("-")
                           : QStringList{productionName(s.production), s.serverPath, s.sessionPath, s.digest,
                                         QString::number(s.size), s.baseDigest}
                                 .join(' ');
    };
    return QStringList{f.target, f.targetPath, f.basePath, f.digest, QString::number(f.size),
                       f.executable ? "exec" : "plain", f.modesRecorded ? "recorded" : "unrecorded",
                       source(f.source), "whole:", source(f.whole)}
        .join(' ');
}

PlannedFile onlyFile(const QByteArray &ini, const QStringList &installed, bool clientStage)
{
    ProductIni parsed;
    QString error;
    if (!parse(ini, &parsed, &error))
        qFatal("%s", qPrintable(error));
    const UpdatePlan p = productini::plan(parsed, TableTree(installed), clientStage, "/inst", "/s");
    if (p.files.size() != 1)
        qFatal("%d files planned", int(p.files.size()));
    return p.files.front();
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
        QTest::newRow("a plain line takes no patch, even one for its path")
            << QByteArray("[c]\nf=F::1\nf.a._patch_=pa::2::A::1::f\n") << QStringList{"f=a"} << true
            << QStringList{"download|f|F", "replace|f||"} << QStringList{"f"};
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
        QCOMPARE(show(productini::plan(parsed, tree, clientStage, "/inst", "/s")), plan);
    }

    // Each kind of line gives one value that says everything the later steps need.
    void values_data()
    {
        QTest::addColumn<QByteArray>("ini");
        QTest::addColumn<QStringList>("installed");
        QTest::addColumn<bool>("clientStage");
        QTest::addColumn<QString>("value");
        const QByteArray patched = "[c]\nlib/x.so._lzma2_=PX::4::NEW::9::lib/x.so\n"
                                   "lib/x.so.a._patch_=PA::2::A::9::lib/x.so\n";
        QTest::newRow("plain, new")
            << QByteArray("[c]\ndata/f.txt=F::3\n") << QStringList() << true
            << "data/f.txt /inst/data/f.txt /inst/data/f.txt F 3 plain unrecorded"
               " copy c/data/f.txt /s/data/f.txt F 3  whole: -";
        QTest::newRow("packed, changed")
            << QByteArray("[c]\nlib/x.so._lzma2_=PX::4::NEW::9::lib/x.so\n") << QStringList{"lib/x.so=old"} << true
            << "lib/x.so /inst/lib/x.so /inst/lib/x.so NEW 9 exec unrecorded"
               " unpack c/lib/x.so._lzma2_ /s/lib/x.so._lzma2_ PX 4  whole: -";
        QTest::newRow("gzip")
            << QByteArray("[c]\nread.gz=GZ::4::NEW::9::read\n") << QStringList() << true
            << "read /inst/read /inst/read NEW 9 plain unrecorded gunzip c/read.gz /s/read.gz GZ 4  whole: -";
        QTest::newRow("patch, the packed file its fallback")
            << patched << QStringList{"lib/x.so=a"} << true
            << "lib/x.so /inst/lib/x.so /inst/lib/x.so NEW 9 exec unrecorded"
               " patch c/lib/x.so.a._patch_ /s/lib/x.so.a._patch_ PA 2 A"
               " whole: unpack c/lib/x.so._lzma2_ /s/lib/x.so._lzma2_ PX 4 ";
        QTest::newRow("patch, updater stage: produced into the session, read in the installation")
            << patched << QStringList{"lib/x.so=a"} << false
            << "lib/x.so /s/lib/x.so /inst/lib/x.so NEW 9 exec unrecorded"
               " patch c/lib/x.so.a._patch_ /s/lib/x.so.a._patch_ PA 2 A"
               " whole: unpack c/lib/x.so._lzma2_ /s/lib/x.so._lzma2_ PX 4 ";
        QTest::newRow("listed executable, modes recorded")
            << QByteArray("[c]\nbin/tool=T::1\n[executable]\nbin/tool=1\n") << QStringList() << true
            << "bin/tool /inst/bin/tool /inst/bin/tool T 1 exec recorded copy c/bin/tool /s/bin/tool T 1  whole: -";
        QTest::newRow("not listed, modes recorded")
            << QByteArray("[c]\nbin/tool=T::1\nrun=R::1\n[executable]\nrun=1\n") << QStringList{"run=r"} << true
            << "bin/tool /inst/bin/tool /inst/bin/tool T 1 plain recorded copy c/bin/tool /s/bin/tool T 1  whole: -";
        QTest::newRow("a program by its name")
            << QByteArray("[c]\nhrwclient_linux_x86=H::1\n") << QStringList() << true
            << "hrwclient_linux_x86 /inst/hrwclient_linux_x86 /inst/hrwclient_linux_x86 H 1 exec unrecorded"
               " copy c/hrwclient_linux_x86 /s/hrwclient_linux_x86 H 1  whole: -";
    }

    void values()
    {
        QFETCH(QByteArray, ini);
        QFETCH(QStringList, installed);
        QFETCH(bool, clientStage);
        QFETCH(QString, value);
        QCOMPARE(::value(onlyFile(ini, installed, clientStage)), value);
    }

    // What markFetched leaves to fetch: copies the session holds that match are not fetched
    // again, and a patch whose whole file the session holds takes the whole file.
    void markFetched_data()
    {
        QTest::addColumn<QStringList>("session"); // session path=digest of the copies there
        QTest::addColumn<QStringList>("fetched"); // name:production of what is still fetched
        QTest::addColumn<QStringList>("produced"); // production of each file to install
        QTest::newRow("none there") << QStringList() << QStringList{"a:copy", "p.a._patch_:patch"}
                                    << QStringList{"copy", "patch"};
        QTest::newRow("intact, any case") << QStringList{"/s/a=aa", "/s/p.a._patch_=PP"} << QStringList()
                                          << QStringList{"copy", "patch"};
        QTest::newRow("damaged") << QStringList{"/s/a=ab", "/s/p.a._patch_=pq"}
                                 << QStringList{"a:copy", "p.a._patch_:patch"} << QStringList{"copy", "patch"};
        QTest::newRow("unreadable") << QStringList{"/s/a="} << QStringList{"a:copy", "p.a._patch_:patch"}
                                    << QStringList{"copy", "patch"};
        QTest::newRow("the whole file there: taken instead of the patch")
            << QStringList{"/s/p._lzma2_=px"} << QStringList{"a:copy"} << QStringList{"copy", "unpack"};
        QTest::newRow("the whole file there and the patch too: the whole file")
            << QStringList{"/s/p._lzma2_=PX", "/s/p.a._patch_=pp"} << QStringList{"a:copy"}
            << QStringList{"copy", "unpack"};
        QTest::newRow("a damaged whole file: the patch")
            << QStringList{"/s/p._lzma2_=py"} << QStringList{"a:copy", "p.a._patch_:patch"}
            << QStringList{"copy", "patch"};
    }

    void markFetched()
    {
        QFETCH(QStringList, session);
        QFETCH(QStringList, fetched);
        QFETCH(QStringList, produced);
        ProductIni parsed;
        QString error;
        QVERIFY2(parse("[c]\na=AA::1\np._lzma2_=PX::4::NEW::9::p\np.a._patch_=PP::2::A::9::p\n", &parsed, &error),
                 qPrintable(error));
        UpdatePlan p = productini::plan(parsed, TableTree({"p=a"}), true, "/inst", "/s");
        QCOMPARE(sessionCopies(p), (QStringList{"/s/a", "/s/p.a._patch_", "/s/p._lzma2_"}));
        QHash<QString, QString> digests;
        for (const QString &s : session)
            digests.insert(s.section('=', 0, 0), s.section('=', 1));
        productini::markFetched(&p, digests);
        QStringList names, productions;
        for (const PlannedFile *f : p.toFetch())
            names << f->source.name + ":" + productionName(f->source.production);
        for (const PlannedFile *f : p.toInstall())
            productions << productionName(f->source.production);
        QCOMPARE(names, fetched);
        QCOMPARE(productions, produced);
    }

    // Falling back leaves the file nothing but its whole download, to be fetched.
    void fallBack()
    {
        PlannedFile f = onlyFile("[c]\nlib.so._lzma2_=PX::4::NEW::9::lib.so\nlib.so.a._patch_=PA::2::A::9::lib.so\n",
                                 {"lib.so=a"}, true);
        QVERIFY(f.canFallBack());
        f.fetch = false;
        f.fallBack();
        QVERIFY(!f.canFallBack());
        QVERIFY(f.fetch);
        QVERIFY(f.whole.isEmpty());
        QCOMPARE(f.source.production, Production::Unpack);
        QCOMPARE(f.source.serverPath, QString("c/lib.so._lzma2_"));
        QCOMPARE(f.source.digest, QString("PX"));
        QCOMPARE(f.digest, QString("NEW"));
    }
};

QTEST_GUILESS_MAIN(TestUpdatePlan)
#include "tst_updateplan.moc"
