// The cloud link's throughput: filings per second into the offline buffer (the transport's
// path, one committed insert per message as the agent files them, in wall time: not full, and
// full so that every filing also drops the oldest row), live QoS 1 publishes per second
// through the transport to a private mosquitto, and mosquitto_pub sending the same payload the
// same number of times to the same broker, one after the other (each waits for its ack).

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "mqtt/mqtt_transport.h"
#include "mqtt/offline_buffer.h"
#include "support/child_process.h"
#include "support/mosquitto_peer.h"
#include "support/test_support.h"

namespace {

using namespace vorda;
using namespace std::chrono_literals;

const std::string kPw = "bench-pw";

// About the size of a one-device batch.
std::string payload() {
  std::string p = R"({"gateway_id":"gw1","hostname":"gw1","machine_guid":"m","timestamp":"2026-01-01T00:00:00Z","devices":[{"ups_name":"ups1","variables":{)";
  for (int i = 0; i < 30; ++i) p += (i ? "," : "") + std::string("\"metric.") + std::to_string(i) + "\":230.5";
  return p + "}}]}";
}

struct Peer {
  test::TempDir dir;
  test::TestCa ca = test::TestCa::make(dir.path());
  test::MosquittoBroker broker{dir.path(), ca, kPw, kPw};
};

Peer& peer() {
  static Peer p;
  return p;
}

void BM_OfflineBufferFiling(benchmark::State& state) {
  test::TempDir dir;
  // Large limits so the insert itself is measured; the row trim shows in the next case.
  auto buf = mqtt::OfflineBuffer::open(dir / "b.db", {1'000'000, size_t{1} << 30});
  if (!buf) {
    state.SkipWithError(buf.error().message().c_str());
    return;
  }
  const std::string p = payload();
  for (auto _ : state) {
    auto r = buf->enqueue("vorda/gw1/telemetry", p, 0, 1.0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OfflineBufferFiling)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_OfflineBufferFilingWhenFull(benchmark::State& state) {
  test::TempDir dir;
  auto buf = mqtt::OfflineBuffer::open(dir / "b.db");  // 5000 rows: every filing drops the oldest
  if (!buf) {
    state.SkipWithError(buf.error().message().c_str());
    return;
  }
  const std::string p = payload();
  for (int i = 0; i < 5000; ++i) (void)buf->enqueue("t", p, 0, 1.0);
  for (auto _ : state) {
    auto r = buf->enqueue("vorda/gw1/telemetry", p, 0, 1.0);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OfflineBufferFilingWhenFull)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TransportLiveEventsQos1(benchmark::State& state) {
  Peer& pr = peer();
  test::TempDir root;
  mqtt::MqttTransportOptions o;
  o.retryDelay = 200ms;
  auto t = mqtt::MqttTransport::NewMqttTransport(root.path(), "gw1", o);
  dpapi::CloudCredentials c;
  c.MqttHost = "127.0.0.1";
  c.MqttPort = pr.broker.port();
  c.PublishTopic = "vorda/gw1/telemetry";
  c.MqttUsername = test::kBrokerAgentUser;
  c.MqttPassword = kPw;
  (*t)->ApplyCredentials("gw1", c);
  if (!test::waitUntil([&] { return (*t)->IsConnected(); }, 10s)) {
    state.SkipWithError("no connection");
    return;
  }
  const std::map<std::string, std::string> details{{"payload", payload()}};
  for (auto _ : state) (*t)->PublishEvent("ups1", "BENCH", details);  // QoS 1, waits for the ack
  state.SetItemsProcessed(state.iterations());
  state.counters["buffered"] = static_cast<double>((*t)->BufferedCount());
  (*t)->Close();
}
BENCHMARK(BM_TransportLiveEventsQos1)->Unit(benchmark::kMicrosecond)->Iterations(5000)->UseRealTime();

void BM_MosquittoPubQos1(benchmark::State& state) {
  Peer& pr = peer();
  const int n = static_cast<int>(state.range(0));
  const std::string p = payload();
  for (auto _ : state) {
    auto r = test::run({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(pr.broker.port()), "-u",
                        test::kBrokerAgentUser, "-P", kPw, "-t", "vorda/gw1/bench", "-q", "1", "--repeat",
                        std::to_string(n), "--repeat-delay", "0", "-m", p},
                       120s);
    if (r.exitCode != 0) state.SkipWithError(r.err.c_str());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_MosquittoPubQos1)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
