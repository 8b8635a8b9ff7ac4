/*
 * Tests the API request path end to end: building and encrypting the body, choosing a node,
 * checking the server's certificate, verifying the answer, and resending or reporting a failure. A
 * fixture writes the pinned certificate and the node list into the settings, and call() sends one
 * request and waits for its single outcome. Local HTTPS servers record what reached them, so tests
 * can also show that nothing was sent. Settings and the node service are shared state, which makes
 * the resets and reloads between tests necessary.
 */
#include "KPNetworkModule/APINodeService.h"
#include "KPNetworkModule/KPBaseRequest.h"
#include "KPNetworkModule/KPNetworkManager.h"

#include "KPCommonModule/KPEncryption.h"
#include "platform/BuildSettings.h"
#include "platform/UserDefaults.h"

#include "EventRecorder.h"
#include "TestHttpsServer.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>
#include <gtest/gtest.h>

using namespace skyhop;

namespace {

// Exactly 16 characters, so setAESKey() keeps it as it is and the servers' handlers can use the
// same text to decrypt and encrypt.
const QString kKey = "0123456789abcdef";

class Requests : public ::testing::Test {
protected:
  void SetUp() override
  {
    UserDefaults::standard().remove("kAPINodes");
    APINodeService::resetDefaultService();
  }
  void TearDown() override
  {
    APINodeService::resetDefaultService();
    // Unset before the reload, so that the settings are read again without this test's pin file.
    qunsetenv("SKYHOP_SETTINGS");
    BuildSettings::reload();
  }
  // Trust `server`'s certificate as the pinned one and put the given nodes first.
  void useNodes(const TestHttpsServer& pinnedServer, const QList<QString>& nodes)
  {
    useNodes(pinnedServer.certificatePath(), nodes);
  }
  // Rewrites the settings file, points SKYHOP_SETTINGS at it and reloads, then saves the nodes.
  // `more` takes further complete lines for the file, such as the client identity. The file is
  // truncated, so nothing from an earlier call stays in force.
  void useNodes(const QString& pinnedCertificate, const QList<QString>& nodes, const QByteArray& more = {})
  {
    const QString file = test::testHome() + "/pin.ini";
    QFile f(file);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write("pinned_certificate=" + pinnedCertificate.toUtf8() + "\n" + more);
    f.close();
    qputenv("SKYHOP_SETTINGS", file.toLocal8Bit());
    BuildSettings::reload();
    QJsonArray a;
    double ping = 0.01;
    // The ping grows before it is used, so the nodes get 0.02, 0.03 and so on, and their pings
    // agree with the order given.
    for (const QString& n : nodes)
      a.append(QJsonObject{{"host", n}, {"ping", ping += 0.01}});
    UserDefaults::standard().setJson(a, "kAPINodes");
    APINodeService::resetDefaultService();
  }
  // What came back from one request. call() checks that exactly one callback ran, so one member is
  // set and the other is empty.
  struct Outcome {
    std::optional<QJsonValue> value;
    std::optional<KPError> error;
  };
  // Turns the callback interface into a plain return value. The callbacks write to local
  // variables, so the function must not return while an answer is still due; the wait allows 20
  // seconds.
  Outcome call(const std::shared_ptr<KPBaseRequest>& request, bool post, const QString& api, const QJsonObject& params,
               bool needResend = false)
  {
    Outcome o;
    int calls = 0;
    auto ok = [&](const QJsonValue& v) {
      o.value = v;
      ++calls;
    };
    auto bad = [&](const KPError& e) {
      o.error = e;
      ++calls;
    };
    if (post)
      request->POSTWithAPIName(api, params, needResend, ok, bad);
    else
      request->GETWithAPIName(api, params, needResend, ok, bad);
    EXPECT_TRUE(test::waitUntil([&] { return calls > 0; }, std::chrono::seconds(20)));
    // Keeps going a little after the first callback, so that a second one would be counted and
    // fail the check below.
    test::waitUntil([] { return false; }, std::chrono::milliseconds(30));
    EXPECT_EQ(calls, 1);
    return o;
  }
  // Makes a request with the given key. A null key leaves it empty, and then the body goes out as
  // plain JSON.
  static std::shared_ptr<KPBaseRequest> request(const QString& key = kKey)
  {
    auto r = std::make_shared<KPBaseRequest>();
    r->setAESKey(key);
    return r;
  }
};

} // namespace

