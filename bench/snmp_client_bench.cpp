// The own v1/v2c client next to Net-SNMP's library, both reading a UPS the way the RFC 1628
// reader does (four scalar GETs, then GETNEXT walks of the input, output and bypass tables)
// from a private snmpd on the loopback; and the reply reader over a 60-binding response.
//
// The snmpd serves every object natively (override lines), so the agent's own cost is small and
// the same for both clients. Net-SNMP gets its best case: one session opened once and kept;
// the own client opens a socket per request, as it does in the agent. Both turn each binding
// into the same OID-text-to-value map.
//
// Allocation check: operator new is counted; the decode benchmark reports allocations per
// decode of a reused Response ("allocs_per_decode"), which must read 0.

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>

#include "snmp/client.h"
#include "support/child_process.h"
#include "support/test_support.h"

namespace {

// Counts for the whole process, on every thread, and is never reset. A benchmark reads it before
// and after its loop and reports the difference, so other work between the two reads would be
// counted too.
std::atomic<long> g_allocs{0};

}  // namespace

// Replaces the global operator for the whole program; the default array form calls it too, so
// vectors and strings are counted. Memory that C code takes with malloc directly, as Net-SNMP
// does, is not.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory, so a request for zero bytes
  // asks for one.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both forms must hand the block to free, since operator new above takes it from malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace vorda;
using snmp::SnmpValue;
using snmp::ValueMap;

// Ends with a dot so that a suffix can be appended directly. It has no leading dot, which parseOid
// relies on; the snmpd override lines add their own.
const std::string kUps = "1.3.6.1.2.1.33.1.";
const std::string kCommunity = "bench-ro";

// The four scalar GETs of one device read, in order.
const std::vector<std::vector<std::string>> kScalarGets = {
    {kUps + "1.1.0", kUps + "1.2.0", kUps + "1.3.0", kUps + "1.5.0"},
    {kUps + "2.1.0", kUps + "2.2.0", kUps + "2.3.0", kUps + "2.4.0"},
    {kUps + "2.5.0", kUps + "2.6.0", kUps + "2.7.0"},
    {kUps + "4.1.0", kUps + "4.2.0", kUps + "6.1.0"},
};
// The table walks: root and step limit.
const std::vector<std::pair<std::string, int>> kWalks = {
    {kUps + "3.3.1", 28}, {kUps + "4.4.1", 32}, {kUps + "5.3.1", 16}};

// A one-phase UPS, every object an override of snmpd (native, no helper process).
std::vector<std::string> upsConfig() {
  // These 14 scalars are exactly the objects that kScalarGets asks for, so a scalar read yields 14
  // values. An object added to one list needs its counterpart in the other.
  std::vector<std::string> c = {
      "override ." + kUps + "1.1.0 octet_str \"Acme Power\"",
      "override ." + kUps + "1.2.0 octet_str \"Rack 1500\"",
      "override ." + kUps + "1.3.0 octet_str \"2.4.1\"",
      "override ." + kUps + "1.5.0 octet_str \"rack-a\"",
      "override ." + kUps + "2.1.0 integer 2",
      "override ." + kUps + "2.2.0 integer 0",
      "override ." + kUps + "2.3.0 integer 45",
      "override ." + kUps + "2.4.0 integer 100",
      "override ." + kUps + "2.5.0 integer 545",
      "override ." + kUps + "2.6.0 integer 0",
      "override ." + kUps + "2.7.0 integer 27",
      "override ." + kUps + "4.1.0 integer 3",
      "override ." + kUps + "4.2.0 integer 500",
      "override ." + kUps + "6.1.0 unsigned 0",
  };
  // Column first, then row, as in 3.3.1.2.1 for column 2 of row 1. Three rows give 15 input, 15
  // output and 6 bypass objects, so each table fits within its step limit in kWalks, including the
  // last request that leaves the table.
  for (int line = 1; line <= 3; ++line) {
    const std::string l = std::to_string(line);
    c.push_back("override ." + kUps + "3.3.1.1." + l + " integer " + l);
    c.push_back("override ." + kUps + "3.3.1.2." + l + " integer 500");
    c.push_back("override ." + kUps + "3.3.1.3." + l + " integer 230");
    c.push_back("override ." + kUps + "3.3.1.4." + l + " integer 12");
    c.push_back("override ." + kUps + "3.3.1.5." + l + " integer 2760");
    c.push_back("override ." + kUps + "4.4.1.1." + l + " integer " + l);
    c.push_back("override ." + kUps + "4.4.1.2." + l + " integer 229");
    c.push_back("override ." + kUps + "4.4.1.3." + l + " integer 10");
    c.push_back("override ." + kUps + "4.4.1.4." + l + " integer 180");
    c.push_back("override ." + kUps + "4.4.1.5." + l + " integer 23");
    c.push_back("override ." + kUps + "5.3.1.1." + l + " integer " + l);
    c.push_back("override ." + kUps + "5.3.1.2." + l + " integer 231");
  }
  return c;
}

