/*
 * Packs a list of server groups into one compact byte string and rebuilds the groups from it.
 * Packing first gathers the distinct servers and areas, then writes servers, areas and groups in
 * that order, each referring to earlier records by index, behind a table of the texts. Unpacking
 * reads the same sequence in one pass, so a field added, removed or moved on one side must change
 * on the other too. Objects shared between areas or groups are shared again after unpacking.
 * Damaged input gives no result instead of a partial list.
 */
#include "CatalogueArchive.h"

#include <QHash>
#include <cstring>
#include <limits>

namespace catalogue {

namespace {

// Written as four bytes without a terminating zero. Unpacking refuses anything that starts
// differently, so a new layout needs a new mark.
constexpr char kMagic[4] = {'S', 'K', 'C', '1'};

// Appends fixed-width values in the machine's own byte order, without padding or field tags; only
// the order of calls gives the bytes a meaning.
class Writer {
public:
  void raw(const void* p, std::size_t n) { out.append(static_cast<const char*>(p), static_cast<qsizetype>(n)); }
  void u32(quint32 v) { raw(&v, sizeof v); }
  void i32(qint32 v) { raw(&v, sizeof v); }
  void flag(bool v) { out.append(v ? '\1' : '\0'); }
  // Texts go to the table once; the stream holds their index.
  void text(const QString& s)
  {
    auto it = textIndex.constFind(s);
    // First sight of a text: its index is the table size before the append. With two texts stored,
    // a new one gets index 2, and repeats write 2 again.
    if (it == textIndex.constEnd()) {
      it = textIndex.insert(s, static_cast<quint32>(texts.size()));
      texts.append(s);
    }
    u32(*it);
  }

  QByteArray out;
  QHash<QString, quint32> textIndex;
  QStringList texts;
};

// The counterpart of Writer. Failure is sticky: after one bad read every later one fails and
// yields zero or an empty text, so callers can read many fields and test ok() afterwards. It
// points into the byte array given, which must outlive it.
class Reader {
public:
  explicit Reader(const QByteArray& b) : p_(b.constData()), end_(b.constData() + b.size()) {}
  bool ok() const { return ok_; }
  bool raw(void* dst, std::size_t n)
  {
    if (!ok_ || static_cast<std::size_t>(end_ - p_) < n)
      return ok_ = false;
    std::memcpy(dst, p_, n);
    p_ += n;
    return true;
  }
  quint32 u32()
  {
    quint32 v = 0;
    raw(&v, sizeof v);
    return v;
  }
  qint32 i32()
  {
    qint32 v = 0;
    raw(&v, sizeof v);
    return v;
  }
  bool flag()
  {
    char c = 0;
    raw(&c, 1);
    return c != 0;
  }
  // A count of items that take at least `minBytes` each: larger than what is left means damage.
  quint32 count(std::size_t minBytes)
  {
    const quint32 n = u32();
    // Dividing what is left avoids the overflow that multiplying n could cause. With 100 bytes
    // left and 38 per item at most 2 fit, so a count of 3 fails before anyone reserves memory for
    // it.
    if (ok_ && static_cast<std::size_t>(end_ - p_) / minBytes < n)
      ok_ = false;
    return ok_ ? n : 0;
  }
  QString text(const QStringList& table)
  {
    const quint32 i = u32();
    if (!ok_ || i >= static_cast<quint32>(table.size())) {
      ok_ = false;
      return {};
    }
    return table[static_cast<qsizetype>(i)];
  }
  QString utf8()
  {
    const quint32 n = count(1);
    if (!ok_)
      return {};
    const QString s = QString::fromUtf8(p_, static_cast<qsizetype>(n));
    p_ += n;
    return s;
  }

private:
  const char* p_;
  const char* end_;
  bool ok_ = true;
};

// What a list of groups refers to: every server and every area once, by index.
struct Tables {
  QHash<const KPVPNServer*, quint32> serverIndex;
  QList<const KPVPNServer*> servers;
  QHash<const KPVPNServerArea*, quint32> areaIndex;
  QList<const KPVPNServerArea*> areas;