TEST_F(Requests, APostCarriesTheEncryptedBodyAndItsDigestAndTheAnswerIsVerified)
{
  TestHttpsServer server;
  // Runs as the server: it decrypts the body and reports back the text and whether the digest
  // header fits. The digest is taken over the plain text, not over the encrypted body.
  server.handler = [](const TestHttpsServer::Request& r) {
    const QString plain = KPEncryption::decryptStrFromBase64(r.body, kKey);
    return serviceAnswer(QJsonObject{{"echo", plain}, {"digest_ok", KPEncryption::md5(plain.toUtf8()).toLatin1() == r.headers.value("x-request-digest")}}, kKey);
  };
  useNodes(server, {server.host()});
  auto r = request();
  r->setHeader("token-1", "X-Auth-Token");
  r->setHeader(12, "X-App-Type");
  // A null value means the header is left out, not sent empty.
  r->setHeader(QString(), "X-Empty");
  const Outcome o = call(r, true, "mms/account/v1/activate", {{"device_id", "abc"}, {"n", 1}});
  ASSERT_TRUE(o.value.has_value()) << (o.error ? o.error->description.toStdString() : "");
  // The body is compact JSON with sorted keys. The digest covers this exact text, so other spacing
  // or another order would give another digest.
  EXPECT_EQ(o.value->toObject().value("echo").toString(), "{\"device_id\":\"abc\",\"n\":1}");
  EXPECT_TRUE(o.value->toObject().value("digest_ok").toBool());
  // The test server keeps header names in lower case, whatever case they were set in.
  const auto& req = server.requests.first();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/mms/account/v1/activate");
  EXPECT_EQ(req.headers.value("x-auth-token"), "token-1");
  EXPECT_EQ(req.headers.value("x-app-type"), "12");
  EXPECT_FALSE(req.headers.contains("x-empty"));
  EXPECT_EQ(req.headers.value("content-type"), "text/plain");
  EXPECT_EQ(req.headers.value("user-agent"), "Skyhop/" + BuildSettings::instance().shortVersion().toUtf8() + "(iOS)");
  EXPECT_EQ(r->md5(), KPEncryption::md5("{\"device_id\":\"abc\",\"n\":1}"));
}

TEST_F(Requests, AGetCarriesTheBodyTextInTheQueryAndWithoutAKeyTheJsonItself)
{
  TestHttpsServer server;
  // The null key makes the answer plain JSON, to match a request that has no key.
  server.handler = [](const TestHttpsServer::Request&) { return serviceAnswer(QJsonArray{1, 2}, QString()); };
  useNodes(server, {server.host()});
  auto plain = std::make_shared<KPBaseRequest>();
  // The name already has a query, so the body text is joined with "&" and not with a second "?".
  const Outcome o = call(plain, false, "mms/config/v1/update_check?x=1", {{"a", "b"}});
  ASSERT_TRUE(o.value.has_value());
  EXPECT_EQ(o.value->toArray(), (QJsonArray{1, 2}));
  EXPECT_EQ(server.requests.first().method, "GET");
  EXPECT_EQ(QUrl::fromPercentEncoding(server.requests.first().target), "/mms/config/v1/update_check?x=1&{\"a\":\"b\"}");
  EXPECT_TRUE(server.requests.first().body.isEmpty());
}

TEST_F(Requests, KeysAreBroughtToSixteenCharacters)
{
  KPBaseRequest r;
  // Short keys are filled up with "0" and long ones are cut: the ten characters 0123456789 get six
  // zeros, and the 20-character key loses XYZW.
  const std::pair<QString, QString> cases[] = {
      {"0123456789", "0123456789000000"}, {"0123456789abcdefXYZW", "0123456789abcdef"}, {kKey, kKey}, {"", "0000000000000000"}};
  for (const auto& [in, out] : cases) {
    r.setAESKey(in);
    EXPECT_EQ(r.aesKey(), out) << in.toStdString();
  }
  // Null is kept apart from "": an empty text becomes sixteen zeros, while null clears the key and
  // so switches encryption off.
  r.setAESKey(QString());
  EXPECT_TRUE(r.aesKey().isEmpty());
}