class BenchSnmpd {
 public:
  BenchSnmpd() {
    std::string conf = "rocommunity " + kCommunity + " 127.0.0.1\n";
    for (const auto& line : upsConfig()) conf += line + "\n";
    test::writeText(dir_ / "snmpd.conf", conf);
    port_ = test::freeUdpPort();
    // The empty MIBS and the missing directory keep snmpd from loading MIB files, and its
    // persistent state goes into the temporary directory instead of the system's.
    const std::map<std::string, std::string> env = {{"SNMPCONFPATH", dir_.path().string()},
                                                    {"SNMP_PERSISTENT_DIR", (dir_ / "persist").string()},
                                                    {"MIBS", ""},
                                                    {"MIBDIRS", "/nonexistent"}};
    child_ = test::Child::start({"/usr/sbin/snmpd", "-f", "-C", "-c", (dir_ / "snmpd.conf").string(), "-Lf",
                                 (dir_ / "snmpd.log").string(), "udp:127.0.0.1:" + std::to_string(port_)},
                                dir_ / "out.log", dir_ / "out.log", env);
    // The process being started doesn't mean that it answers yet. The probe repeats a short GET of
    // the first scalar for up to 10 s, so no benchmark times the agent's start-up.
    const snmp::SnmpV2cClient probe{std::chrono::milliseconds(300)};
    const std::vector<std::string> oid = {kUps + "1.1.0"};
    if (!test::waitUntil([&] { return probe.GetMulti(target(), 0, kCommunity, 1, oid).has_value(); },
                         std::chrono::seconds(10))) {
      throw std::runtime_error("snmpd did not start: " + test::readText(dir_ / "snmpd.log"));
    }
  }
  // Stops snmpd before the members are destroyed, while the directory with its configuration and
  // log still exists.
  ~BenchSnmpd() { child_.stop(); }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  test::TempDir dir_;
  int port_ = 0;
  test::Child child_;
};

// Started by the first benchmark that asks for it and then shared until the program exits. A run
// of the decode benchmarks alone never starts an snmpd.
BenchSnmpd& agent() {
  static BenchSnmpd a;
  return a;
}

// --- the own client -----------------------------------------------------------------------

std::size_t ownRead(const snmp::SnmpV2cClient& c, const std::string& target, bool withWalks) {
  ValueMap all;
  for (const auto& oids : kScalarGets) {
    auto r = c.GetMulti(target, 0, kCommunity, snmp::kVersion2c, oids);
    if (!r) throw std::runtime_error(r.error().message());
    // merge moves the map nodes over without copying the values; a key already present would keep
    // its first value. The OIDs asked for here don't overlap, so none is held back.
    all.merge(*r);
  }
  if (withWalks) {
    for (const auto& [root, steps] : kWalks) {
      auto w = c.WalkSubtreeWithStatus(target, 0, kCommunity, snmp::kVersion2c, root, steps);
      all.merge(w.values);
    }
  }
  // The number of distinct OIDs becomes the values counter, which shows whether both clients read
  // the same amount: 14 for the scalars, 50 with the 36 table objects.
  return all.size();
}

