// The VICI wire format and what skyhopd asks charon for: messages both ways, malformed input
// refused, the connection and secrets made from a stored configuration, and failure reasons.
#include "IPSecSession.h"
#include "Vici.h"

#include <gtest/gtest.h>

namespace {

// The bytes are checked as well as the round trip, because an encoder and a decoder that shared a
// mistake would still agree with each other while charon could not read the message.
TEST(Vici, MessagesRoundTripAndMatchTheWireFormat)
{
  vici::Message inner;
  inner.add("auth", "psk").addList("ts", {"0.0.0.0/0", "10.0.0.0/8"});
  vici::Message m;
  // The section is added last, and the list is last inside it, so the wire has to finish with the
  // list's end byte and then the section's. The check on the final two bytes depends on this order
  // of adding.
  m.add("k", "v").addSection("s", inner);
  const QByteArray wire = vici::encodeMessage(m);
  // key/value: 3, name length, name, 16-bit value length, value
  EXPECT_TRUE(wire.startsWith(QByteArray("\x03\x01k\x00\x01v", 6)));
  EXPECT_TRUE(wire.endsWith(QByteArray("\x06\x02", 2))) << "list end, then section end";
  const auto back = vici::decodeMessage(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->value("k"), QByteArray("v"));
  ASSERT_NE(back->section("s"), nullptr);
  EXPECT_EQ(back->section("s")->list("ts"), (QList<QByteArray>{"0.0.0.0/0", "10.0.0.0/8"}));
  EXPECT_EQ(back->section("s")->value("auth"), QByteArray("psk"));
  EXPECT_FALSE(back->value("s")) << "a section is not a value";
}

TEST(Vici, MalformedMessagesAreRefused)
{
  // The lengths are explicit because several cases hold zero bytes, where a plain C string would
  // end. In the second case the length field says 5 while one byte remains, so a decoder has to
  // compare it with what is left before reading.
  const QByteArray cases[] = {
      QByteArray("\x03\x00", 2),                 // empty name
      QByteArray("\x03\x01k\x00\x05v", 6),        // value longer than the bytes
      QByteArray("\x01\x01s\x03\x01k\x00\x00", 8), // section never ended
      QByteArray("\x02", 1),                     // section end at the top
      QByteArray("\x04\x01l\x05\x00\x01", 6),     // list item cut short
      QByteArray("\x04\x01l\x03", 4),             // a key/value inside a list
      QByteArray("\x09", 1),                     // unknown element
  };
  for (const QByteArray& bytes : cases)
    EXPECT_FALSE(vici::decodeMessage(bytes)) << bytes.toHex().toStdString();
  // Opens kMaxDepth + 2 sections and closes exactly as many, so the message is balanced and only
  // its depth gives a reason to refuse it.
  QByteArray deep;
  for (int i = 0; i <= vici::kMaxDepth + 1; ++i)
    deep += QByteArray("\x01\x01s", 3);
  for (int i = 0; i <= vici::kMaxDepth + 1; ++i)
    deep += '\x02';
  EXPECT_FALSE(vici::decodeMessage(deep)) << "nesting is bounded";
}

TEST(Vici, PacketReaderSplitsAStreamAndFailsOnBadPackets)
{
  vici::Packet event{vici::PacketType::Event, "ike-updown", vici::Message().add("up", "yes")};
  vici::Packet response{vici::PacketType::CmdResponse, {}, vici::Message().add("success", "yes")};
  const QByteArray stream = vici::encodePacket(event) + vici::encodePacket(response);
  vici::PacketReader reader;
  // Single bytes make the length prefixes, names and values arrive in pieces. next() is first
  // called once both packets are in, so the reader must also hold several packets and hand them
  // out in order.
  for (char c : stream) // one byte at a time
    reader.append(QByteArray(1, c));
  auto first = reader.next();
  auto second = reader.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->type, vici::PacketType::Event);
  EXPECT_EQ(first->name, "ike-updown");
  EXPECT_EQ(second->message.value("success"), QByteArray("yes"));
  EXPECT_FALSE(reader.next());

  // The first packet announces 0x7fffffff bytes and must fail on that length alone instead of
  // waiting for the rest. The second has type 9, which the protocol does not define, and the third
  // is an event with an empty name. next() also returns nothing on a drained reader, so failed()
  // is what tells the two apart.
  for (const QByteArray& bad : {QByteArray("\x7f\xff\xff\xff\x01", 5), QByteArray("\x00\x00\x00\x01\x09", 5),
                                QByteArray("\x00\x00\x00\x02\x07\x00", 6)}) {
    vici::PacketReader r;
    r.append(bad);
    EXPECT_FALSE(r.next());
    EXPECT_TRUE(r.failed()) << bad.toHex().toStdString();
  }
}

// A configuration that connectionFor() accepts; the tests change their own copies of it. The user
// name and the local identifier differ, so a check can tell which of them was used. Proposals and
// lifetimes are not set here, so the values expected for them are defaults.
vpn::IPSecProtocol ikev2()
{
  vpn::IPSecProtocol p;
  p.kind = "ikev2";
  p.username = "alice";
  p.password = "pw";
  p.serverAddress = "10.213.1.2";
  p.sharedSecret = "psk";
  p.localIdentifier = "sid_alice";
  p.remoteIdentifier = "vpn.example.test";
  return p;
}