TEST(ResponseVerification, EachCheckHasItsMessage)
{
  const QByteArray json = "{\"ok\":true}";
  const QByteArray digest = KPEncryption::md5(json).toLatin1();
  const QByteArray body = KPEncryption::encryptToBase64(json, kKey).toLatin1();
  // Each failing row is right up to the step it tests. The row without a header still passes the
  // correct digest, so hasDigest alone decides. The row that is not JSON decrypts and has a
  // matching digest, so just the parsing can fail. The digest comparison is case-sensitive, as the
  // uppercase row shows.
  const struct {
    const char* name;
    QByteArray digest;
    bool hasDigest;
    QByteArray body;
    QString key;
    const char* message;
  } cases[] = {
      {"valid", digest, true, body, kKey, nullptr},
      {"valid without a key", digest, true, json, "", nullptr},
      {"no digest header", digest, false, body, kKey, "response is not from our server"},
      {"undecryptable body", digest, true, "bm90IGNpcGhlcg==", kKey, "decrypt error"},
      {"uppercase digest", digest.toUpper(), true, body, kKey, "md5 is different"},
      {"not JSON", KPEncryption::md5("not json").toLatin1(), true, KPEncryption::encryptToBase64("not json", kKey).toLatin1(), kKey,
       "repsonse data trans to json fail"},
  };
  for (const auto& c : cases) {
    // Takes the digest, whether there was one, the body and the key, and returns either the parsed
    // value or an error. With an empty key the body is used as it came.
    const auto result = KPBaseRequest::verifyResponse(c.digest, c.hasDigest, c.body, c.key);
    if (!c.message) {
      ASSERT_TRUE(std::holds_alternative<QJsonValue>(result)) << c.name;
      EXPECT_TRUE(std::get<QJsonValue>(result).toObject().value("ok").toBool()) << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<KPError>(result)) << c.name;
      EXPECT_EQ(std::get<KPError>(result), (KPError{"", 0, c.message})) << c.name;
    }
  }
  // Any top-level JSON value is an answer.
  const QByteArray scalar = "42";
  EXPECT_EQ(std::get<QJsonValue>(KPBaseRequest::verifyResponse(KPEncryption::md5(scalar).toLatin1(), true, scalar, "")).toInt(), 42);
}

TEST_F(Requests, AServerErrorIsReportedWithItsDecryptedBodyAndNotResent)
{
  // The name selects the certificate: servers both called "https" share one, so pinning the first
  // also accepts the second.
  TestHttpsServer first("https"), second("https");
  const auto failing = [](const TestHttpsServer::Request&) {
    TestHttpsServer::Response r;
    r.status = 500;
    r.body = KPEncryption::encryptToBase64("account suspended", kKey).toLatin1();
    return r;
  };
  first.handler = failing;
  second.handler = failing;
  useNodes(first, {first.host(), second.host()});
  test::EventRecorder events;
  // Resending is allowed by the last argument, yet an answer with an error status ends the call:
  // the server was reached, so asking the next node is not called for.
  const Outcome o = call(request(), true, "mms/account/v1/status", {}, true);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_EQ(o.error->code, -1011);
  EXPECT_EQ(o.error->description, "account suspended");
  EXPECT_EQ(first.requests.size(), 1);
  EXPECT_EQ(second.requests.size(), 0); // no resend
  EXPECT_EQ(APINodeService::defaultService().getFastestAPINode(), second.host()); // the node went to the back
  EXPECT_TRUE(events.names().contains("api_fail"));
}

TEST_F(Requests, ATimeoutIsResentOnceToTheNextNode)
{
  TestHttpsServer slow("https"), good("https");
  slow.delayMs = 3000;
  good.handler = [](const TestHttpsServer::Request&) { return serviceAnswer(QJsonObject{{"ok", 1}}, kKey); };
  useNodes(slow, {slow.host(), good.host()});
  test::EventRecorder events;
  auto r = request();
  // This key is a setting for the request and not a real header. It shortens the time-out to 1,
  // well under the 3000 ms the first server takes.
  r->setHeader(1, KPBaseRequest::kHeaderTimeoutKey);
  const Outcome o = call(r, true, "mms/serverlist/v1/servers_list", {{"country", "DE"}}, true);
  ASSERT_TRUE(o.value.has_value()) << (o.error ? o.error->description.toStdString() : "");
  EXPECT_EQ(slow.requests.size(), 1);
  EXPECT_EQ(good.requests.size(), 1);
  EXPECT_FALSE(good.requests.first().headers.contains("kheadertimeoutkey")); // never sent as a header
  // The event may come after the value has been delivered. The result is ignored because the check
  // below reports a missing event.
  test::waitUntil([&] { return events.names().contains("api_message_resend_succeed"); });
  EXPECT_TRUE(events.names().contains("api_message_resend"));
  EXPECT_TRUE(events.names().contains("api_message_resend_succeed"));
}