// --- Net-SNMP -----------------------------------------------------------------------------

struct OidBuf {
  oid parts[MAX_OID_LEN];
  size_t len = 0;
};

// Turns 1.3.6 into the parts 1, 3, 6 with len 3. A part that isn't a number becomes 0, and so
// would the empty part before a leading dot. Parts beyond MAX_OID_LEN are dropped.
OidBuf parseOid(std::string_view text) {
  OidBuf o;
  while (!text.empty() && o.len < MAX_OID_LEN) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    unsigned long v = 0;
    std::from_chars(part.data(), part.data() + part.size(), v);
    o.parts[o.len++] = v;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return o;
}

std::string oidText(const oid* name, size_t len) {
  std::string s;
  // Room for the 20 digits of the largest 64-bit part; to_chars writes no terminator, so its end
  // pointer marks how much to append.
  char buf[24];
  for (size_t i = 0; i < len; ++i) {
    if (i) s.push_back('.');
    s.append(buf, std::to_chars(buf, buf + sizeof buf, name[i]).ptr);
  }
  return s;
}

// The same map entry the own client makes.
SnmpValue toValue(const netsnmp_variable_list* v) {
  SnmpValue out;
  out.OID = oidText(v->name, v->name_length);
  out.Tag = v->type;
  switch (v->type) {
    case ASN_INTEGER:
      out.Int = *v->val.integer;
      out.IsInt = true;
      out.Str = std::to_string(out.Int);
      break;
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
      // Net-SNMP hands these unsigned types over through the same long pointer as INTEGER, hence
      // the cast.
      out.Int = static_cast<unsigned long>(*v->val.integer);
      out.IsInt = true;
      out.Str = std::to_string(out.Int);
      break;
    case ASN_OBJECT_ID:
      // val_len counts bytes, not parts, so it is divided by the size of one part.
      out.Str = oidText(v->val.objid, v->val_len / sizeof(oid));
      break;
    default:
      // The value has no terminator and may hold zero bytes, so the length has to come from
      // val_len.
      out.Str.assign(reinterpret_cast<const char*>(v->val.string), v->val_len);
      break;
  }
  return out;
}

class NetSnmpClient {
 public:
  explicit NetSnmpClient(const std::string& target) {
    // The library's setup is global, so the static runs it once per process however many clients
    // are made. The environment and the three switches must be set before init_snmp, which would
    // otherwise read configuration and MIB files.
    static bool initialised = [] {
      ::setenv("MIBS", "", 1);
      ::setenv("MIBDIRS", "/nonexistent", 1);
      netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
      netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
      netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
      init_snmp("vorda-bench");
      return true;
    }();
    (void)initialised;
    netsnmp_session s;
    snmp_sess_init(&s);
    // peername is a non-const char pointer, so it needs a writable copy of the target.
    peer_ = target;
    s.peername = peer_.data();
    s.version = SNMP_VERSION_2c;
    s.community = reinterpret_cast<u_char*>(const_cast<char*>(kCommunity.data()));
    s.community_len = kCommunity.size();
    // In microseconds: 1.5 s, the same as the 1500 ms given to the own client. With no retries, a
    // lost packet fails the exchange.
    s.timeout = 1500000;
    s.retries = 0;
    // The library works on its own copy of the session, so the local s may go out of scope; sess_
    // is the handle that the destructor closes.
    sess_ = snmp_sess_open(&s);
    if (!sess_) throw std::runtime_error("snmp_sess_open failed");
  }
  ~NetSnmpClient() { snmp_sess_close(sess_); }

