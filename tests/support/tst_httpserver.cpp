/*
 * Checks the test HTTP server from the client side, over real sockets and byte for byte. Most
 * tests go through fetch(), which sends one GET and splits the raw answer into status, headers and
 * body. The stall and endless tests drive their own socket, because they must look at a reply
 * while it is still in progress. replies() runs once for each row of replies_data(), with a new
 * server and directory tree each time.
 */
#include "httpserver.h"
#include "testenv.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QtTest>

// Lets a Fault travel in a QVariant, which the fault column of the data table needs.
Q_DECLARE_METATYPE(HttpTestServer::Fault)

namespace {
// status stays 0 when the connection fails or no complete header arrives, so such a reply matches
// no expected code.
struct RawReply
{
    int status = 0;
    QMap<QByteArray, QByteArray> headers;
    QByteArray body;
    bool closed = false;
    qint64 elapsedMs = 0;
};

// Sends one GET over a plain socket and collects what comes back until the server closes
// or nothing arrives for quietMs. The server runs on its own thread, so blocking is fine.
RawReply fetch(const HttpTestServer &server, const QByteArray &target, int quietMs = 1500)
{
    RawReply r;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    if (!socket.waitForConnected(3000))
        return r;
    QElapsedTimer clock;
    clock.start();
    socket.write("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Probe: yes\r\n\r\n");
    QByteArray raw;
    while (true) {
        // Fails after quietMs of silence, but also as soon as the server disconnects, so a closed
        // reply does not cost the whole wait.
        if (!socket.waitForReadyRead(quietMs))
            break;
        raw += socket.readAll();
    }
    raw += socket.readAll();
    // Tells the two ways out of the loop apart: unconnected means the server ended the reply,
    // otherwise it only went quiet.
    r.closed = socket.state() == QAbstractSocket::UnconnectedState;
    r.elapsedMs = clock.elapsed();
    const int headEnd = raw.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return r;
    const QList<QByteArray> lines = raw.left(headEnd).split('\n');
    // "HTTP/1.1 404 ..." split at spaces has 404 at index 1; if that part is absent, value() gives
    // an empty array and toInt() 0.
    r.status = lines.value(0).split(' ').value(1).toInt();
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        // Splitting at '\n' leaves a '\r' that trimmed() removes; only the first colon separates,
        // so a value containing colons stays whole.
        r.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    r.body = raw.mid(headEnd + 4);
    return r;
}
} // namespace

class TestHttpServer : public QObject
{
    Q_OBJECT
private slots:
    void replies_data()
    {
        QTest::addColumn<QByteArray>("target");
        QTest::addColumn<bool>("hasFault");
        QTest::addColumn<HttpTestServer::Fault>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("contentLength"); // empty: header must be absent
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<bool>("closed");

        using F = HttpTestServer::Fault;
        const QByteArray file = "0123456789";
        QTest::newRow("file") << QByteArray("/7/a.bin") << false << F() << 200 << file << QByteArray("10") << QByteArray() << true;
        // %2E decodes to a dot and the query is dropped, so this names the same file as the row
        // above.
        QTest::newRow("percent-encoded path") << QByteArray("/7/a%2Ebin?x=1") << false << F() << 200 << file << QByteArray("10") << QByteArray() << true;
        QTest::newRow("content overrides file") << QByteArray("/mem") << false << F() << 200 << QByteArray("in memory") << QByteArray("9") << QByteArray() << true;
        QTest::newRow("missing") << QByteArray("/7/none") << false << F() << 404 << QByteArray("status 404\n") << QByteArray("11") << QByteArray() << true;
        // replies() does create secret.txt one level above the root, so the 404 shows a refusal
        // and not just a missing file.
        QTest::newRow("outside root") << QByteArray("/../secret.txt") << false << F() << 404 << QByteArray("status 404\n") << QByteArray("11") << QByteArray() << true;
        QTest::newRow("status") << QByteArray("/7/a.bin") << true << F::withStatus(503) << 503 << QByteArray("status 503\n") << QByteArray("11") << QByteArray() << true;
        QTest::newRow("redirect") << QByteArray("/7/a.bin") << true << F::redirect(302, "/elsewhere") << 302 << QByteArray("status 302\n") << QByteArray("11") << QByteArray("/elsewhere") << true;
        QTest::newRow("no length") << QByteArray("/7/a.bin") << true << F::withoutLength() << 200 << file << QByteArray() << QByteArray() << true;
        // The announced length stays 10 while only 3 bytes come, which is how a client can tell
        // that the transfer broke off.
        QTest::newRow("cut") << QByteArray("/7/a.bin") << true << F::cut(3) << 200 << QByteArray("012") << QByteArray("10") << QByteArray() << true;
        QTest::newRow("stall") << QByteArray("/7/a.bin") << true << F::stall(4) << 200 << QByteArray("0123") << QByteArray("10") << QByteArray() << false;
        QTest::newRow("slow") << QByteArray("/7/a.bin") << true << F::slow(3, 40) << 200 << file << QByteArray("10") << QByteArray() << true;
        // The length still matches; only the last byte differs, '9' arriving as 'c'.
        QTest::newRow("corrupted") << QByteArray("/7/a.bin") << true << F::corrupted() << 200 << QByteArray("012345678c") << QByteArray("10") << QByteArray() << true;
        // As a proxy gets it: the absolute URL names the path served.
        QTest::newRow("absolute URL") << QByteArray("http://version.example:8080/7/a.bin?x=1") << false << F() << 200 << file << QByteArray("10") << QByteArray() << true;
    }

