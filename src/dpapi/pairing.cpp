/*
 * Trades a typed pairing code for a cloud record and turns the portal's answer into either that
 * record or one error text. The address and the code are checked before anything is sent. A 2xx
 * body is decoded into a PairAnswer, which may spell one setting in several ways, and
 * parsePairingAnswer then picks one value for each setting. Any other status goes to
 * extractServerErrorMessage. The record is handed back to the caller, who has to save it.
 */
#include "dpapi/pairing.h"

#include <re2/re2.h>

#include <optional>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/text.h"
#include "dpapi/sealed_store.h"

namespace vorda::dpapi {
using json::Json;

namespace {

// Compiled once at start-up; RE2 keeps matching linear on whatever is typed.
const RE2 kCodeSeparators("[^A-Z0-9]+");

// The most of the portal's own message that reaches the page and the log.
constexpr size_t kMaxServerMessageBytes = 300;

// Portal text as one bounded line: control characters (line breaks included) become blanks.
std::string oneLine(std::string_view text) {
  // The UTF-8 is repaired before the cut. Trimming comes after control characters turn into
  // blanks, so a text of line breaks alone ends up empty and counts as no message. A longer text
  // keeps at most 300 bytes, plus three dots.
  std::string s = sanitizeUtf8(text);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) c = ' ';
  }
  s = trimSpace(s);
  if (s.size() > kMaxServerMessageBytes) s = cutUtf8(s, kMaxServerMessageBytes) + "...";
  return s;
}

// The portal's text as the operator sees it, when there is any.
std::optional<std::string> nonEmptyTrimmed(const Json& v) {
  // Numbers, objects and null count as no message, so the caller moves on to its next source.
  if (!v.is_string()) return std::nullopt;
  std::string s = oneLine(v.get_ref<const std::string&>());
  if (s.empty()) return std::nullopt;
  return s;
}

// Finds a key as the lenient reader does: exactly first, then regardless of letter case.
const Json* member(const Json& obj, std::string_view key) {
  // The result points into obj and is valid only while that document lives. A key "Message" is
  // found for "message", but the exact spelling wins when both are present.
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (equalFoldAscii(it.key(), key)) return &*it;
  }
  return nullptr;
}

// A JSON parser's message without the text it stopped at (an answer may hold a password).
std::string withoutQuotedInput(std::string message) {
  // Depends on the parser's wording: a message without this phrase passes unchanged.
  if (const size_t at = message.find("; last read"); at != std::string::npos) message.resize(at);
  return message;
}

// Null leaves the target unset, just like an absent key, so an explicit false can be told from no
// answer. The target is held by reference and must outlive the returned function.
json::Fields::Apply optionalBool(std::optional<bool>& target) {
  return [&target](const Json& v) -> Status {
    if (v.is_null()) return {};
    bool b = false;
    if (auto st = json::readBool(v, b); !st) return st;
    target = b;
    return {};
  };
}

struct NestedBroker {
  bool present = false;
  std::string host, broker_host, username, mqtt_username, password, mqtt_password, client_id, topic, publish_topic,
      command_topic;
  int64_t port = 0, broker_port = 0;
  std::optional<bool> use_tls;
};

// The decoded answer before any choice is made: an empty text, a port of 0 and an unset flag all
// mean "not given". Broker settings may come flat at the top level, inside the mqtt object, or
// both.
struct PairAnswer {
  std::string status, node_id, workspace_id, gateway_id, auth_strategy, broker_host, mqtt_username, mqtt_password,
      client_id, topic, publish_topic, command_topic, mqtt_host, mqtt_topic_prefix;
  int64_t broker_port = 0, mqtt_port = 0;
  std::optional<bool> use_tls, mqtt_use_tls;
  NestedBroker mqtt;
};

// Names the field a type error came from.
json::Fields::Apply named(std::string key, json::Fields::Apply apply) {
  // Key and reader are moved into the closure because it runs during decodeObject, after this
  // function has returned.
  return [key = std::move(key), apply = std::move(apply)](const Json& v) -> Status {
    if (auto st = apply(v); !st) return fail(fmt::format("field {}: {}", key, st.error().message()));
    return {};
  };
}