  // One PDU, the reply's bindings into the map; false on any failure.
  bool exchange(int kind, const std::vector<std::string>& oids, ValueMap& out, SnmpValue* first = nullptr) {
    netsnmp_pdu* pdu = snmp_pdu_create(kind);
    for (const auto& o : oids) {
      const OidBuf b = parseOid(o);
      snmp_add_null_var(pdu, b.parts, b.len);
    }
    netsnmp_pdu* resp = nullptr;
    // The request PDU belongs to the library from here on, so only the response is freed below.
    const int st = snmp_sess_synch_response(sess_, pdu, &resp);
    bool ok = st == STAT_SUCCESS && resp && resp->errstat == SNMP_ERR_NOERROR;
    if (ok) {
      bool any = false;
      for (netsnmp_variable_list* v = resp->variables; v; v = v->next_variable) {
        // In v2c a missing object or the end of the tree arrives as a binding type while errstat
        // still says no error, so each binding has to be checked.
        if (v->type == SNMP_NOSUCHOBJECT || v->type == SNMP_NOSUCHINSTANCE || v->type == SNMP_ENDOFMIBVIEW ||
            v->type == ASN_NULL) {
          continue;
        }
        SnmpValue val = toValue(v);
        // With first set, the first usable binding goes there and the map stays untouched; that is
        // the GETNEXT use. Without it, all usable bindings go into the map.
        if (first && !any) *first = val;
        any = true;
        if (!first) out.insert_or_assign(val.OID, std::move(val));
      }
      // A GETNEXT without a usable binding counts as failed, which ends the walk at the end of the
      // tree. A GET succeeds even if nothing in it was usable.
      ok = any || !first;
    }
    if (resp) snmp_free_pdu(resp);
    return ok;
  }

  std::size_t read(bool withWalks) {
    ValueMap all;
    for (const auto& oids : kScalarGets) {
      if (!exchange(SNMP_MSG_GET, oids, all)) throw std::runtime_error("net-snmp GET failed");
    }
    if (withWalks) {
      for (const auto& [root, steps] : kWalks) {
        std::string current = root;
        // Each GETNEXT continues from the OID returned last. For 3.3.1 that gives 15 entries, and
        // the 16th request lands on 4.1.0 outside the root and ends the walk with 12 of the 28
        // steps unspent.
        for (int left = steps; left > 0; --left) {
          SnmpValue next;
          ValueMap unused;
          if (!exchange(SNMP_MSG_GETNEXT, {current}, unused, &next)) break;
          // An agent that returns the same OID again would otherwise keep the walk in place until
          // its steps run out.
          if (next.OID.empty() || next.OID == current) break;
          // The added dot keeps a sibling such as 3.3.10 from passing as part of 3.3.1.
          if (next.OID != root && !next.OID.starts_with(root + ".")) break;
          // Taken before next is moved into the map, since it is both the key and the start of the
          // next request.
          current = next.OID;
          all.insert_or_assign(current, std::move(next));
        }
      }
    }
    return all.size();
  }

 private:
  std::string peer_;
  void* sess_ = nullptr;
};

void BM_OwnClient_ScalarGets(benchmark::State& state) {
  const snmp::SnmpV2cClient c{std::chrono::milliseconds(1500)};
  const std::string target = agent().target();
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = ownRead(c, target, false));
  state.counters["values"] = static_cast<double>(n);
}

void BM_NetSnmp_ScalarGets(benchmark::State& state) {
  NetSnmpClient c(agent().target());
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = c.read(false));
  state.counters["values"] = static_cast<double>(n);
}

void BM_OwnClient_FullRead(benchmark::State& state) {
  const snmp::SnmpV2cClient c{std::chrono::milliseconds(1500)};
  const std::string target = agent().target();
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = ownRead(c, target, true));
  state.counters["values"] = static_cast<double>(n);
}

void BM_NetSnmp_FullRead(benchmark::State& state) {
  NetSnmpClient c(agent().target());
  std::size_t n = 0;
  for (auto _ : state) benchmark::DoNotOptimize(n = c.read(true));
  state.counters["values"] = static_cast<double>(n);
}

// --- decode -------------------------------------------------------------------------------

