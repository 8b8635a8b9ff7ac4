#include "KPTunnelModule/KPBaseTunnel.h"
#include "KPTunnelModule/KPObfuscatorDNS.h"
#include "KPTunnelModule/KPObfuscatorPadding.h"
#include "KPTunnelModule/KPObfuscatorXor.h"
#include "KPTunnelModule/KPTunnel.h"

#include <cstring>
#include <gtest/gtest.h>
#include <optional>

namespace {

// Takes ints so that numbers, characters and expressions such as 0xff ^ 'a' can stand in one list;
// the cast keeps the low 8 bits.
KPDatagram bytes(std::initializer_list<int> v)
{
  KPDatagram d;
  for (int b : v)
    d.push_back(static_cast<std::uint8_t>(b));
  return d;
}

KPDatagram text(const std::string& s) { return KPDatagram(s.begin(), s.end()); }

// The obfuscator chain of a relay without its sockets.
class Chain : public KPBaseTunnel {
public:
  bool init() override { return true; }
  void run() override {}
};

} // namespace

TEST(KPObfuscatorPadding, PadsWithACountByteAndRandomBytesBelow255)
{
  // The argument is an exclusive bound on the count, so 1 leaves only 0 and the output is fully
  // known: the count byte, then the payload.
  KPObfuscatorPadding one(1);
  KPBatch out;
  ASSERT_TRUE(one.encode({text("abc")}, out));
  EXPECT_EQ(out, KPBatch{bytes({0x00, 'a', 'b', 'c'})});

  KPObfuscatorPadding padding(13);
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(padding.encode({text("payload")}, out));
    ASSERT_EQ(out.size(), 1u);
    const KPDatagram& p = out[0];
    ASSERT_LT(p[0], 13);
    // One count byte, that many padding bytes, then the 7 bytes of "payload": a count of 5 gives
    // 13 bytes.
    ASSERT_EQ(p.size(), 7u + p[0] + 1);
    for (int j = 1; j <= p[0]; ++j)
      ASSERT_LE(p[j], 254);
    KPBatch back;
    ASSERT_TRUE(padding.decode(out, back));
    ASSERT_EQ(back, KPBatch{text("payload")});
  }
}

TEST(KPObfuscatorPadding, CountsAbove254DropTheDatagramButNotTheCall)
{
  // The count must fit in the first byte and stay below 255, but this bound allows draws far above
  // that. Such a draw shows as success with an empty batch, so callers must not read out[0] on the
  // return value alone.
  KPObfuscatorPadding big(1000);
  KPBatch out;
  int dropped = 0;
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(big.encode({text("x")}, out));
    if (out.empty())
      ++dropped;
    else
      ASSERT_LE(out[0][0], 254);
  }
  EXPECT_GT(dropped, 0);
}