TEST(IPSecConnection, Ikev2WithSharedSecretAndEap)
{
  QString why;
  const auto top = IPSecSession::connectionFor(ikev2(), &why);
  ASSERT_TRUE(top) << why.toStdString();
  const vici::Message* c = top->section("skyhop");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->value("version"), QByteArray("2"));
  EXPECT_EQ(c->list("remote_addrs"), QList<QByteArray>{"10.213.1.2"});
  EXPECT_EQ(c->list("proposals"), QList<QByteArray>{"aes128-sha256-modp2048"}) << "AES-128, group 14";
  EXPECT_EQ(c->value("rekey_time"), QByteArray("7200s")) << "120 minutes";
  // The two sides authenticate differently: the client by EAP with its user name and password, the
  // server by the shared secret.
  EXPECT_EQ(c->section("local-1")->value("auth"), QByteArray("eap-mschapv2"));
  EXPECT_EQ(c->section("local-1")->value("id"), QByteArray("sid_alice"));
  EXPECT_EQ(c->section("remote-1")->value("auth"), QByteArray("psk"));
  EXPECT_EQ(c->section("remote-1")->value("id"), QByteArray("vpn.example.test"));
  EXPECT_EQ(c->section("children")->section("skyhop")->list("esp_proposals"), QList<QByteArray>{"aes128-sha256"});
  const QByteArray wire = vici::encodeMessage(*top);
  // Searches for the password only: the shared secret here is the text "psk", which is also the
  // auth value of remote-1 and so has to appear.
  EXPECT_FALSE(wire.contains("pw")) << "no secret in the connection";

  const auto secrets = IPSecSession::secretsFor(ikev2());
  ASSERT_EQ(secrets.size(), 2);
  EXPECT_EQ(secrets[0].value("type"), QByteArray("IKE"));
  EXPECT_EQ(secrets[0].list("owners"), (QList<QByteArray>{"sid_alice", "vpn.example.test"})) << "one PSK, owned by its identities";
  EXPECT_EQ(secrets[1].value("type"), QByteArray("EAP"));
  // The EAP secret belongs to the user name, not to the IKE identity sid_alice that owns the PSK.
  EXPECT_EQ(secrets[1].list("owners"), QList<QByteArray>{"alice"});
}

TEST(IPSecConnection, CertificateAndIkev1AndRefusals)
{
  QString why;
  vpn::IPSecProtocol cert = ikev2();
  cert.authenticationMethod = "certificate";
  // With a certificate the missing shared secret is accepted; the table below shows the same gap
  // refused under the default method.
  cert.sharedSecret.clear();
  const auto c = IPSecSession::connectionFor(cert, &why);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->section("skyhop")->section("remote-1")->value("auth"), QByteArray("pubkey"));
  EXPECT_EQ(IPSecSession::secretsFor(cert).size(), 1) << "no PSK with a server certificate";

  vpn::IPSecProtocol v1 = ikev2();
  v1.kind = "ikev1";
  // IKEv1 is accepted without identifiers, whereas IKEv2 without a remote identifier is refused
  // below. The PSK then has the server address as its single owner.
  v1.localIdentifier.clear();
  v1.remoteIdentifier.clear();
  const auto one = IPSecSession::connectionFor(v1, &why);
  ASSERT_TRUE(one) << why.toStdString();
  EXPECT_EQ(one->section("skyhop")->value("version"), QByteArray("1"));
  // XAuth is a second round of client authentication, so it sits in local-2 and carries the user
  // name as xauth_id.
  EXPECT_EQ(one->section("skyhop")->section("local-2")->value("auth"), QByteArray("xauth"));
  EXPECT_EQ(one->section("skyhop")->section("local-2")->value("xauth_id"), QByteArray("alice"));
  const auto v1secrets = IPSecSession::secretsFor(v1);
  EXPECT_EQ(v1secrets[0].list("owners"), QList<QByteArray>{"10.213.1.2"});
  EXPECT_EQ(v1secrets[1].value("type"), QByteArray("XAUTH"));

  struct Bad {
    const char* what;
    std::function<void(vpn::IPSecProtocol&)> change;
  } bad[] = {
      {"server with a line break", [](vpn::IPSecProtocol& p) { p.serverAddress = "10.0.0.1\nx"; }},
      {"no remote identifier", [](vpn::IPSecProtocol& p) { p.remoteIdentifier.clear(); }},
      {"no password", [](vpn::IPSecProtocol& p) { p.password.clear(); }},
      {"no shared secret", [](vpn::IPSecProtocol& p) { p.sharedSecret.clear(); }},
  };
  // Every case starts from a fresh valid configuration and spoils one field, so a refusal can be
  // put down to that field.
  for (const Bad& b : bad) {
    vpn::IPSecProtocol p = ikev2();
    b.change(p);
    EXPECT_FALSE(IPSecSession::connectionFor(p, &why)) << b.what;
  }
}

TEST(IPSecConnection, FailureReasonsFromCharonsLines)
{
  // Each case pairs log lines with the text shown for them. Lines without a verdict of their own,
  // such as "retransmit 3", may stand beside the telling one, and an empty list gives the general
  // reason.
  struct Case {
    QStringList lines;
    const char* reason;
  } cases[] = {
      {{"EAP-MS-CHAPv2 failed with error ERROR_AUTHENTICATION_FAILURE: '(null)'", "EAP_MSCHAPV2 method failed"}, "wrong password"},
      {{"tried 1 shared key for 'a' - 'b', but MAC mismatched"}, "wrong shared secret"},
      {{"parsed IKE_AUTH response 1 [ N(AUTH_FAILED) ]", "received AUTHENTICATION_FAILED notify error"}, "identity mismatch"},
      {{"retransmit 3 of request with message ID 0", "giving up after 3 retransmits"}, "peer not responding"},
      {{"received NO_PROPOSAL_CHOSEN notify error"}, "no acceptable proposal"},
      {{}, "the connection failed"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IPSecSession::failureReason(c.lines), c.reason) << c.lines.join(" | ").toStdString();
}

} // namespace