TEST_F(Requests, WithoutANodeTheCallFailsAsATransportError)
{
  // SetUp() removed the saved nodes and none are added here, so there is no host to send to. The
  // error must differ from -1011, the code for a server that answered with an error status.
  const Outcome o = call(request(), true, "mms/ping/v1/ping", {}, true);
  ASSERT_TRUE(o.error.has_value());
  EXPECT_NE(o.error->code, 0);
  EXPECT_NE(o.error->code, -1011);
}

// Sandbox nodes use the system trust store and compare the host name. Needs a name that resolves
// and a trusted CA: the sandbox-node integration test runs this in a namespace whose /etc/hosts and
// /etc/ssl it provides (SKYHOP_SANDBOX_DIR holds its CA-signed certificates).
TEST_F(Requests, SandboxNodesCheckTheHostName)
{
  const QString dir = qEnvironmentVariable("SKYHOP_SANDBOX_DIR");
  if (dir.isEmpty())
    GTEST_SKIP() << "run by the sandbox-node integration test";
  TestHttpsServer right("right", dir + "/right.crt", dir + "/right.key"), wrong("wrong", dir + "/wrong.crt", dir + "/wrong.key");
  right.handler = wrong.handler = [](const TestHttpsServer::Request&) { return serviceAnswer(QJsonObject{{"ok", true}}, kKey); };
  auto viaNode = [&](const TestHttpsServer& server) {
    QJsonArray a{QJsonObject{{"host", QStringLiteral("sandbox.skyhop.test:%1").arg(server.host().section(':', 1))}, {"ping", 0.01}}};
    UserDefaults::standard().setJson(a, "kAPINodes");
    APINodeService::resetDefaultService();
    return call(request(), true, "mms/config/v1/update_check", {{"a", 1}});
  };
  const Outcome good = viaNode(right);
  ASSERT_TRUE(good.value.has_value()) << (good.error ? good.error->description.toStdString() : std::string());
  EXPECT_TRUE(good.value->toObject().value("ok").toBool());
  const Outcome refused = viaNode(wrong); // a certificate the CA signed, for another name
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_TRUE(wrong.requests.isEmpty()) << "nothing was sent";
}

TEST_F(Requests, AProductionNodeWithoutThePinnedCertificateIsRefused)
{
  // Different names give different certificates. The pinned server is here for its certificate
  // alone; the node list holds just the other one.
  TestHttpsServer pinned("https"), impostor("impostor");
  impostor.handler = [](const TestHttpsServer::Request&) { return serviceAnswer(QJsonObject{{"stolen", true}}, kKey); };
  useNodes(pinned, {impostor.host()});
  const Outcome o = call(request(), true, "mms/account/v1/activate", {{"secret", "x"}});
  ASSERT_TRUE(o.error.has_value());
  EXPECT_FALSE(o.value.has_value());
  EXPECT_TRUE(impostor.requests.isEmpty()); // nothing was sent to it
}