TEST(KPObfuscatorPadding, DecodeLimits)
{
  KPObfuscatorPadding padding(8);
  const struct {
    const char* name;
    KPBatch in;
    bool ok;
    KPBatch expected;
  } cases[] = {
      {"prefix leaves the rest", {bytes({2, 9, 9, 'h', 'i'})}, true, {text("hi")}},
      {"first byte = length - 1 gives an empty datagram", {bytes({2, 9, 9})}, true, {KPDatagram{}}},
      {"first byte = length fails", {bytes({3, 9, 9})}, false, {}},
      {"first byte beyond the length fails", {bytes({200, 1})}, false, {}},
      {"an empty datagram fails", {KPDatagram{}}, false, {}},
      {"one bad datagram fails the whole batch", {bytes({0, 'a'}), bytes({5, 1})}, false, {}},
  };
  for (const auto& c : cases) {
    // Starts with a leftover datagram, so a decode that appends to the output, or leaves it
    // untouched when it fails, does not pass.
    KPBatch out{text("stale")};
    EXPECT_EQ(padding.decode(c.in, out), c.ok) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(KPObfuscatorXor, RepeatsTheKeyFromItsStartForEveryDatagram)
{
  KPObfuscatorXor x("abc");
  KPBatch out;
  // Zero bytes XORed with the key give the key itself, so the output shows directly which key
  // position each byte met.
  const KPDatagram seven = bytes({0, 0, 0, 0, 0, 0, 0});
  // The second datagram starts again at 'a' although the first ended in the middle of the key. UDP
  // may lose or reorder datagrams, so no phase can be carried from one to the next.
  ASSERT_TRUE(x.encode({seven, bytes({0xff, 0x0f})}, out));
  EXPECT_EQ(out[0], text("abcabca")); // key positions 0,1,2,0,1,2,0
  EXPECT_EQ(out[1], bytes({0xff ^ 'a', 0x0f ^ 'b'}));
  KPBatch back;
  ASSERT_TRUE(x.decode(out, back));
  EXPECT_EQ(back[0], seven);
}

TEST(KPObfuscatorXor, LongDatagramsAndLongKeysStayInPhase)
{
  // The key is laid out over a few kilobytes; datagrams longer than that, and keys that do not divide
  // it, must continue exactly where the key left off.
  const struct {
    // With a 3-byte key, offset 4096 must meet key position 1 (3 * 1365 = 4095), so restarting the
    // key at 4096 would show. The last case wants an empty datagram to come out as an empty
    // datagram and not to vanish.
    std::size_t keyLength, datagramLength;
  } cases[] = {{1, 17}, {3, 4097}, {7, 65000}, {4096, 9000}, {5000, 12000}, {13, 0}};
  for (const auto& c : cases) {
    std::string key;
    // Each run of 23 characters is shifted by 0, 1 or 2 against the plain pattern, so a key that
    // is off by 23 positions does not look right by accident.
    for (std::size_t i = 0; i < c.keyLength; ++i)
      key.push_back(static_cast<char>('A' + i % 23 + i / 23 % 3));
    KPDatagram d(c.datagramLength), expected(c.datagramLength);
    for (std::size_t i = 0; i < d.size(); ++i) {
      d[i] = static_cast<std::uint8_t>(i * 31);
      expected[i] = static_cast<std::uint8_t>(d[i] ^ static_cast<std::uint8_t>(key[i % key.size()]));
    }
    KPObfuscatorXor x(key);
    KPBatch out;
    ASSERT_TRUE(x.encode({d}, out));
    EXPECT_EQ(out[0], expected) << "key " << c.keyLength << ", datagram " << c.datagramLength;
  }
}

TEST(KPBaseTunnel, AChainWithoutRoomForItsPrefixDropsTheDatagram)
{
  Chain chain;
  chain.addObfuscator(new KPObfuscatorDNS("a.example", true));
  std::uint8_t buffer[64] = {1, 2, 3};
  // The fields are the buffer, its capacity, the offset of the data and its size. Wrapping happens
  // in place, so the prefix has to fit in front of the offset. For a.example it takes 31 to 38
  // bytes: 4 are too few, 40 are enough.
  KPPacket tight{buffer, sizeof buffer, 4, 3}; // the DNS header and question need more than 4 bytes
  EXPECT_FALSE(chain.encodePacket(tight));
  KPPacket roomy{buffer, sizeof buffer, 40, 3};
  std::memcpy(buffer + 40, "abc", 3);
  ASSERT_TRUE(chain.encodePacket(roomy));
  ASSERT_TRUE(chain.decodePacket(roomy));
  EXPECT_EQ(KPDatagram(roomy.data(), roomy.data() + roomy.size), text("abc"));
}

TEST(KPObfuscatorDNS, TemplatesOfBothEnds)
{
  for (bool isClient : {true, false}) {
    KPObfuscatorDNS dns("a.example", isClient);
    const KPDatagram& t = dns.messageTemplate();
    const KPDatagram header(t.begin(), t.begin() + 12);
    // The id is zero in the template because encode fills it in for each datagram. Flags 0x0100
    // mark a query and 0x8180 a response; one question and one additional record are announced.
    EXPECT_EQ(header, isClient ? bytes({0, 0, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1})
                               : bytes({0, 0, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 1}));
    // Byte 12 is the length of the randomly drawn first label. All later offsets depend on it,
    // which is why the tests compute them as 13 + t[12].
    const int first = t[12];
    ASSERT_GE(first, 3);
    ASSERT_LE(first, 10);
    for (int i = 0; i < first; ++i)
      EXPECT_NE(std::string("0123456789abcdef").find(static_cast<char>(t[13 + i])), std::string::npos);
    const KPDatagram rest(t.begin() + 13 + first, t.end());
    EXPECT_EQ(rest, bytes({1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1}));
  }
}

TEST(KPObfuscatorDNS, ATrailingDotEndsTheNameWithoutAnEmptyLabel)
{
  KPObfuscatorDNS dns("example.com.", true);
  const KPDatagram& t = dns.messageTemplate();
  const KPDatagram rest(t.begin() + 13 + t[12], t.end());
  // The single 0 after "com" is the root label, followed by type 1 and class 1. An empty label
  // would add a second 0 and shift type and class by one byte.
  EXPECT_EQ(rest, bytes({7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1}));
}

TEST(KPObfuscatorDNS, NoDrawnTemplateIsLongerThanItsBound)
{
  // The profile keeps room for the longest one: a longer draw would leave in IP fragments.
  for (const std::string domain : {"a.example", "example.com.", "relay.skyhop.test"}) {
    std::size_t longest = 0;
    // The label is drawn in the constructor, so each round needs a new object. The comparison
    // below is for equality: the bound must be reached, not just respected. For a.example it is 12
    // + 11 + 10 + 5 = 38.
    for (int i = 0; i < 200; ++i)
      longest = std::max(longest, KPObfuscatorDNS(domain, true).messageTemplate().size());
    EXPECT_EQ(longest, KPObfuscatorDNS::maxTemplateSize(domain)) << domain;
  }
}

TEST(KPObfuscatorDNS, EncodeWrapsWithRandomIdAndTrailer)
{
  KPObfuscatorDNS dns("a.example", true);
  const KPDatagram& t = dns.messageTemplate();
  KPBatch out;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(dns.encode({text("DATA")}, out));
    const KPDatagram& m = out[0];
    ASSERT_EQ(m.size(), t.size() + 4 + 4);
    EXPECT_LE(m[0], 0xfe);
    EXPECT_LE(m[1], 0xfe);
    // Only the two id bytes change between datagrams; the drawn label stays the same for the life
    // of the object.
    EXPECT_TRUE(std::equal(t.begin() + 2, t.end(), m.begin() + 2));
    EXPECT_EQ(KPDatagram(m.end() - 8, m.end()), bytes({'D', 'A', 'T', 'A', 0, 1, 0, 1}));
  }
}

TEST(KPObfuscatorDNS, EachEndDecodesTheOther)
{
  // Each object draws its own first label, so decoding cannot compare a message with its own
  // template. It checks the counts and searches for the end of the question instead.
  KPObfuscatorDNS client("relay.skyhop.test", true), server("relay.skyhop.test", false);
  KPBatch wire, back;
  ASSERT_TRUE(client.encode({text("up")}, wire));
  ASSERT_TRUE(server.decode(wire, back));
  EXPECT_EQ(back, KPBatch{text("up")});
  ASSERT_TRUE(server.encode({text("down")}, wire));
  ASSERT_TRUE(client.decode(wire, back));
  EXPECT_EQ(back, KPBatch{text("down")});
}

TEST(KPObfuscatorDNS, DecodeSkipsWhatDoesNotLookLikeTheWrapping)
{
  KPObfuscatorDNS dns("a.b", true);
  // Header with question and additional counts 1, a question "01 x 00 00 01 00 01" ends at 21.
  const KPDatagram head = bytes({0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 1, 'x', 0, 0, 1, 0, 1});
  auto with = [&](KPDatagram tail) {
    KPDatagram d = head;
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
  };
  KPDatagram badCount = with(bytes({'p', 0, 1, 0, 1}));
  // Bytes 5 and 11 are the low bytes of the question count and the additional count.
  badCount[5] = 2;
  KPDatagram badAdditional = with(bytes({'p', 0, 1, 0, 1}));
  badAdditional[11] = 0;
  const struct {
    const char* name;
    KPDatagram in;
    KPBatch expected;
  } cases[] = {
      {"payload between question and trailer", with(bytes({'p', 'q', 9, 9, 9, 9})), {text("pq")}},
      {"the trailer is dropped unread", with(bytes({'p', 0xaa, 0xbb, 0xcc, 0xdd})), {text("p")}},
      {"empty payload (len - e = 4)", with(bytes({0, 1, 0, 1})), {}},
      {"12 bytes", KPDatagram(head.begin(), head.begin() + 12), {}},
      {"17 bytes", KPDatagram(head.begin(), head.begin() + 17), {}},
      {"question count not 1", badCount, {}},
      {"additional count not 1", badAdditional, {}},
      {"no end of question", bytes({0, 0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 1, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5}), {}},
  };
  for (const auto& c : cases) {
    KPBatch out;
    // A message that does not fit is left out while the call still succeeds, unlike padding, where
    // one bad datagram fails the whole batch. An empty payload is left out too.
    EXPECT_TRUE(dns.decode({c.in}, out)) << c.name;
    EXPECT_EQ(out, c.expected) << c.name;
  }
  // A bad datagram does not spoil the good ones of its batch.
  KPBatch out;
  ASSERT_TRUE(dns.decode({badCount, with(bytes({'o', 'k', 0, 1, 0, 1}))}, out));
  EXPECT_EQ(out, KPBatch{text("ok")});
}

TEST(KPObfuscatorDNS, EndOfQuestionSearch)
{
  const struct {
    const char* name;
    KPDatagram in;
    // The marker is 0 0 1 0 1: root label, type and class. The search begins at byte 12 and
    // returns the offset just behind the marker, here 12 + 5 = 17. At least one more byte must
    // follow it.
    std::optional<std::size_t> end;
  } cases[] = {
      {"shorter than 18", KPDatagram(17, 0), std::nullopt},
      {"marker right after the header", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 9, 9}), 17},
      {"marker inside the header is not looked at", bytes({0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 7, 7, 7, 7, 7, 7}), std::nullopt},
      {"marker touching the last byte is not found", bytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 1, 0, 1}), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(KPObfuscatorDNS::findEndOfQuestions(c.in.data(), c.in.size()), c.end) << c.name;
}