// Binds the key to t by reference. Nothing is read until decodeObject runs, so t must still exist
// then.
void text(json::Fields& f, const char* key, std::string& t) {
  f.custom(key, named(key, [&t](const Json& v) { return json::readText(v, t); }));
}
void integer(json::Fields& f, const char* key, int64_t& t) {
  f.custom(key, named(key, [&t](const Json& v) { return json::readInt(v, t); }));
}

// Registers the fields of both levels first and parses the body last. A value of the wrong type
// fails the whole answer, with the field's name in the error.
Status decodeAnswer(std::string_view body, PairAnswer& a) {
  json::Fields nested;
  NestedBroker& n = a.mqtt;
  text(nested, "host", n.host);
  text(nested, "broker_host", n.broker_host);
  integer(nested, "port", n.port);
  integer(nested, "broker_port", n.broker_port);
  nested.custom("use_tls", named("mqtt.use_tls", optionalBool(n.use_tls)));
  text(nested, "username", n.username);
  text(nested, "mqtt_username", n.mqtt_username);
  text(nested, "password", n.password);
  text(nested, "mqtt_password", n.mqtt_password);
  text(nested, "client_id", n.client_id);
  text(nested, "topic", n.topic);
  text(nested, "publish_topic", n.publish_topic);
  text(nested, "command_topic", n.command_topic);

  json::Fields top;
  text(top, "status", a.status);
  text(top, "node_id", a.node_id);
  text(top, "workspace_id", a.workspace_id);
  text(top, "gateway_id", a.gateway_id);
  text(top, "auth_strategy", a.auth_strategy);
  text(top, "broker_host", a.broker_host);
  integer(top, "broker_port", a.broker_port);
  top.custom("use_tls", named("use_tls", optionalBool(a.use_tls)));
  text(top, "mqtt_username", a.mqtt_username);
  text(top, "mqtt_password", a.mqtt_password);
  text(top, "client_id", a.client_id);
  text(top, "topic", a.topic);
  text(top, "publish_topic", a.publish_topic);
  text(top, "command_topic", a.command_topic);
  text(top, "mqtt_host", a.mqtt_host);
  integer(top, "mqtt_port", a.mqtt_port);
  top.custom("mqtt_use_tls", named("mqtt_use_tls", optionalBool(a.mqtt_use_tls)));
  text(top, "mqtt_topic_prefix", a.mqtt_topic_prefix);
  // A null mqtt member is treated as absent, so the flat fields can still supply the broker; any
  // other non-object is an error. The handler uses the nested table by reference, so that table
  // must stay in scope until the decode at the end.
  top.custom("mqtt", [&](const Json& v) -> Status {
    if (v.is_null()) return {};
    if (!v.is_object()) return fail(fmt::format("field mqtt: json: cannot unmarshal {} into a value of type object",
                                                v.type_name()));
    n.present = true;
    return nested.decodeObject(v);
  });

  auto parsed = json::parse(body);
  if (!parsed) return fail(withoutQuotedInput(parsed.error().message()));
  return top.decodeObject(*parsed);
}

// The order of the list is the order of preference. A candidate of blanks counts as empty, and the
// winner is returned trimmed.
std::string firstNonEmptyTrimmed(std::initializer_list<const std::string*> candidates) {
  for (const std::string* c : candidates) {
    std::string t = trimSpace(*c);
    if (!t.empty()) return t;
  }
  return {};
}

// Strips the ends only: "/ups/site/" becomes "ups/site", and a text of slashes alone becomes
// empty.
std::string trimSlashes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && s[b] == '/') ++b;
  while (e > b && s[e - 1] == '/') --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace

// Upper-casing has to come before the separators are removed, since the pattern would drop
// lower-case letters. "ups 12ab.cde" gives the compact form UPS12ABCDE, ten characters, and
// returns as UPS-12AB-CDE. Any other length or start returns the upper-cased text with its
// separators kept.
std::string NormalizePairingCode(std::string_view code) {
  const std::string upper = toUpperAscii(trimSpace(code));
  std::string compact = upper;
  RE2::GlobalReplace(&compact, kCodeSeparators, "");
  if (compact.size() == 10 && compact.starts_with("UPS")) {
    return fmt::format("UPS-{}-{}", compact.substr(3, 4), compact.substr(7, 3));
  }
  return upper;
}

std::string extractServerErrorMessage(long status, std::string_view body) {
  if (auto parsed = json::parse(body); parsed && (parsed->is_object() || parsed->is_null())) {
    const Json& env = *parsed;
    const Json* message = member(env, "message");
    // The envelope reads only when `message` is a text (or absent/null).
    const bool readable = message == nullptr || message->is_string() || message->is_null();
    if (readable) {
      // The error member goes before message, either as a text or as an object with its own
      // message. An empty or unusable error falls through to the top-level message, and then to
      // the raw body.
      if (const Json* error = member(env, "error"); error != nullptr && !error->is_null()) {
        if (error->is_object()) {
          const Json* inner = member(*error, "message");
          if (inner != nullptr) {
            if (auto m = nonEmptyTrimmed(*inner)) return *m;
          }
        } else if (auto m = nonEmptyTrimmed(*error)) {
          return *m;
        }
      }
      if (message != nullptr) {
        if (auto m = nonEmptyTrimmed(*message)) return *m;
      }
    }
  }
  // A raw body is shown only when it is short and does not start with "<", which keeps HTML error
  // pages away from the operator. For example, status 503 with the body "busy" gives "HTTP 503:
  // busy".
  const std::string trimmed = trimSpace(body);
  if (!trimmed.empty() && trimmed.size() < 200 && !trimmed.starts_with("<") && !oneLine(trimmed).empty()) {
    return gofmt("HTTP %d: %s", status, oneLine(trimmed));
  }
  return gofmt("Cloud server returned HTTP %d", status);
}

std::string maskPairingCode(std::string_view text, std::string_view code) {
  std::string out(text);
  const std::string typed = toUpperAscii(trimSpace(code));
  for (const std::string& needle : {NormalizePairingCode(code), typed}) {
    // An empty needle would match at every position, so the loop below would never end.
    if (needle.empty()) continue;
    // The search runs on an upper-cased copy while the caller's letter case is kept in out. ASCII
    // upper-casing leaves byte offsets alone, and both strings get the same replacement, so one
    // position stays valid in both.
    std::string upper = toUpperAscii(out);
    size_t at = 0;
    while ((at = upper.find(needle, at)) != std::string::npos) {
      out.replace(at, needle.size(), "***");
      upper.replace(at, needle.size(), "***");
      // Stepping over the mask keeps a typed code made of asterisks from matching its own
      // replacement again.
      at += 3;
    }
  }
  return out;
}