    void replies()
    {
        QFETCH(QByteArray, target);
        QFETCH(bool, hasFault);
        QFETCH(HttpTestServer::Fault, fault);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, contentLength);
        QFETCH(QByteArray, location);
        QFETCH(bool, closed);

        TestEnv env;
        const QString root = env.root() + "/www";
        QVERIFY(writeFile(root + "/7/a.bin", "0123456789"));
        // Differs from the in-memory text for the same path, so the body shows which source won.
        QVERIFY(writeFile(root + "/mem", "on disk"));
        QVERIFY(writeFile(env.root() + "/secret.txt", "secret"));
        HttpTestServer server(root);
        QVERIFY(server.isListening());
        server.setContent("/mem", "in memory");
        if (hasFault)
            server.setFault("/7/a.bin", fault);

        // A stall is only recognised by waiting out the silence, so that row gets a short 300 ms;
        // the other replies end by closing and can have a longer limit.
        const RawReply r = fetch(server, target, closed ? 3000 : 300);
        QCOMPARE(r.status, status);
        QCOMPARE(r.body, body);
        QCOMPARE(r.headers.value("content-length"), contentLength);
        QCOMPARE(r.headers.contains("content-length"), !contentLength.isEmpty());
        QCOMPARE(r.headers.value("location"), location);
        QCOMPARE(r.headers.contains("content-encoding"), false);
        QCOMPARE(r.closed, closed);
        // Ten bytes in chunks of 3 make four chunks (3, 3, 3, 1) with three pauses between them:
        // at least 3 * 40 = 120 ms.
        if (fault.chunkSize)
            QVERIFY2(r.elapsedMs >= 3 * fault.chunkDelayMs, qPrintable(QString::number(r.elapsedMs)));
    }

    // With a count of 2 the first two requests get 500 and the third the normal body; the later
    // cut has no count, so it lasts until clearFault().
    void faultAppliesOnlySoManyTimes()
    {
        HttpTestServer server;
        server.setContent("/f", "full body");
        server.setFault("/f", HttpTestServer::Fault::withStatus(500, 2));
        QCOMPARE(fetch(server, "/f").status, 500);
        QCOMPARE(fetch(server, "/f").status, 500);
        const RawReply ok = fetch(server, "/f");
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.body, QByteArray("full body"));
        server.clearFault("/f");
        server.setFault("/f", HttpTestServer::Fault::cut(4));
        QCOMPARE(fetch(server, "/f").body, QByteArray("full"));
        server.clearFault("/f");
        QCOMPARE(fetch(server, "/f").body, QByteArray("full body"));
    }

    void stalledReplyResumes()
    {
        HttpTestServer server;
        server.setContent("/s", "0123456789");
        server.setFault("/s", HttpTestServer::Fault::stall(4));
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(3000));
        socket.write("GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray raw;
        // The head and the first body bytes may arrive in pieces, so this reads on until the four
        // bytes are in.
        while (!raw.endsWith("0123") && socket.waitForReadyRead(3000))
            raw += socket.readAll();
        QVERIFY(raw.endsWith("\r\n\r\n0123"));
        // Silence here shows that the reply is held, not merely slow; the rest may come only after
        // resumeStalled().
        QVERIFY(!socket.waitForReadyRead(200));
        server.resumeStalled();
        while (socket.waitForReadyRead(3000))
            raw += socket.readAll();
        QVERIFY(raw.endsWith("\r\n\r\n0123456789"));
        QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    }

    void endlessReplyKeepsSending()
    {
        HttpTestServer server;
        server.setContent("/e", "0123456789");
        server.setFault("/e", HttpTestServer::Fault::endlessBody());
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        QVERIFY(socket.waitForConnected(3000));
        socket.write("GET /e HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QByteArray raw;
        // 1 MiB, head included: over 100,000 passes of the ten-byte body.
        const int wanted = 1 << 20;
        while (raw.size() < wanted && socket.waitForReadyRead(3000))
            raw += socket.readAll();
        QVERIFY(raw.size() >= wanted);
        const int headEnd = raw.indexOf("\r\n\r\n");
        QVERIFY(headEnd > 0);
        QVERIFY(!raw.left(headEnd).toLower().contains("content-length"));
        const QByteArray body = raw.mid(headEnd + 4);
        QCOMPARE(body.left(25), QByteArray("0123456789012345678901234"));
        // Reading may stop in the middle of a pass, hence the integer division: 25 bytes hold 2
        // whole copies.
        QCOMPARE(body.count("0123456789"), body.size() / 10);
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    }

    // The body goes out as set, under the header that says how it is encoded.
    void encodedBody()
    {
        HttpTestServer server;
        const QByteArray encoded = HttpTestServer::gzip(QByteArray(100000, 'z'));
        // 1f 8b is the gzip signature and 08 the deflate method.
        QVERIFY(encoded.startsWith("\x1f\x8b\x08"));
        QVERIFY(encoded.size() < 1000);
        server.setContent("/g", encoded);
        // The count of 1 makes the second request below get its reply without the encoding header.
        server.setFault("/g", HttpTestServer::Fault::encoded("gzip", 1));
        const RawReply r = fetch(server, "/g");
        QCOMPARE(r.status, 200);
        QCOMPARE(r.headers.value("content-encoding"), QByteArray("gzip"));
        QCOMPARE(r.headers.value("content-length"), QByteArray::number(encoded.size()));
        QCOMPARE(r.body, encoded);
        QVERIFY(!fetch(server, "/g").headers.contains("content-encoding"));
    }

    void recordsRequests()
    {
        HttpTestServer server;
        QVERIFY(server.baseUrl().startsWith(QStringLiteral("http://127.0.0.1:%1/").arg(server.port())));
        fetch(server, "/a/b%20c?q=1");
        fetch(server, "/x");
        fetch(server, "/x");
        const QList<HttpTestServer::Request> requests = server.requests();
        QCOMPARE(requests.size(), 3);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        QCOMPARE(requests[0].path, QStringLiteral("/a/b c"));
        QCOMPARE(requests[0].target, QByteArray("/a/b%20c?q=1"));
        QCOMPARE(requests[0].headers.value("x-probe"), QByteArray("yes"));
        QCOMPARE(server.requestCount("/x"), 2);
        QCOMPARE(server.requestCount("/a/b c"), 1);
        // Port 9 is only text in the target: fetch() still connects to server.port(). The target
        // keeps the whole URL, the path only what follows host and port.
        fetch(server, "http://127.0.0.1:9/hrw-client-2");
        QCOMPARE(server.requests().last().target, QByteArray("http://127.0.0.1:9/hrw-client-2"));
        QCOMPARE(server.requests().last().path, QStringLiteral("/hrw-client-2"));
        server.clearRequests();
        QCOMPARE(server.requests().size(), 0);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_httpserver.moc"