TEST(KPObfuscatorDNS, DomainValidation)
{
  // DNS allows 63 characters in a label, so 64 are refused below. Three such labels with their
  // dots make 192 characters; 47 more give the accepted 239.
  const std::string label63(63, 'a');
  const struct {
    std::string domain;
    bool valid;
  } cases[] = {
      {"a.example", true},
      {"example.com.", true},
      {"relay-1.skyhop.test", true},
      {label63 + ".test", true},
      {"", false},
      {".", false},
      {"a..example", false},
      {".example", false},
      {std::string(64, 'a') + ".test", false},
      {"exa mple.com", false},
      {"exa_mple.com", false},
      {"ex\nample.com", false},
      {label63 + "." + label63 + "." + label63 + "." + std::string(47, 'b'), true},  // 239
      {label63 + "." + label63 + "." + label63 + "." + std::string(48, 'b'), false}, // 240
  };
  for (const auto& c : cases)
    EXPECT_EQ(KPObfuscatorDNS::isValidDomain(c.domain), c.valid) << c.domain << " (" << c.domain.size() << ")";
}

TEST(KPBaseTunnel, TheFullChainMatchesTheWireExample)
{
  // Padding 1 (count always 0), XOR key "K9", DNS a.example: DNS(XOR(padding(R))).
  Chain chain;
  chain.addObfuscator(new KPObfuscatorPadding(1));
  chain.addObfuscator(new KPObfuscatorXor("K9"));
  chain.addObfuscator(new KPObfuscatorDNS("a.example", true));
  // The relay's own prefix comes first: port 0x04d2 (1234), high byte first, and the address
  // 127.0.0.1. The payload "ovpn" follows.
  const KPDatagram relayDatagram = bytes({0x04, 0xd2, 127, 0, 0, 1, 'o', 'v', 'p', 'n'});
  KPBatch out;
  ASSERT_TRUE(chain.encode(relayDatagram.data(), relayDatagram.size(), out));
  ASSERT_EQ(out.size(), 1u);
  const KPDatagram& m = out[0];

  EXPECT_EQ(KPDatagram(m.begin() + 2, m.begin() + 12), bytes({0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 1}));
  const std::size_t first = m[12];
  std::size_t i = 13 + first;
  EXPECT_EQ(KPDatagram(m.begin() + i, m.begin() + i + 15), bytes({1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 0, 1, 0, 1}));
  i += 15;
  // Rebuilds the expected bytes from the inside out. The count byte is XORed as well, so it meets
  // 'K' and the datagram proper starts at '9'.
  KPDatagram padded = bytes({0x00});
  padded.insert(padded.end(), relayDatagram.begin(), relayDatagram.end());
  for (std::size_t k = 0; k < padded.size(); ++k)
    padded[k] ^= static_cast<std::uint8_t>("K9"[k % 2]);
  EXPECT_EQ(KPDatagram(m.begin() + i, m.end() - 4), padded);
  EXPECT_EQ(KPDatagram(m.end() - 4, m.end()), bytes({0, 1, 0, 1}));

  // The server end's chain takes it back apart.
  Chain server;
  server.addObfuscator(new KPObfuscatorPadding(1));
  server.addObfuscator(new KPObfuscatorXor("K9"));
  server.addObfuscator(new KPObfuscatorDNS("a.example", false));
  KPBatch back;
  ASSERT_TRUE(server.decode(m.data(), m.size(), back));
  EXPECT_EQ(back, KPBatch{relayDatagram});
}

TEST(KPBaseTunnel, NoBytesIsNoDatagram)
{
  Chain chain;
  // The leftover datagram shows that a refused call still clears the output.
  KPBatch out{KPDatagram{1}};
  EXPECT_FALSE(chain.encode(nullptr, 0, out));
  EXPECT_TRUE(out.empty());
  const std::uint8_t one = 1;
  EXPECT_FALSE(chain.decode(&one, 0, out));
}