Result<CloudCredentials> parsePairingAnswer(std::string_view body, std::string_view code, std::string_view serverURL) {
  PairAnswer a;
  if (auto st = decodeAnswer(body, a); !st) {
    return fail(gofmt("invalid server JSON response: %v", st.error().message()));
  }
  const NestedBroker& n = a.mqtt;

  // The nested mqtt object wins over the flat fields. A host is the one setting without which the
  // answer is refused; the others fall back to a default or stay empty.
  const std::string host = firstNonEmptyTrimmed({&n.host, &n.broker_host, &a.broker_host, &a.mqtt_host});
  if (host.empty()) return fail("server response did not include an MQTT broker host");
  int64_t port = 0;
  // The first port of at least 1 wins; zero and negative values count as not given.
  for (int64_t p : {n.port, n.broker_port, a.broker_port, a.mqtt_port}) {
    if (p >= 1) {
      port = p;
      break;
    }
  }
  // The first flag that was sent decides, even when it is false, and TLS is on when none was sent.
  // Port 1883 is chosen only after an explicit false: without a port or a flag the result is TLS
  // on 8883.
  std::optional<bool> tls = n.use_tls ? n.use_tls : a.use_tls ? a.use_tls : a.mqtt_use_tls;
  const bool useTls = tls.value_or(true);
  if (port == 0) port = (tls.has_value() && !*tls) ? 1883 : 8883;

  std::string username = firstNonEmptyTrimmed({&n.username, &n.mqtt_username});
  if (username.empty()) username = trimSpace(a.mqtt_username);
  // Unlike the user name, the password is not trimmed, since blanks may belong to it.
  std::string password = !n.password.empty() ? n.password : !n.mqtt_password.empty() ? n.mqtt_password : a.mqtt_password;
  std::string clientID = firstNonEmptyTrimmed({&n.client_id, &a.client_id});
  std::string publishTopic = firstNonEmptyTrimmed({&n.publish_topic, &n.topic, &a.publish_topic, &a.topic});
  std::string commandTopic = firstNonEmptyTrimmed({&n.command_topic, &a.command_topic});

  const std::string gatewayID = trimSpace(a.gateway_id);
  // The gateway identifier stands in for a missing client ID; both may still be empty.
  if (clientID.empty()) clientID = gatewayID;
  std::string prefix = trimSpace(a.mqtt_topic_prefix);
  if (prefix.empty()) prefix = "ups_monitor";
  // Builds a topic only when none was sent and a gateway is known: prefix "/ups/" and gateway
  // "gw1" give "ups/gw1/telemetry". The command topic has no such fallback.
  if (publishTopic.empty() && !gatewayID.empty()) {
    publishTopic = fmt::format("{}/{}/telemetry", trimSlashes(prefix), gatewayID);
  }

  CloudCredentials c;
  c.GatewayID = gatewayID;
  c.NodeID = trimSpace(a.node_id);
  c.WorkspaceID = trimSpace(a.workspace_id);
  c.AuthStrategy = trimSpace(a.auth_strategy);
  c.ClientID = clientID;
  c.IsCloudPaired = true;
  c.MqttHost = host;
  c.MqttPort = port;
  c.MqttUseTLS = useTls;
  c.MqttTopic = prefix;
  c.PublishTopic = publishTopic;
  c.CommandTopic = commandTopic;
  c.MqttUsername = username;
  c.MqttPassword = password;
  c.PairingCode = std::string(code);
  c.ServerURL = std::string(serverURL);
  return c;
}

Status ActivateWithPairingServer(portal::PortalClient& client, std::string_view baseURL, std::string_view code,
                                 const PairingIdentity& identity, CloudCredentials& out) {
  // Cleared before the first check, so a failed attempt cannot leave an earlier pairing in the
  // caller's record.
  out = CloudCredentials{};
  const std::string base = portal::NormalizeServerBaseURL(baseURL);
  if (base.empty()) return fail("activation server URL is empty");
  const std::string normalized = NormalizePairingCode(code);
  if (normalized.empty()) return fail("pairing code is empty");

  std::string version = trimSpace(identity.agentVersion);
  if (version.empty()) version = "1.0";
  Json request = Json::object();  // keys in alphabetical order
  request["agent_version"] = version;
  request["hostname"] = identity.hostLabel;
  request["machine_guid"] = GetWindowsMachineGUID(identity.machineIdPath);
  request["pairing_code"] = normalized;

  auto answer = client.Send(portal::Request::Pairing, base, json::dump(request, false));
  if (!answer) return fail(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    return fail(extractServerErrorMessage(answer->status, answer->body));
  }
  // Stores the address reported with the answer when there is one, else the normalised address the
  // request was made for.
  auto creds = parsePairingAnswer(answer->body, normalized, answer->base.empty() ? base : answer->base);
  if (!creds) return fail(creds.error());
  out = std::move(*creds);
  return {};
}

}  // namespace vorda::dpapi
