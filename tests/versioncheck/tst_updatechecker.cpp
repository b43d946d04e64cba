#include "versioncheck/httpdownloader.h"
#include "versioncheck/httptransfer.h"
#include "versioncheck/transferrules.h"
#include "versioncheck/updatechecker.h"
#include "versioncheck/versiondecoder.h"
#include "testenv.h"
#include "versionserver.h"

#include "httpserver.h"

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest>

#include <limits>

// Lets a Fault be a column of the test data tables. The macro has to stand outside any namespace
// and ahead of the first use of the type in a table.
Q_DECLARE_METATYPE(HttpTestServer::Fault)

namespace {
// Builds the body for a named case. A nullptr leaves out a text field, a trailing false leaves out
// the number, and a first argument of false leaves out licenseAgreementId. A name not listed, such
// as "empty", gives an empty body, so a misspelt kind silently becomes that case.
QByteArray bodyOf(const QString &kind)
{
    if (kind == "two channels")
        return versionsMessage(true, {{"stable", 3120, "3.1.2"}, {"beta", 3130, "3.1.3-beta1"}});
    if (kind == "no channels")
        return versionsMessage(true, {});
    if (kind == "no licenseAgreementId")
        return versionsMessage(false, {{"stable", 3120, "3.1.2"}});
    if (kind == "channel without version_string")
        return versionsMessage(true, {{"stable", 3120, "3.1.2"}, {"beta", 3130, nullptr}});
    if (kind == "channel without version_number")
        return versionsMessage(true, {{"stable", 3120, "3.1.2", false}});
    if (kind == "channel without name")
        return versionsMessage(true, {{nullptr, 3120, "3.1.2"}});
    // The second "stable" has another number and text, so keeping the first and keeping the last
    // give different results.
    if (kind == "duplicate names")
        return versionsMessage(true, {{"stable", 3120, "3.1.2"}, {"beta", 3130, "3.1.3-beta1"},
                                      {"stable", 9990, "9.9.9"}});
    // The two escaped bytes are the UTF-8 form of one letter, ß, so a decoder that took them as
    // Latin-1 would show two characters.
    if (kind == "negative number and UTF-8 text")
        return versionsMessage(true, {{"alpha", -5, "3.2 \xc3\x9f"}});
    if (kind == "garbage")
        return QByteArray("not a message at all");
    return QByteArray();
}

// A valid reply of exactly 'size' bytes: stable 3120 "3.1.2" and a beta whose display text
// of 'p's fills the rest; the text is empty when no length fits.
QByteArray paddedReply(int padding)
{
    // The temporary QByteArray lives until the end of this full expression, so its pointer stays
    // valid while the message is built.
    return versionsMessage(true, {{"stable", 3120, "3.1.2"}, {"beta", 3130, QByteArray(padding, 'p').constData()}});
}

// Finds the text length by trial, building a whole reply for each candidate. For 3000 it starts at
// 2960, which leaves room for 40 bytes around the text. If those took more than 40, the first try
// would already be too long, and the result would be -1, as for any size that no length hits
// exactly.
int paddingFor(int size)
{
    for (int n = qMax(0, size - 40); n <= size; ++n) {
        if (paddedReply(n).size() == size)
            return n;
    }
    return -1;
}

QByteArray replyOfSize(int size)
{
    const int padding = paddingFor(size);
    return padding < 0 ? QByteArray() : paddedReply(padding);
}

// The answer that matches replyOfSize(): both get the text length from paddingFor(), so the number
// of 'p's is the same in the reply and in the expected map.
UpdateVersions answerOfSize(int size)
{
    UpdateVersions v;
    v.insert("stable", qMakePair(3120, QString("3.1.2")));
    v.insert("beta", qMakePair(3130, QString(paddingFor(size), 'p')));
    return v;
}

// Also the expected answer for "duplicate names", where the later "stable" is dropped.
UpdateVersions twoChannels()
{
    UpdateVersions v;
    v.insert("stable", qMakePair(3120, QString("3.1.2")));
    v.insert("beta", qMakePair(3130, QString("3.1.3-beta1")));
    return v;
}

// Remembers every HTTPDownloader that receives an event on the main thread, so a test can
// see that the one a checker made internally is gone afterwards.
class DownloaderWatch : public QObject
{
public:
    // The pointers turn null when their downloader is destroyed, but the entries stay, so the size
    // tells how many were seen and isNull() whether one is gone.
    QList<QPointer<HTTPDownloader>> seen;

protected:
    bool eventFilter(QObject *watched, QEvent *) override
    {
        // Other objects' events arrive here as well, since the filter sits on the application; the
        // cast picks out the downloaders.
        if (auto *downloader = qobject_cast<HTTPDownloader *>(watched)) {
            bool known = false;
            // An entry whose downloader is gone compares as null, so a new downloader at a reused
            // address still counts as a new one.
            for (const auto &p : seen)
                known = known || p.data() == downloader;
            if (!known)
                seen.append(downloader);
        }
        // False lets the event continue to its receiver, so watching doesn't alter the query.
        return false;
    }
};
} // namespace