  // Registers an area and its servers by object address, not by content, so two equal but separate
  // objects stay separate. The area must not be null.
  quint32 add(const KPVPNServerAreaPtr& a)
  {
    auto it = areaIndex.constFind(a.get());
    if (it != areaIndex.constEnd())
      return *it;
    for (const KPVPNServerPtr& s : a->allServers)
      if (!serverIndex.contains(s.get())) {
        serverIndex.insert(s.get(), static_cast<quint32>(servers.size()));
        servers.append(s.get());
      }
    areaIndex.insert(a.get(), static_cast<quint32>(areas.size()));
    areas.append(a.get());
    return static_cast<quint32>(areas.size() - 1);
  }
};

// Marks a group without a fastest area, since index 0 is a real area.
constexpr qint32 kNone = -1;

} // namespace

bool isPacked(const QByteArray& bytes) { return bytes.startsWith(QByteArray(kMagic, 4)); }

QByteArray packGroups(const QList<KPVPNServersCountryGroupPtr>& groups)
{
  // Every area has to be registered before writing starts: the index lookups below would otherwise
  // fall back to 0, a valid but wrong entry.
  Tables t;
  for (const KPVPNServersCountryGroupPtr& g : groups) {
    if (g->fastestServers)
      t.add(g->fastestServers);
    for (const KPVPNServerAreaPtr& a : g->countries)
      t.add(a);
    for (const KPVPNServerAreaPtr& a : g->promotingCountries)
      t.add(a);
  }

  Writer body;
  body.u32(static_cast<quint32>(t.servers.size()));
  for (const KPVPNServer* s : t.servers) {
    body.text(s->address);
    body.text(s->countryAlias);
    body.text(s->city);
    body.u32(static_cast<quint32>(s->plugins.size()));
    for (const QString& p : s->plugins)
      body.text(p);
    body.i32(s->load);
    body.i32(s->ping());
    body.i32(s->protocolType);
    body.i32(s->tcpPort);
    body.i32(s->udpPort);
    body.flag(s->isRecommended);
    body.flag(s->isPromoting);
  }
  body.u32(static_cast<quint32>(t.areas.size()));
  for (const KPVPNServerArea* a : t.areas) {
    body.text(a->alias);
    body.text(a->area);
    body.text(a->extName);
    // The stored score, not score(), which would turn an unset 0 into 5000.
    body.i32(a->storedScore());
    body.flag(a->isVIP);
    body.flag(a->isExt);
    body.flag(a->isPromoting);
    body.u32(static_cast<quint32>(a->allServers.size()));
    for (const KPVPNServerPtr& s : a->allServers)
      body.u32(t.serverIndex.value(s.get()));
  }
  body.u32(static_cast<quint32>(groups.size()));
  for (const KPVPNServersCountryGroupPtr& g : groups) {
    body.i32(g->serverType);
    body.text(g->name);
    body.text(g->iconURL);
    body.i32(g->fastestServers ? static_cast<qint32>(t.areaIndex.value(g->fastestServers.get())) : kNone);
    for (const QList<KPVPNServerAreaPtr>* list : {&g->countries, &g->promotingCountries}) {
      body.u32(static_cast<quint32>(list->size()));
      for (const KPVPNServerAreaPtr& a : *list)
        body.u32(t.areaIndex.value(a.get()));
    }
  }

  // The text table comes first, so reading is one pass.
  Writer head;
  // The head is built last because the text table is complete only once the whole body is written.
  head.raw(kMagic, 4);
  head.u32(static_cast<quint32>(body.texts.size()));
  for (const QString& s : std::as_const(body.texts)) {
    const QByteArray u = s.toUtf8();
    head.u32(static_cast<quint32>(u.size()));
    head.out.append(u);
  }
  head.out.append(body.out);
  return head.out;
}

std::optional<QList<KPVPNServersCountryGroupPtr>> unpackGroups(const QByteArray& packed)
{
  if (!isPacked(packed))
    return std::nullopt;
  Reader r(packed);
  char magic[4];
  r.raw(magic, 4);

  QStringList texts;
  const quint32 textCount = r.count(4);
  texts.reserve(textCount);
  for (quint32 i = 0; i < textCount && r.ok(); ++i)
    texts.append(r.utf8());

  std::vector<KPVPNServerPtr> servers;
  // The smallest server record: three text indexes and the plugin count (16 bytes), five numbers
  // (20) and two flags (2) make 38.
  const quint32 serverCount = r.count(38);
  servers.reserve(serverCount);
  for (quint32 i = 0; i < serverCount && r.ok(); ++i) {
    auto s = std::make_shared<KPVPNServer>();
    s->address = r.text(texts);
    s->countryAlias = r.text(texts);
    s->city = r.text(texts);
    const quint32 plugins = r.count(4);
    for (quint32 k = 0; k < plugins && r.ok(); ++k)
      s->plugins.append(r.text(texts));
    s->load = r.i32();
    // The setter also draws a new fuzzy ping, which is not part of the packed record.
    s->setPing(r.i32());
    s->protocolType = r.i32();
    s->tcpPort = r.i32();
    s->udpPort = r.i32();
    s->isRecommended = r.flag();
    s->isPromoting = r.flag();
    servers.push_back(std::move(s));
  }

  std::vector<KPVPNServerAreaPtr> areas;
  // Three text indexes (12), the score (4), three flags (3) and the server count (4) make 23.
  const quint32 areaCount = r.count(23);
  areas.reserve(areaCount);
  for (quint32 i = 0; i < areaCount && r.ok(); ++i) {
    auto a = std::make_shared<KPVPNServerArea>();
    a->alias = r.text(texts);
    a->area = r.text(texts);
    a->extName = r.text(texts);
    a->setScore(r.i32());
    a->isVIP = r.flag();
    a->isExt = r.flag();
    a->isPromoting = r.flag();
    const quint32 n = r.count(4);
    a->allServers.reserve(n);
    for (quint32 k = 0; k < n && r.ok(); ++k) {
      const quint32 index = r.u32();
      if (index >= servers.size())
        return std::nullopt;
      // Appends the shared pointer, not a copy, so a latency measured later shows in every area
      // listing this server.
      a->allServers.append(servers[index]);
    }
    areas.push_back(std::move(a));
  }

  QList<KPVPNServersCountryGroupPtr> groups;
  const auto area = [&](quint32 index) -> KPVPNServerAreaPtr { return index < areas.size() ? areas[index] : nullptr; };
  // The type (4), two text indexes (8), the fastest area (4) and two list counts (8) make 24.
  const quint32 groupCount = r.count(24);
  for (quint32 i = 0; i < groupCount && r.ok(); ++i) {
    auto g = std::make_shared<KPVPNServersCountryGroup>();
    g->serverType = r.i32();
    g->name = r.text(texts);
    g->iconURL = r.text(texts);
    const qint32 fastest = r.i32();
    // Any negative value other than -1 becomes a huge unsigned index, finds no area and rejects
    // the input.
    if (fastest != kNone && !(g->fastestServers = area(static_cast<quint32>(fastest))))
      return std::nullopt;
    for (QList<KPVPNServerAreaPtr>* list : {&g->countries, &g->promotingCountries}) {
      const quint32 n = r.count(4);
      for (quint32 k = 0; k < n && r.ok(); ++k) {
        KPVPNServerAreaPtr a = area(r.u32());
        if (!a)
          return std::nullopt;
        list->append(std::move(a));
      }
    }
    groups.append(std::move(g));
  }
  // Catches reads that failed inside the loops, which merely stop early. A valid packing of no
  // groups passes and returns an empty list, distinct from none.
  if (!r.ok())
    return std::nullopt;
  return groups;
}

} // namespace catalogue