snmp::Bytes wrap(std::uint8_t tag, const snmp::Bytes& content) {
  snmp::Bytes out{tag};
  const std::size_t n = content.size();
  if (n < 128) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// 60 bindings of the common kinds: INTEGER, OCTET STRING, Gauge32, TimeTicks, Counter32, OID.
snmp::Bytes sixtyBindings() {
  snmp::Bytes list;
  for (int i = 0; i < 60; ++i) {
    // Spreads the 60 bindings over distinct OIDs, so that none replaces another: i = 0 gives
    // 1.1.0, i = 37 gives 4.8.0 and i = 59 gives 6.10.0.
    snmp::Bytes vb = *snmp::encodeOID(kUps + std::to_string(i / 10 + 1) + "." + std::to_string(i % 10 + 1) + ".0");
    snmp::Bytes value;
    switch (i % 6) {
      case 0: value = snmp::encodeInteger(2300 + i); break;
      case 1: value = wrap(0x04, snmp::Bytes{'R', 'a', 'c', 'k', ' ', '1', '5', '0', '0'}); break;
      // 0xC8 has its top bit set, so BER puts a zero byte in front to keep 200 from reading as
      // negative.
      case 2: value = wrap(0x42, snmp::Bytes{0x00, 0xC8}); break;
      case 3: value = wrap(0x43, snmp::Bytes{0x01, 0x86, 0xA0}); break;
      case 4: value = wrap(0x41, snmp::Bytes{0xFF, 0xFF, 0xFF, 0xFF}); break;
      default: value = *snmp::encodeOID("1.3.6.1.4.1.318.1.3.27"); break;
    }
    vb.insert(vb.end(), value.begin(), value.end());
    const auto seq = wrap(0x30, vb);
    list.insert(list.end(), seq.begin(), seq.end());
  }
  // Built from the inside out, because each wrapper needs the finished length of its content. The
  // PDU holds request id, error status, error index and the binding list; the message around it
  // holds version, community and PDU.
  snmp::Bytes pdu = snmp::encodeInteger(123456);
  for (const auto& p : {snmp::encodeInteger(0), snmp::encodeInteger(0), wrap(0x30, list)}) pdu.insert(pdu.end(), p.begin(), p.end());
  snmp::Bytes msg = snmp::encodeInteger(1);
  for (const auto& p : {wrap(0x04, snmp::Bytes{'p', 'u', 'b', 'l', 'i', 'c'}), wrap(0xA2, pdu)}) msg.insert(msg.end(), p.begin(), p.end());
  return wrap(0x30, msg);
}

void BM_Decode60Bindings_Reused(benchmark::State& state) {
  const snmp::Bytes wire = sixtyBindings();
  snmp::Response r;
  // Besides checking the sample, this first decode lets r grow its storage. It runs before the
  // count is read, so that growth isn't charged to the reused decodes.
  if (!snmp::parseResponse(wire, r) || r.values.size() != 60) {
    state.SkipWithError("the 60-binding reply does not read");
    return;
  }
  const long before = g_allocs.load();
  for (auto _ : state) {
    auto st = snmp::parseResponse(wire, r);
    benchmark::DoNotOptimize(st);
  }
  const long allocs = g_allocs.load() - before;
  state.counters["allocs_per_decode"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

void BM_Decode60Bindings_Fresh(benchmark::State& state) {
  const snmp::Bytes wire = sixtyBindings();
  // Read after the sample is built, whose many small vectors would otherwise be counted.
  const long before = g_allocs.load();
  for (auto _ : state) {
    // A new result each round, destroyed at the end of it, so the difference from the reused case
    // is the price of not keeping the Response.
    auto r = snmp::parseResponse(wire);
    benchmark::DoNotOptimize(r);
  }
  const long allocs = g_allocs.load() - before;
  state.counters["allocs_per_decode"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_OwnClient_ScalarGets)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NetSnmp_ScalarGets)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnClient_FullRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NetSnmp_FullRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Decode60Bindings_Reused);
BENCHMARK(BM_Decode60Bindings_Fresh);

}  // namespace