class TestUpdateChecker : public QObject
{
    Q_OBJECT
private slots:
    // The spies store the signal's argument as a QVariant, which needs the type registered under
    // the name used here. initTestCase() runs before the tests, so it is in place for the first
    // spy.
    void initTestCase() { qRegisterMetaType<UpdateVersions>("UpdateVersions"); }

    void decode_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("names");
        // Names are expected in message order, entries sorted by key: "beta" comes first here
        // though "stable" was sent first.
        QTest::addColumn<QStringList>("entries"); // "name=number/text", map order

        QTest::newRow("two channels") << "two channels" << 0 << QStringList{"stable", "beta"}
                                      << QStringList{"beta=3130/3.1.3-beta1", "stable=3120/3.1.2"};
        QTest::newRow("no channels") << "no channels" << 0 << QStringList() << QStringList();
        // Three names but two entries: the list of names keeps the repeat, while the map holds one
        // value for each key.
        QTest::newRow("duplicates: names kept, first wins")
            << "duplicate names" << 0 << QStringList{"stable", "beta", "stable"}
            << QStringList{"beta=3130/3.1.3-beta1", "stable=3120/3.1.2"};
        QTest::newRow("no licenseAgreementId") << "no licenseAgreementId" << 2 << QStringList() << QStringList();
        QTest::newRow("no version_string") << "channel without version_string" << 2 << QStringList()
                                           << QStringList();
        QTest::newRow("no version_number") << "channel without version_number" << 2 << QStringList()
                                           << QStringList();
        QTest::newRow("no name") << "channel without name" << 2 << QStringList() << QStringList();
        QTest::newRow("garbage") << "garbage" << 2 << QStringList() << QStringList();
        QTest::newRow("empty") << "empty" << 2 << QStringList() << QStringList();
    }

    void decode()
    {
        QFETCH(QString, kind);
        QFETCH(int, result);
        QFETCH(QStringList, names);
        QFETCH(QStringList, entries);

        const QByteArray body = bodyOf(kind);
        VersionInfo info;
        // A failed decode must leave what the caller had untouched.
        info.channelNames.push_back("sentinel");
        QCOMPARE(decodeVersions(body.constData(), body.size(), info), result);

        QStringList gotNames, gotEntries;
        for (const std::string &n : info.channelNames)
            gotNames << QString::fromStdString(n);
        for (const auto &e : info.channels)
            gotEntries << QString::fromStdString(e.first) + "=" + QString::number(e.second.first) + "/"
                              + QString::fromStdString(e.second.second);
        // Success appends to the list and does not replace it: two channels give sentinel, stable,
        // beta. After a failure the sentinel stands alone, which shows that no name was added
        // before the error was found.
        QCOMPARE(gotNames, QStringList{"sentinel"} + names);
        QCOMPARE(gotEntries, entries);
    }

    void decodeRejectsNegativeLength()
    {
        const QByteArray body = bodyOf("two channels");
        VersionInfo info;
        // The same body decodes with its real length, so the negative length alone accounts for
        // the 2.
        QCOMPARE(decodeVersions(body.constData(), -1, info), 2);
        QVERIFY(info.channelNames.empty());
    }

    void versionForChannel_data()
    {
        QTest::addColumn<bool>("zeroAlpha"); // the answer has alpha with number 0
        QTest::addColumn<int>("channel");
        QTest::addColumn<bool>("found");
        QTest::addColumn<int>("number");
        QTest::addColumn<QString>("text");
        // The codes are 0 for stable, 1 for beta and 2 for alpha; any other code has no channel.
        QTest::newRow("stable") << false << 0 << true << 3120 << "3.1.2";
        QTest::newRow("beta") << false << 1 << true << 3130 << "3.1.3-beta1";
        // Number 0 with an empty text is still an entry. The optional keeps it apart from a
        // missing channel, which a plain 0 could not do.
        QTest::newRow("alpha with number 0") << true << 2 << true << 0 << "";
        QTest::newRow("alpha missing") << false << 2 << false << 0 << "";
        QTest::newRow("unknown code") << false << 3 << false << 0 << "";
        QTest::newRow("negative code") << false << -1 << false << 0 << "";
    }

    void versionForChannel()
    {
        QFETCH(bool, zeroAlpha);
        QFETCH(int, channel);
        QFETCH(bool, found);
        QFETCH(int, number);
        QFETCH(QString, text);
        UpdateVersions versions = twoChannels();
        // A key named like a code must not be found by the code.
        versions.insert("3", qMakePair(1, QString("x")));
        if (zeroAlpha)
            versions.insert("alpha", qMakePair(0, QString()));
        // The leading :: is needed because this test has the same name as the function and would
        // hide it.
        const std::optional<QPair<int, QString>> entry = ::versionForChannel(versions, channel);
        QCOMPARE(entry.has_value(), found);
        // In rows with nothing to find, the number and text are just fillers and are not compared.
        if (found) {
            QCOMPARE(entry->first, number);
            QCOMPARE(entry->second, text);
        }
    }

    void query_data()
    {
        QTest::addColumn<QString>("server"); // "reply", "close" or "refused"
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<UpdateVersions>("expected");

        UpdateVersions odd;
        odd.insert("alpha", qMakePair(-5, QString::fromUtf8("3.2 \xc3\x9f")));

        QTest::newRow("two channels") << "reply" << 200 << "two channels" << twoChannels();
        QTest::newRow("duplicate names, first wins") << "reply" << 200 << "duplicate names" << twoChannels();
        QTest::newRow("negative number, UTF-8 text") << "reply" << 200 << "negative number and UTF-8 text" << odd;
        // A valid reply without channels succeeds in the decoder, yet its answer equals that of a
        // failed query: an empty map. Whoever receives the signal can't tell the two apart.
        QTest::newRow("no channels") << "reply" << 200 << "no channels" << UpdateVersions();
        QTest::newRow("Versions misses licenseAgreementId")
            << "reply" << 200 << "no licenseAgreementId" << UpdateVersions();
        QTest::newRow("Channel misses version_string")
            << "reply" << 200 << "channel without version_string" << UpdateVersions();
        QTest::newRow("empty body") << "reply" << 200 << "empty" << UpdateVersions();
        QTest::newRow("garbage body") << "reply" << 200 << "garbage" << UpdateVersions();
        // The body would decode to two channels, so an empty answer shows that the HTTP status is
        // taken into account.
        QTest::newRow("HTTP 404 with a good body") << "reply" << 404 << "two channels" << UpdateVersions();
        // For "close" and "refused" the status and kind are unused, as no reply is sent.
        QTest::newRow("connection closed") << "close" << 0 << "" << UpdateVersions();
        QTest::newRow("connection refused") << "refused" << 0 << "" << UpdateVersions();
    }

    void query()
    {
        QFETCH(QString, server);
        QFETCH(int, status);
        QFETCH(QString, kind);
        QFETCH(UpdateVersions, expected);

        VersionServer http;
        QVERIFY(http.listen());
        std::string url = http.queryUrl();
        if (server == "reply")
            http.setReply(status, bodyOf(kind));
        else if (server == "close")
            http.setClose();
        else
            url = VersionServer::refusedUrl();

        DownloaderWatch watch;
        qApp->installEventFilter(&watch);
        QPointer<UpdateChecker> checker = new UpdateChecker(url, 30000, nullptr);
        QSignalSpy answers(checker.data(), &UpdateChecker::update_available);
        QSignalSpy failures(checker.data(), &UpdateChecker::query_failed);
        checker->check();

        QVERIFY(answers.wait(10000));
        QTRY_VERIFY(checker.isNull());
        QTRY_COMPARE(watch.seen.size(), 1);
        QTRY_VERIFY(watch.seen.first().isNull());
        qApp->removeEventFilter(&watch);
        QCoreApplication::processEvents();

        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.first().first().value<UpdateVersions>(), expected);
        // A query that brings no version says why, once; one that does says nothing.
        QCOMPARE(failures.count(), expected.isEmpty() ? 1 : 0);
        if (expected.isEmpty())
            QVERIFY(failures.first().first().toString().startsWith("The update server "));
        if (server == "refused") {
            QVERIFY(http.requests().isEmpty());
        } else if (server == "close") {
            // Qt retries a GET once when the connection drops before any reply.
            QVERIFY(!http.requests().isEmpty());
            for (const QByteArray &line : http.requests())
                QCOMPARE(line, QByteArray("GET /hrw-client-2 HTTP/1.1"));
        } else {
            QCOMPARE(http.requests(), QList<QByteArray>{"GET /hrw-client-2 HTTP/1.1"});
        }
    }

    // What the reply holds is taken as it arrives and never past 64 KiB: an endless body or a
    // long one is a failed query. Only the identity encoding is asked for, and a compressed
    // reply, however small, is refused rather than unpacked.
    void replySize_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<HttpTestServer::Fault>("fault");
        QTest::addColumn<UpdateVersions>("expected");
        const int limit = UpdateChecker::maxReplySize;
        QCOMPARE(limit, 65536);
        const HttpTestServer::Fault plain;
        const HttpTestServer::Fault gzip = HttpTestServer::Fault::encoded("gzip");
        QTest::newRow("64 KiB") << replyOfSize(limit) << plain << answerOfSize(limit);
        QTest::newRow("64 KiB and one byte") << replyOfSize(limit + 1) << plain << UpdateVersions();
        QTest::newRow("1 MiB") << replyOfSize(1 << 20) << plain << UpdateVersions();
        QTest::newRow("endless") << bodyOf("two channels") << HttpTestServer::Fault::endlessBody() << UpdateVersions();
        QTest::newRow("64 KiB and one byte, no length") << replyOfSize(limit + 1)
                                                        << HttpTestServer::Fault::withoutLength() << UpdateVersions();
        QTest::newRow("gzip: refused") << HttpTestServer::gzip(bodyOf("two channels")) << gzip << UpdateVersions();
        QTest::newRow("gzip of 64 KiB: refused") << HttpTestServer::gzip(replyOfSize(limit)) << gzip << UpdateVersions();
        QTest::newRow("identity, named") << bodyOf("two channels") << HttpTestServer::Fault::encoded("identity")
                                         << twoChannels();
        QTest::newRow("gzip of 64 KiB and one byte")
            << HttpTestServer::gzip(replyOfSize(limit + 1)) << gzip << UpdateVersions();
        QTest::newRow("gzip of 16 MiB") << HttpTestServer::gzip(replyOfSize(16 << 20)) << gzip << UpdateVersions();
    }

    void replySize()
    {
        QFETCH(QByteArray, body);
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(UpdateVersions, expected);
        QVERIFY(!body.isEmpty());
        HttpTestServer http;
        QVERIFY(http.isListening());
        http.setContent("/hrw-client-2", body);
        http.setFault("/hrw-client-2", fault);
        QPointer<UpdateChecker> checker =
            new UpdateChecker((http.baseUrl() + "hrw-client-2").toStdString(), 30000, nullptr);
        QSignalSpy answers(checker.data(), &UpdateChecker::update_available);
        checker->check();
        QVERIFY(answers.wait(10000));
        QTRY_VERIFY(checker.isNull());
        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.first().first().value<UpdateVersions>(), expected);
        QCOMPARE(http.requestCount("/hrw-client-2"), 1);
        QCOMPARE(http.requests().first().headers.value("accept-encoding"), QByteArray("identity"));
    }

    // A server that trickles the reply, never silent for long but never delivering the
    // minimum over the window, fails the query; one that is merely slow does not.
    void minimumRate_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<HttpTestServer::Fault>("fault");
        QTest::addColumn<UpdateVersions>("expected");
        // 20 bytes a second, a byte every 50 ms: 4000 bytes would take over three minutes.
        QTest::newRow("trickle") << 4000 << HttpTestServer::Fault::slow(1, 50) << UpdateVersions();
        // 2000 bytes a second for a second and a half, past three windows.
        QTest::newRow("slow, enough") << 3000 << HttpTestServer::Fault::slow(100, 50) << answerOfSize(3000);
    }

    void minimumRate()
    {
        QFETCH(int, size);
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(UpdateVersions, expected);
        HttpTestServer http;
        QVERIFY(http.isListening());
        http.setContent("/hrw-client-2", replyOfSize(size));
        http.setFault("/hrw-client-2", fault);
        QPointer<UpdateChecker> checker =
            new UpdateChecker((http.baseUrl() + "hrw-client-2").toStdString(), 30000, nullptr);
        // At least 256 bytes are wanted in each 500 ms. The trickle brings about 10 in that time
        // and fails; the slow server brings about 1000 and passes. With a byte every 50 ms the
        // 30000 ms time-out for silence can't end the trickle, so the rate has to.
        checker->setMinimumRate(MinimumRate{256, 500});
        QSignalSpy answers(checker.data(), &UpdateChecker::update_available);
        checker->check();
        QVERIFY(answers.wait(10000));
        QTRY_VERIFY(checker.isNull());
        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.first().first().value<UpdateVersions>(), expected);
    }

    // The rule for update.ini's proxy value, shared by the query and the downloads.
    void proxyFromSetting_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        // An empty setting is valid and yields an explicit NoProxy, whereas an unusable one yields
        // no value at all.
        QTest::newRow("empty: none, not the system's") << "" << true << int(QNetworkProxy::NoProxy) << "" << 0;
        QTest::newRow("host and port") << "http://proxy.example:8080" << true << int(QNetworkProxy::HttpProxy)
                                       << "proxy.example" << 8080;
        // Without a port in the setting, 3128 is used.
        QTest::newRow("no port") << "http://proxy.example" << true << int(QNetworkProxy::HttpProxy) << "proxy.example"
                                 << 3128;
        // Host and port are taken over, but the type stays an HTTP proxy whatever the scheme says.
        QTest::newRow("scheme ignored") << "socks5://relay.example:1080" << true << int(QNetworkProxy::HttpProxy)
                                        << "relay.example" << 1080;
        QTest::newRow("port not a number") << "http://host:abc" << false << 0 << "" << 0;
    }

    void proxyFromSetting()
    {
        QFETCH(QString, setting);
        QFETCH(bool, valid);
        QFETCH(int, type);
        QFETCH(QString, host);
        QFETCH(int, port);
        // The :: reaches the free function, which the test of the same name hides.
        const std::optional<QNetworkProxy> proxy = ::proxyFromSetting(setting);
        QCOMPARE(proxy.has_value(), valid);
        if (!valid)
            return;
        QCOMPARE(int(proxy->type()), type);
        QCOMPARE(proxy->hostName(), host);
        QCOMPARE(int(proxy->port()), port);
        // None of the settings holds credentials, so none may turn up in the proxy.
        QVERIFY(proxy->user().isEmpty() && proxy->password().isEmpty());
    }

    // Each transfer attempt's deadline: the size at the rate plus the allowance, a fixed one
    // for a size not known, and no overflow however large the size or low the rate.
    void transferDeadline_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<qint64>("rateBytes");
        QTest::addColumn<qint64>("windowMs");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("1 MiB at 1 KiB a minute") << qint64(1 << 20) << qint64(1024) << qint64(60000)
                                                << qint64(1024) * 60000 + 120000;
        QTest::newRow("empty file") << qint64(0) << qint64(1024) << qint64(60000) << qint64(120000);
        QTest::newRow("size not known") << qint64(-1) << qint64(1024) << qint64(60000) << qint64(300000);
        QTest::newRow("no rate: the fixed one") << qint64(1000) << qint64(0) << qint64(60000) << qint64(300000);
        QTest::newRow("no overflow") << std::numeric_limits<qint64>::max() << qint64(1) << qint64(60000)
                                     << std::numeric_limits<qint64>::max() / 2;
    }

    void transferDeadline()
    {
        QFETCH(qint64, bytes);
        QFETCH(qint64, rateBytes);
        QFETCH(qint64, windowMs);
        QFETCH(qint64, expected);
        QCOMPARE(transferDeadlineMs(bytes, rateBytes, windowMs, 120000, 300000), expected);
    }

    // libcurl takes the proxy as a URL; anything but an HTTP proxy is none, never the system's.
    void curlProxy_data()
    {
        QTest::addColumn<QNetworkProxy>("proxy");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("none") << QNetworkProxy(QNetworkProxy::NoProxy) << QByteArray();
        QTest::newRow("default: none") << QNetworkProxy() << QByteArray();
        QTest::newRow("HTTP") << QNetworkProxy(QNetworkProxy::HttpProxy, "proxy.example", 8080)
                              << QByteArray("http://proxy.example:8080");
        QTest::newRow("IPv6") << QNetworkProxy(QNetworkProxy::HttpProxy, "::1", 3128) << QByteArray("http://[::1]:3128");
        QTest::newRow("SOCKS: none") << QNetworkProxy(QNetworkProxy::Socks5Proxy, "relay.example", 1080)
                                     << QByteArray();
    }

    void curlProxy()
    {
        QFETCH(QNetworkProxy, proxy);
        QFETCH(QByteArray, expected);
        QCOMPARE(curlProxyFor(proxy), expected);
    }

    // The query goes through the proxy it is given, an HTTP proxy that gets the absolute URL,
    // and without one straight to the server: never through the environment's http_proxy.
    // Qt itself goes round the system's proxy for a loopback host, so the query through a
    // proxy names a host that only a proxy could reach.
    void proxy_data()
    {
        QTest::addColumn<bool>("viaProxy");
        QTest::newRow("through the given proxy") << true;
        QTest::newRow("none given: straight to the server") << false;
    }

    void proxy()
    {
        QFETCH(bool, viaProxy);
        // Each possible route has its own server, and the request counts below show which one was
        // taken. The environment's proxy gets no content, because a single request to it is
        // already a failure.
        HttpTestServer proxyServer, environmentProxy, server;
        proxyServer.setContent("/hrw-client-2", bodyOf("two channels"));
        server.setContent("/hrw-client-2", bodyOf("two channels"));
        const QByteArray oldHttpProxy = qgetenv("http_proxy");
        const QByteArray oldNoProxy = qgetenv("no_proxy");
        qputenv("http_proxy", environmentProxy.baseUrl().toUtf8());
        // An exemption in no_proxy could keep requests away from the environment's proxy and hide
        // that http_proxy was being used.
        qunsetenv("no_proxy");
        // Names under .invalid are reserved and never resolve, so an answer for this one must have
        // come through the proxy.
        const std::string url =
            viaProxy ? std::string("http://versions.invalid/hrw-client-2") : (server.baseUrl() + "hrw-client-2").toStdString();
        QPointer<UpdateChecker> checker = new UpdateChecker(url, 30000, nullptr);
        if (viaProxy)
            checker->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxyServer.port()));
        QSignalSpy answers(checker.data(), &UpdateChecker::update_available);
        checker->check();
        // The result is kept and checked after the environment is restored. A failing QVERIFY
        // returns at once and would leave the changed variables to the tests that follow.
        const bool answered = answers.wait(10000);
        restoreEnvironment("http_proxy", oldHttpProxy);
        restoreEnvironment("no_proxy", oldNoProxy);
        QVERIFY(answered);
        QCOMPARE(answers.first().first().value<UpdateVersions>(), twoChannels());
        QCOMPARE(environmentProxy.requests().size(), 0);
        QCOMPARE(proxyServer.requests().size(), viaProxy ? 1 : 0);
        QCOMPARE(server.requests().size(), viaProxy ? 0 : 1);
        const HttpTestServer::Request request = (viaProxy ? proxyServer : server).requests().value(0);
        // A proxy is sent the whole URL because it has to find the server itself; the server is
        // sent just the path.
        QCOMPARE(request.target, viaProxy ? QByteArray(url.c_str()) : QByteArray("/hrw-client-2"));
    }

    // A server that goes silent must not keep the query waiting for ever: after the time-out
    // without data it ends as any failed query does. Data that keeps coming is waited for.
    void silence_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<UpdateVersions>("expected");
        QTest::newRow("accepts and says nothing") << "mute" << UpdateVersions();
        QTest::newRow("headers, then nothing") << "stall 0" << UpdateVersions();
        QTest::newRow("half the body, then nothing") << "stall half" << UpdateVersions();
        QTest::newRow("slow but never silent for long") << "slow" << twoChannels();
    }

    void silence()
    {
        QFETCH(QString, server);
        QFETCH(UpdateVersions, expected);
        // Declared outside the branch so that it goes on listening until the test ends. Inside, it
        // would close before the query began, and the case would become a refused connection.
        QTcpServer mute;
        std::string url;
        HttpTestServer http;
        const QByteArray body = bodyOf("two channels");
        if (server == "mute") {
            // The kernel accepts the connection; nobody ever reads or answers.
            QVERIFY(mute.listen(QHostAddress::LocalHost, 0));
            url = "http://127.0.0.1:" + std::to_string(mute.serverPort()) + "/hrw-client-2";
        } else {
            QVERIFY(http.isListening());
            http.setContent("/hrw-client-2", body);
            // stall(0) stops right after the headers, and the other stall after half the body, so
            // the time-out has to work both before the first body byte and after some data has
            // come.
            if (server == "stall 0")
                http.setFault("/hrw-client-2", HttpTestServer::Fault::stall(0));
            else if (server == "stall half")
                http.setFault("/hrw-client-2", HttpTestServer::Fault::stall(body.size() / 2));
            else // all of it takes well over the time-out, no pause comes near it
                http.setFault("/hrw-client-2", HttpTestServer::Fault::slow(4, 100));
            url = (http.baseUrl() + "hrw-client-2").toStdString();
        }

        // 400 ms is short enough for a quick test, yet four times the 100 ms pause of the slow
        // server.
        QPointer<UpdateChecker> checker = new UpdateChecker(url, 400, nullptr);
        QSignalSpy answers(checker.data(), &UpdateChecker::update_available);
        QElapsedTimer clock;
        clock.start();
        checker->check();
        QVERIFY(answers.wait(10000));
        // Read before waiting for the deletion, so that the time covers the query alone.
        const qint64 took = clock.elapsed();
        QTRY_VERIFY(checker.isNull());

        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.first().first().value<UpdateVersions>(), expected);
        // The slow reply must take longer than two time-outs, over 800 ms. At 4 bytes every 100
        // ms, that means a body of more than about 32 bytes. A timer that ran from the start and
        // was not renewed by data would have ended the query at 400 ms. In the other rows, 5%
        // early means 380 ms, and the bound of 350 leaves a little more room.
        if (server == "slow")
            QVERIFY2(took > 2 * 400, qPrintable(QString::number(took)));
        else
            QVERIFY2(took >= 350, qPrintable(QString::number(took))); // a coarse timer fires up to 5% early
        http.resumeStalled();
    }
};

// The test class is defined in a .cpp file, so the code that moc generates for its Q_OBJECT is
// included below, after the class.
QTEST_MAIN(TestUpdateChecker)
#include "tst_updatechecker.moc"
