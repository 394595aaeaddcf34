/*
 * Runs an HTTP or HTTPS server on loopback in a background thread and answers its requests through
 * a handler the test supplies. The routes lead to one function, which copies the library's request
 * into a PortalRequest, records it and asks the current handler for the reply; a mutex guards the
 * record and the handler against the test's own thread. With TLS, openssl first makes the
 * certificates. Shutdown raises a flag so that delayed replies end early, then stops the server
 * and joins the thread.
 */
#include "support/fake_portal.h"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/child_process.h"
#include "support/test_support.h"

namespace vorda::test {
namespace fs = std::filesystem;

namespace {
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = run(argv);
  if (r.exitCode != 0) throw std::runtime_error("openssl " + args.at(0) + " failed: " + r.err);
}
}  // namespace

TestPki makeTestPki(const fs::path& dir) {
  fs::create_directories(dir);
  TestPki pki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const std::string caKey = (dir / "ca.key").string();
  const std::string csr = (dir / "server.csr").string();
  const std::string ext = (dir / "server.ext").string();
  // A client that connects by address checks it against the IP entry of subjectAltName, so the
  // signed certificate must get this extension file.
  writeText(ext,
            "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
            "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1\n");
  // -nodes leaves the key unencrypted, so nothing stops to ask for a passphrase.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", caKey,
           "-out", pki.caFile.string(), "-days", "2", "-subj", "/CN=Vorda Test CA"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           pki.serverKey.string(), "-out", csr, "-subj", "/CN=127.0.0.1"});
  openssl({"x509", "-req", "-in", csr, "-CA", pki.caFile.string(), "-CAkey", caKey, "-CAcreateserial", "-out",
           pki.serverCert.string(), "-days", "2", "-extfile", ext});
  return pki;
}

// `mu` guards `stopping`, `handler` and `requests`. The certificate paths, port and TLS flag are
// set before the listening thread starts and are not changed afterwards.
struct FakePortal::Impl {
  TestPki pki;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = true;

  mutable std::mutex mu;
  std::condition_variable stopped;
  bool stopping = false;
  Handler handler;
  std::vector<PortalRequest> requests;

  void serve(const httplib::Request& req, httplib::Response& res) {
    PortalRequest r;
    r.method = req.method;
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.query[k] = v;
    for (const auto& [k, v] : req.headers) {
      std::string lower = k;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      r.headers[lower] = v;
    }
    r.body = req.body;
    Handler h;
    {
      // Recording comes before the handler runs, so a handler finds its own request in requests().
      // The handler is copied out and called without the lock, so it may call requests() or
      // setHandler() without deadlock.
      std::lock_guard lock(mu);
      requests.push_back(r);
      h = handler;
    }
    PortalReply reply = h ? h(r) : PortalReply{404, "", "text/plain"};
    if (reply.delay.count() > 0) {
      std::unique_lock lock(mu);
      stopped.wait_for(lock, reply.delay, [&] { return stopping; });
    }
    res.status = reply.status;
    if (reply.chunked) {
      // The provider runs after serve() has returned, so the lambda must share ownership of the
      // body.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      res.set_chunked_content_provider(reply.contentType, [body](size_t offset, httplib::DataSink& sink) {
        // A body of 40000 bytes goes out in pieces of 16384, 16384 and 7232; an empty one is done
        // at once.
        const size_t n = std::min<size_t>(16 * 1024, body->size() - offset);
        if (n > 0 && !sink.write(body->data() + offset, n)) return false;
        if (offset + n >= body->size()) sink.done();
        return true;
      });
    } else {
      res.set_content(reply.body, reply.contentType);
    }
  }
};

FakePortal::FakePortal(const fs::path& dir, Handler handler, bool tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls;
  impl_->handler = std::move(handler);
  if (tls) {
    impl_->pki = makeTestPki(dir);
    impl_->server = std::make_unique<httplib::SSLServer>(impl_->pki.serverCert.c_str(), impl_->pki.serverKey.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  if (!impl_->server->is_valid()) throw std::runtime_error("fake portal: server not valid");
  Impl* self = impl_.get();
  auto route = [self](const httplib::Request& req, httplib::Response& res) { self->serve(req, res); };
  impl_->server->Get(".*", route);
  impl_->server->Post(".*", route);
  impl_->server->Put(".*", route);
  impl_->server->Delete(".*", route);
  // Binding before the thread starts makes the port known here and lets a failure throw from the
  // constructor.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake portal: cannot bind");
  impl_->thread = std::thread([self] { self->server->listen_after_bind(); });
  if (!waitUntil([self] { return self->server->is_running(); }, std::chrono::seconds(5))) {
    // The destructor does not run when the constructor throws, and destroying a joinable
    // std::thread ends the process, so the thread is joined here.
    impl_->server->stop();
    impl_->thread.join();
    throw std::runtime_error("fake portal: not running");
  }
}

FakePortal::~FakePortal() {
  {
    std::lock_guard lock(impl_->mu);
    // Set under the mutex so that a delayed reply about to wait cannot miss the wake-up.
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakePortal::baseURL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}
int FakePortal::port() const { return impl_->port; }
const TestPki& FakePortal::pki() const { return impl_->pki; }
void FakePortal::setHandler(Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(handler);
}
std::vector<PortalRequest> FakePortal::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace vorda::test