namespace {

// A small PKI made with openssl: a root, an intermediate, a server certificate they issued for
// another host name (sent with the intermediate), an unrelated root, and a device identity as
// PKCS#12 files (current and legacy encryption).
struct Pki {
  QString dir = test::testHome() + "/pki";
  Pki()
  {
    // The files are made once under the test home and used again by the next test that needs them.
    if (QFile::exists(dir + "/server-chain.pem"))
      return;
    QDir().mkpath(dir);
    // The script works in the directory given as its first argument and stops at the first failing
    // command. ca makes a self-signed root, or with a third argument a CA signed by that issuer;
    // leaf makes an end certificate with the given extensions. Issuers therefore have to come
    // before what they sign.
    const QString script = R"(set -e
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1.key" 2>/dev/null; }
ca() { # NAME SUBJECT [ISSUER]
  key "$1"
  if [ -z "${3:-}" ]; then
    openssl req -x509 -new -key "$1.key" -subj "/CN=$2" -days 2 -out "$1.pem"       -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
  else
    openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
    printf 'basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign
' >"$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  fi
}
leaf() { # NAME SUBJECT ISSUER EXTENSIONS
  key "$1"
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
  printf '%b' "$4" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.pem" 2>/dev/null
}
ca root "Pinning Test Root"
ca intermediate "Pinning Test Intermediate" root
ca unrelated "Unrelated Root"
leaf server api.other.test intermediate 'subjectAltName=DNS:api.other.test
extendedKeyUsage=serverAuth
'
cat server.pem intermediate.pem >server-chain.pem
cp server.key server-chain.key
leaf device skyhop-device root 'extendedKeyUsage=clientAuth
'
openssl pkcs12 -export -inkey device.key -in device.pem -passout pass:p12-pass -out device.p12
openssl pkcs12 -export -legacy -inkey device.key -in device.pem -passout pass:p12-pass -out device-legacy.p12
)";
    // With bash -c the first word after the script becomes $0, so "pki" fills that place and dir
    // arrives as $1.
    QProcess::execute("bash", {"-c", script, "pki", dir});
  }
  QString path(const char* name) const { return dir + "/" + name; }
};

TEST_F(Requests, ProductionNodesTrustThePinnedCertificateWhereverItIsInTheChain)
{
  Pki pki;
  // The constructor does not report a failed script, so a missing file is caught here and not as a
  // puzzling connection error later.
  ASSERT_TRUE(QFile::exists(pki.path("server-chain.pem")));
  // The server names another host and sends its certificate with the intermediate, not the root.
  TestHttpsServer server("chain", pki.path("server-chain.pem"), pki.path("server-chain.key"));
  server.handler = [](const TestHttpsServer::Request&) { return serviceAnswer(QJsonObject{{"ok", true}}, kKey); };
  const struct {
    const char* pinned;
    bool accepted;
  } cases[] = {
      {"server.pem", true},       // the server's own certificate, issued by a CA
      {"intermediate.pem", true}, // the CA that issued it
      {"root.pem", true},         // the root, which the server does not send
      {"unrelated.pem", false},   // a chain that leads elsewhere
  };
  for (const auto& c : cases) {
    // The same server serves all four rounds, so its record is emptied to make the counts below
    // belong to one pin.
    server.requests.clear();
    // Writes a new pin file and reloads it, so each round differs in the pinned certificate alone.
    useNodes(pki.path(c.pinned), {server.host()});
    test::LogCapture log;
    const Outcome o = call(request(), true, "mms/account/v1/activate", {{"a", 1}});
    if (c.accepted) {
      EXPECT_TRUE(o.value.has_value()) << c.pinned << ": " << (o.error ? o.error->description.toStdString() : "");
      EXPECT_EQ(server.requests.size(), 1) << c.pinned;
    } else {
      ASSERT_TRUE(o.error.has_value()) << c.pinned;
      EXPECT_EQ(o.error->code, -999) << "refused, not a time-out";
      EXPECT_TRUE(server.requests.isEmpty()) << "nothing was sent";
      EXPECT_TRUE(log.contains("does not hold the pinned certificate"));
    }
  }
}

