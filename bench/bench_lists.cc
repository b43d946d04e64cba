// Benchmark of the update-list computation against "sha512sum" over the same installation,
// measured in the same run. The benchmark makes an installation of many files (a few large
// ones and many small ones) in a scratch directory, takes the digests from sha512sum to write
// the product ini (a few lines with a wrong digest, so that the lists are not empty), and
// times both with a warm page cache, best of three. It checks the lists it got.
// Usage: bench-lists [MEBIBYTES]   (default 2560). Run by hand; not part of the tests.

#include "acquisition/makedownloadreplacelisttaskspecification.h"
#include "benchutil.h"
#include "settings/configuration.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Fast, deterministic bytes: content hashes like any other, and no two files are alike.
bool writeFileOfSize(const QString &path, qint64 size, uint64_t seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    std::vector<uint64_t> block(1 << 17);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    while (size > 0) {
        for (uint64_t &w : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const qint64 n = qMin<qint64>(size, qint64(block.size() * sizeof(uint64_t)));
        if (file.write(reinterpret_cast<const char *>(block.data()), n) != n)
            return false;
        size -= n;
    }
    return true;
}

// The updater writes debug lines only to its log file, when logging is on.
void quiet(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(text));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(quiet);
    const qint64 mebibytes = argc > 1 ? std::atoll(argv[1]) : 2560;
    if (mebibytes <= 0) {
        std::fprintf(stderr, "usage: bench-lists [MEBIBYTES]\n");
        return 1;
    }

    bench::ScratchDir scratch;
    const QString root = QString::fromStdString(scratch.path(""));
    const QString install = root + "install";
    const QString session = root + "session";
    QDir().mkpath(install);
    QDir().mkpath(session);

    // Half the bytes in 64 MiB files, half in small and middling ones (4 KiB to 1 MiB).
    const qint64 total = mebibytes << 20;
    std::vector<std::pair<QString, qint64>> files;
    qint64 planned = 0;
    for (int i = 0; planned < total / 2; ++i) {
        files.emplace_back(QStringLiteral("data/big%1.pak").arg(i, 3, 10, QLatin1Char('0')), qint64(64) << 20);
        planned += files.back().second;
    }
    uint64_t r = 12345;
    for (int i = 0; planned < total; ++i) {
        r = r * 6364136223846793005ull + 1442695040888963407ull;
        const qint64 size = 4096 + qint64((r >> 33) % (1 << 20));
        files.emplace_back(QStringLiteral("lib/sub%1/file%2.so").arg(i % 16).arg(i, 5, 10, QLatin1Char('0')), size);
        planned += size;
    }
    std::printf("installation: %zu files, %.1f MiB\n", files.size(), planned / 1048576.0);
    for (size_t i = 0; i < files.size(); ++i) {
        const QString path = install + "/" + files[i].first;
        QDir().mkpath(QFileInfo(path).path());
        if (!writeFileOfSize(path, files[i].second, i + 1)) {
            std::fprintf(stderr, "bench-lists: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }

    std::vector<std::string> sha512sum{"sha512sum"};
    for (const auto &f : files)
        sha512sum.push_back((install + "/" + f.first).toStdString());
    const std::string sums = scratch.path("sums.txt");
    bench::runProcess(sha512sum, sums); // warms the page cache
    const bench::ProcessRun peer = bench::bestOf(3, sha512sum, sums);
    if (peer.status != 0) {
        std::fprintf(stderr, "bench-lists: sha512sum failed (%d)\n", peer.status);
        return 1;
    }

    // The product ini, from sha512sum's digests; every 97th line is out of date.
    QFile sumFile(QString::fromStdString(sums));
    if (!sumFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench-lists: no sha512sum output\n");
        return 1;
    }
    QString ini = "[client]\n";
    QStringList stale;
    int line = 0;
    QTextStream in(&sumFile);
    while (!in.atEnd()) {
        const QString text = in.readLine();
        if (text.isEmpty())
            continue;
        const QString digest = text.left(128);
        const QString name = text.mid(130).mid(install.size() + 1);
        const bool outdated = line++ % 97 == 0;
        if (outdated)
            stale << name;
        ini += name + "=" + (outdated ? QString(128, QLatin1Char('0')) : digest) + "::"
               + QString::number(QFileInfo(install + "/" + name).size()) + "\n";
    }
    QFile iniFile(session + "/hrw_client_linux_x86.ini");
    if (!iniFile.open(QIODevice::WriteOnly) || iniFile.write(ini.toUtf8()) < 0) {
        std::fprintf(stderr, "bench-lists: cannot write the product ini\n");
        return 1;
    }
    iniFile.close();

    Configuration config;
    config.m_ClientUpdate = 1;
    config.m_InstallDir = install;
    config.m_TempDir = session;
    double best = 0;
    productini::UpdatePlan plan;
    for (int i = 0; i < 3; ++i) {
        MakeDownloadReplaceListFunc func(&config, &plan);
        const double start = bench::now();
        const bool ok = func.run();
        const double elapsed = bench::now() - start;
        if (!ok) {
            std::fprintf(stderr, "bench-lists: the list computation failed\n");
            return 1;
        }
        if (i == 0 || elapsed < best)
            best = elapsed;
    }

    // The lists hold exactly the out-of-date files, in the order of the product ini's keys.
    QSettings settings(iniFile.fileName(), QSettings::IniFormat);
    settings.beginGroup("client");
    QStringList expected;
    for (const QString &key : settings.allKeys())
        if (stale.contains(key))
            expected << key;
    QStringList replaced, downloaded;
    const QList<const productini::PlannedFile *> installed = plan.toInstall();
    for (const productini::PlannedFile *f : installed)
        replaced << f->lineKey;
    for (const productini::PlannedFile *f : plan.toFetch())
        downloaded << f->source.name;
    const bool right = replaced == expected && downloaded == expected;

    const double mib = planned / 1048576.0;
    std::printf("sha512sum:         %7.3f s  %7.1f MiB/s\n", peer.seconds, mib / peer.seconds);
    std::printf("list computation:  %7.3f s  %7.1f MiB/s  (%d lines, %lld out of date)\n", best, mib / best,
                line, static_cast<long long>(installed.size()));
    std::printf("ratio (list / sha512sum): %.3f  goal <= 1.1; lists %s\n", best / peer.seconds,
                right ? "as expected" : "WRONG");
    return right ? 0 : 1;
}