TEST_F(Requests, TheClientIdentityFromAPkcs12FileIsPresented)
{
  Pki pki;
  ASSERT_TRUE(QFile::exists(pki.path("device.p12")));
  TestHttpsServer server("https");
  // Without this request the client would have no reason to present its certificate during the
  // handshake.
  server.askForClientCertificates();
  server.handler = [](const TestHttpsServer::Request&) { return serviceAnswer(QJsonObject{{"ok", true}}, kKey); };
  for (const char* file : {"device.p12", "device-legacy.p12"}) {
    server.requests.clear();
    // Pins the server and names the PKCS#12 file and its passphrase in the same settings file, one
    // per line.
    useNodes(server.certificatePath(), {server.host()},
             "client_p12=" + pki.path(file).toUtf8() + "\nclient_p12_passphrase=p12-pass\n");
    test::LogCapture log;
    const Outcome o = call(request(), true, "mms/account/v1/activate", {});
    ASSERT_TRUE(o.value.has_value()) << file;
    ASSERT_EQ(server.requests.size(), 1);
    const QSslCertificate presented = server.requests[0].clientCertificate;
    // An old file either loads or is named in one clear line (and the call goes on without it).
    if (presented.isNull() && QByteArray(file).contains("legacy")) {
      EXPECT_TRUE(log.contains("cannot be read")) << file;
      continue;
    }
    EXPECT_EQ(presented.subjectInfo(QSslCertificate::CommonName).value(0), "skyhop-device") << file;
  }
  // A wrong passphrase: no identity, one clear line, the call still goes out.
  server.requests.clear();
  useNodes(server.certificatePath(), {server.host()}, "client_p12=" + pki.path("device.p12").toUtf8() + "\nclient_p12_passphrase=wrong\n");
  const Outcome o = call(request(), true, "mms/account/v1/activate", {});
  ASSERT_TRUE(o.value.has_value());
  EXPECT_TRUE(server.requests[0].clientCertificate.isNull());
}

TEST_F(Requests, TextsAboutFailedCallsCarryNoCredentials)
{
  TestHttpsServer server("https");
  server.status = 404;
  useNodes(server, {server.host()});
  test::EventRecorder events;
  // A GET, because its parameters go into the URL, and a URL easily ends up in error texts.
  const Outcome o = call(request(), false, "mms/ping/v1/ping", {{"user_passwd", "hunter2-secret"}});
  ASSERT_TRUE(o.error.has_value());
  // Rebuilds the query text for the same parameters and key, so that it can be searched for in the
  // events. The comparison uses the first 16 characters, so a shortened copy is found too, and the
  // percent-encoded form is checked as well because escaping changes characters such as "+" and
  // "/".
  const QString query = KPEncryption::encryptToBase64(QJsonDocument(QJsonObject{{"user_passwd", "hunter2-secret"}}).toJson(QJsonDocument::Compact), kKey);
  bool sawFailure = false;
  for (const auto& [name, properties] : events.events) {
    for (const QVariant& v : properties) {
      EXPECT_FALSE(v.toString().contains(query.left(16))) << name.toStdString();
      EXPECT_FALSE(v.toString().contains(QUrl::toPercentEncoding(query).left(16))) << name.toStdString();
    }
    // Without this flag the loop would also pass when no failure event was recorded at all.
    sawFailure = sawFailure || name == "api_fail";
  }
  EXPECT_TRUE(sawFailure);

  // An answer that fails verification is described in the event, not copied: it may be the account.
  const QByteArray account = R"({"user_name":"u","user_passwd":"hunter2-secret","token":"tok-secret"})";
  // Both kinds of request are tried. With the null key the account travels as plain JSON, and a
  // copied body would show the password directly.
  for (const QString& key : {kKey, QString()}) {
    server.status = 200;
    server.handler = [&](const TestHttpsServer::Request&) {
      TestHttpsServer::Response r;
      // A status of 200 with a wrong digest gets past the status check and fails in the
      // verification, which is the case meant here.
      r.headers = {{"X-Response-Digest", "not-the-digest"}};
      r.body = key.isEmpty() ? account : KPEncryption::encryptToBase64(account, key).toLatin1();
      return r;
    };
    // Drops the events of the 404 call and of the previous round, so the response found below
    // belongs to this call.
    events.events.clear();
    const Outcome invalid = call(request(key), true, "mms/account/v1/activate", {});
    ASSERT_TRUE(invalid.error.has_value());
    QString response;
    for (const auto& [name, properties] : events.events)
      if (name == "api_success_but_respone_data_invalid")
        response = properties.value("response").toString();
    // Also proves that the event was recorded: if it were missing, `response` would still be empty
    // and this would fail.
    EXPECT_TRUE(response.startsWith("mms/account/v1/activate--")) << response.toStdString();
    EXPECT_FALSE(response.contains("hunter2-secret") || response.contains("tok-secret")) << response.toStdString();
    // An encrypted copy is looked for only when there is a key; without one the two plain secrets
    // above cover the body.
    if (!key.isEmpty()) {
      EXPECT_FALSE(response.contains(KPEncryption::encryptToBase64(account, key).left(24)));
    }
  }
}

} // namespace
