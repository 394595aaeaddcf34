/*
 * Checks the store that keeps the cloud, SNMPv3 and SMTP credentials as sealed JSON files in the
 * agent's state folder. The tests save and load through the public functions, while two fixture
 * helpers go round them: one unseals a file to look at its exact JSON, the other plants a sealed
 * file with any JSON. A load hands back a record along with its outcome, so the tests look at
 * both. The fixture's two protectors use different key files, which lets a test present a file
 * that the current key cannot open.
 */
#include "common/paths.h"
#include "dpapi/sealed_store.h"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace vorda::dpapi {
namespace {
namespace fs = std::filesystem;
using platform::DataProtector;
using testing::HasSubstr;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type, so the
  // result compares directly with 0600 or 0700.
  return st.st_mode & 07777;
}

class SealedStoreTest : public testing::Test {
 protected:
  // Must stay first: root and both protectors build their paths from it during initialisation.
  test::TempDir tmp;
  fs::path root = tmp.path() / "app";
  // The key lies outside root, so listings of the state folder show credential files and any
  // leftovers, not the key.
  DataProtector dp{tmp.path() / "config" / "vorda-agent" / "seal.key"};
  // Same layout under another folder, hence a different key, as a second user would have.
  DataProtector otherUser{tmp.path() / "other-config" / "vorda-agent" / "seal.key"};

  fs::path file(std::string_view name) const { return agentStateDir(root) / name; }

  // The JSON text stored in a file, unsealed with the store's entropy.
  std::string storedJson(std::string_view name) const {
    auto bytes = test::readText(file(name));
    // Unsealing needs both the key and the entropy used for sealing. If it fails, the expectation
    // reports the error and the empty text returned makes the caller's comparison fail as well.
    auto plain = dp.unprotect(bytes, kCredentialEntropy);
    EXPECT_TRUE(plain) << plain.error().message();
    return plain.value_or("");
  }

  // Places a file sealed the way the store does, with any JSON text.
  void writeSealed(std::string_view name, std::string_view jsonText, std::string_view entropy = kCredentialEntropy,
                   const DataProtector* with = nullptr) {
    // A test may plant a file before any save has made the folder.
    fs::create_directories(agentStateDir(root));
    // A null "with" means the fixture's own key. ASSERT_TRUE returns from this helper only, so the
    // calling test would carry on.
    auto sealed = (with ? *with : dp).protect(jsonText, "test", entropy);
    ASSERT_TRUE(sealed);
    test::writeText(file(name), *sealed);
  }

  // Fills the optional keys too, with a different text in each text field, so a swapped or lost
  // field shows up in a comparison.
  static CloudCredentials fullCloud() {
    CloudCredentials c;
    c.GatewayID = "gw-1";
    c.NodeID = "node-1";
    c.WorkspaceID = "ws-1";
    c.ClientID = "client-1";
    c.AuthStrategy = "password";
    c.IsCloudPaired = true;
    c.MqttHost = "broker.example";
    c.MqttPort = 8883;
    c.MqttUseTLS = true;
    c.MqttTopic = "ups_monitor";
    c.PublishTopic = "pub/t";
    c.CommandTopic = "cmd/t";
    c.MqttUsername = "mqtt-user";
    c.MqttPassword = "Cloud-Secret-Pw-1";
    c.PairingCode = "PAIRCODE42";
    c.ServerURL = "https://portal.example";
    return c;
  }
  // The level and both protocols differ from the fill-ins authPriv, SHA and AES, so a record that
  // fell back to those cannot pass for a loaded one.
  static SnmpV3Credentials fullSnmp() {
    SnmpV3Credentials c;
    c.Enabled = true;
    c.SecLevel = "authNoPriv";
    c.SecName = "snmp-admin";
    c.AuthProtocol = "SHA256";
    c.AuthPassword = "Auth-Secret-Pw-2";
    c.PrivProtocol = "AES256";
    c.PrivPassword = "Priv-Secret-Pw-3";
    c.WriteCommunity = "Write-Community-4";
    return c;
  }
};

// Equality here means equal encoded JSON: a field the encoder leaves out is not compared. A failed
// check prints both texts.
void expectCloudEq(const CloudCredentials& a, const CloudCredentials& b) {
  EXPECT_EQ(encodeCloudCredentials(a).value(), encodeCloudCredentials(b).value());
}
void expectSnmpEq(const SnmpV3Credentials& a, const SnmpV3Credentials& b) {
  EXPECT_EQ(encodeSnmpV3Credentials(a).value(), encodeSnmpV3Credentials(b).value());
}
void expectSmtpEq(const SmtpCredentials& a, const SmtpCredentials& b) {
  EXPECT_EQ(encodeSmtpCredentials(a).value(), encodeSmtpCredentials(b).value());
}

TEST_F(SealedStoreTest, RoundTripOfEachRecordSealedPrivateOnDisk) {
  const mode_t oldMask = ::umask(0);  // the file and folder modes must not depend on the caller's mask
  const CloudCredentials cloud = fullCloud();
  const SnmpV3Credentials snmp = fullSnmp();
  ASSERT_TRUE(SaveCloudCredentials(root, cloud, dp));
  ASSERT_TRUE(SaveSnmpV3Credentials(root, snmp, dp));
  ASSERT_TRUE(SaveSmtpCredentials(root, true, "smtp.example", 2525, "tls", "mailer", "Smtp-Secret-Pw-5",
                                  "ups@example", "ops@example", dp));
  ::umask(oldMask);

  auto c = LoadCloudCredentials(root, dp);
  EXPECT_TRUE(c.ok()) << c.loaded.error().message();
  expectCloudEq(c.record, cloud);
  auto s = LoadSnmpV3Credentials(root, dp);
  EXPECT_TRUE(s.ok());
  expectSnmpEq(s.record, snmp);
  auto m = LoadSmtpCredentials(root, dp);
  EXPECT_TRUE(m.ok());
  // The values are matched to the fields by position, so they must follow the declaration order of
  // the struct.
  SmtpCredentials wantSmtp{true, "smtp.example", 2525, "tls", "mailer", "Smtp-Secret-Pw-5", "ups@example",
                           "ops@example"};
  expectSmtpEq(m.record, wantSmtp);

  // With a mask of 0 a file created with mode 0666 would keep it, so 0700 here and 0600 below have
  // to come from the store.
  EXPECT_EQ(modeOf(agentStateDir(root)), 0700u);
  // User names and the pairing code count as secrets here along with the passwords.
  const std::vector<std::string> secrets = {"Cloud-Secret-Pw-1", "PAIRCODE42",       "mqtt-user",
                                            "Auth-Secret-Pw-2",  "Priv-Secret-Pw-3", "Write-Community-4",
                                            "snmp-admin",        "Smtp-Secret-Pw-5", "mailer"};
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(agentStateDir(root))) {
    names.insert(e.path().filename().string());
    EXPECT_EQ(modeOf(e.path()), 0600u) << e.path();
    const std::string bytes = test::readText(e.path());
    for (const auto& secret : secrets) EXPECT_EQ(bytes.find(secret), std::string::npos) << secret << " in " << e.path();
  }
  // Comparing the whole set also catches a temporary file left next to the three; being sorted, it
  // does not depend on listing order.
  EXPECT_EQ(names, (std::set<std::string>{"cloud_auth.dat", "snmp_v3_auth.dat", "smtp_auth.dat"}));
}

TEST_F(SealedStoreTest, StoredJsonIsCompactInFixedOrderWithOptionalKeysLeftOut) {
  CloudCredentials cloud;  // not paired, no topics, nothing but the always-written keys
  cloud.MqttHost = "h";
  cloud.MqttPort = 1883;
  ASSERT_TRUE(SaveCloudCredentials(root, cloud, dp));
  // Empty ids and topics and a false is_cloud_paired vanish from the text, but mqtt_use_tls is
  // written even when false, as are empty login fields.
  EXPECT_EQ(storedJson("cloud_auth.dat"),
            R"({"mqtt_host":"h","mqtt_port":1883,"mqtt_use_tls":false,"mqtt_topic_prefix":"",)"
            R"("mqtt_username":"","mqtt_password":"","pairing_code":"","server_url":""})");

  ASSERT_TRUE(SaveCloudCredentials(root, fullCloud(), dp));
  EXPECT_EQ(storedJson("cloud_auth.dat"),
            R"({"gateway_id":"gw-1","node_id":"node-1","workspace_id":"ws-1","client_id":"client-1",)"
            R"("auth_strategy":"password","is_cloud_paired":true,"mqtt_host":"broker.example",)"
            R"("mqtt_port":8883,"mqtt_use_tls":true,"mqtt_topic_prefix":"ups_monitor","publish_topic":"pub/t",)"
            R"("command_topic":"cmd/t","mqtt_username":"mqtt-user","mqtt_password":"Cloud-Secret-Pw-1",)"
            R"("pairing_code":"PAIRCODE42","server_url":"https://portal.example"})");

  ASSERT_TRUE(SaveSmtpCredentials(root, false, "h", 25, "none", "u", "p", "f", "t", dp));
  EXPECT_EQ(storedJson("smtp_auth.dat"),
            R"({"enabled":false,"host":"h","port":25,"security_mode":"none","username":"u","password":"p",)"
            R"("from_address":"f","to_addresses":"t"})");
}

TEST_F(SealedStoreTest, SnmpV3FilledInWhenSaved) {
  SnmpV3Credentials in;
  // Blanked by hand because a new record starts with authPriv, which would hide the fill-in on
  // saving.
  in.SecLevel = "";
  in.AuthProtocol = "";
  in.PrivProtocol = "";
  in.SecName = "  admin \t";
  // Spaces may be part of a password, so passwords are stored as given while the name above is
  // trimmed.
  in.AuthPassword = " auth pass ";
  in.PrivPassword = "\tpriv ";
  ASSERT_TRUE(SaveSnmpV3Credentials(root, in, dp));
  // Inside the raw string \t is the two-character JSON escape for the tab in PrivPassword. The
  // empty write community is left out.
  EXPECT_EQ(storedJson("snmp_v3_auth.dat"),
            R"({"enabled":false,"sec_level":"authPriv","sec_name":"admin","auth_protocol":"SHA",)"
            R"("auth_password":" auth pass ","priv_protocol":"AES","priv_password":"\tpriv "})");
}

// The mode is trimmed and lower-cased first, and anything other than tls or none becomes starttls.
// A port outside 1 to 65535 is then replaced by the one for that mode: 465 for tls, 25 for none,
// 587 for starttls. So 65535 stays, while 65536 with tls turns into 465.
TEST_F(SealedStoreTest, SmtpNormalisedWhenSaved) {
  struct Case {
    int64_t port;
    std::string mode;
    int64_t wantPort;
    std::string wantMode;
  };
  const Case cases[] = {
      {0, " TLS ", 465, "tls"},        {70000, "none", 25, "none"}, {0, "ssl", 587, "starttls"},
      {-5, "", 587, "starttls"},       {65535, "NONE", 65535, "none"}, {1, "StartTLS", 1, "starttls"},
      {65536, "tls", 465, "tls"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(SaveSmtpCredentials(root, true, " smtp.example ", c.port, c.mode, " user ", " pass ",
                                    " from@example ", " a@example, b@example ", dp));
    auto got = LoadSmtpCredentials(root, dp);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.record.Port, c.wantPort) << c.port << " " << c.mode;
    EXPECT_EQ(got.record.SecurityMode, c.wantMode) << c.port << " " << c.mode;
    EXPECT_EQ(got.record.Host, "smtp.example");
    EXPECT_EQ(got.record.Username, "user");
    EXPECT_EQ(got.record.Password, " pass ");
    EXPECT_EQ(got.record.FromAddress, "from@example");
    // Only the ends of the address list are trimmed; the space after the comma remains.
    EXPECT_EQ(got.record.ToAddresses, "a@example, b@example");
  }
}

TEST_F(SealedStoreTest, LoadIsLenientAndFixesUpSmtp) {
  // HOST and Port match in any letter case and the unknown key is skipped. The blank mode becomes
  // starttls, so port 0 becomes 587.
  writeSealed("smtp_auth.dat", R"({"HOST":"mail","Port":0,"security_mode":"","extra":1})");
  auto m = LoadSmtpCredentials(root, dp);
  EXPECT_TRUE(m.ok());
  EXPECT_EQ(m.record.Host, "mail");
  EXPECT_EQ(m.record.Port, 587);
  EXPECT_EQ(m.record.SecurityMode, "starttls");

  // A decode error returns what was decoded, and the fix-ups still run.
  writeSealed("smtp_auth.dat", R"({"host":"mail2","port":"25","security_mode":"","username":"u"})");
  m = LoadSmtpCredentials(root, dp);
  EXPECT_FALSE(m.ok());
  EXPECT_EQ(m.record.Host, "mail2");
  // The user name follows the badly typed port in the text, so one wrong type does not end the
  // decoding.
  EXPECT_EQ(m.record.Username, "u");
  // The text "25" is not converted to a number; the result is the starttls port.
  EXPECT_EQ(m.record.Port, 587);
  EXPECT_EQ(m.record.SecurityMode, "starttls");

  writeSealed("snmp_v3_auth.dat", R"({"enabled":true,"sec_name":"x","auth_protocol":)");
  auto s = LoadSnmpV3Credentials(root, dp);
  EXPECT_FALSE(s.ok());
  // Text that is not valid JSON yields nothing, although enabled and sec_name were readable before
  // the cut.
  expectSnmpEq(s.record, SnmpV3Credentials{});
}

// Every way a file can fail to open gives each record's defaults together with an error.
TEST_F(SealedStoreTest, UnreadableFilesGiveDefaultsAndAnError) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> damage;  // given the path of a freshly saved file
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path& p) { fs::remove(p); }},
      {"other key",
       [&](const fs::path& p) {
         // Valid JSON with the right entropy, so the key is the sole reason to fail. Its values
         // differ from the defaults of the three records, so a wrongly opened file would show.
         test::writeText(p, otherUser.protect(R"({"enabled":true,"host":"x","gateway_id":"x"})", "d",
                                              kCredentialEntropy).value());
       }},
      {"other entropy",
       [&](const fs::path& p) {
         // Here the key is right and just the entropy differs.
         test::writeText(p, dp.protect(R"({"enabled":true,"host":"x","gateway_id":"x"})", "d",
                                       "another-entropy-value-34-chars-xx").value());
       }},
      {"truncated", [](const fs::path& p) { test::writeText(p, test::readText(p).substr(0, 40)); }},
      {"tampered",
       [](const fs::path& p) {
         std::string b = test::readText(p);
         // XOR with 0x20 flips a single bit, so the byte is certain to change whatever its value
         // was.
         b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 0x20);
         test::writeText(p, b);
       }},
      {"wrong version",
       [](const fs::path& p) {
         std::string b = test::readText(p);
         b[4] = 9;
         test::writeText(p, b);
       }},
      {"empty", [](const fs::path& p) { test::writeText(p, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving again in each round puts whole files in place of the ones damaged in the round
    // before.
    ASSERT_TRUE(SaveCloudCredentials(root, fullCloud(), dp));
    ASSERT_TRUE(SaveSnmpV3Credentials(root, fullSnmp(), dp));
    ASSERT_TRUE(SaveSmtpCredentials(root, true, "h", 25, "none", "u", "p", "f", "t", dp));
    for (auto name : {kCloudCredentialsFile, kSnmpV3CredentialsFile, kSmtpCredentialsFile}) c.damage(file(name));

    auto cl = LoadCloudCredentials(root, dp);
    EXPECT_FALSE(cl.ok());
    expectCloudEq(cl.record, CloudCredentials{});
    auto s = LoadSnmpV3Credentials(root, dp);
    EXPECT_FALSE(s.ok());
    expectSnmpEq(s.record, SnmpV3Credentials{});
    // The comparison above uses the struct's own defaults, so this literal is what notices a
    // changed default. The port check below does the same for SMTP.
    EXPECT_EQ(s.record.SecLevel, "authPriv");
    auto m = LoadSmtpCredentials(root, dp);
    EXPECT_FALSE(m.ok());
    expectSmtpEq(m.record, SmtpCredentials{});
    EXPECT_EQ(m.record.Port, 587);
  }
}

TEST_F(SealedStoreTest, FileSealedWithOneKeyDoesNotOpenWithAnother) {
  ASSERT_TRUE(SaveCloudCredentials(root, fullCloud(), dp));
  auto other = LoadCloudCredentials(root, otherUser);
  EXPECT_FALSE(other.ok());
  expectCloudEq(other.record, CloudCredentials{});
  // Opening the file afterwards with its own key shows that the failed attempt did not harm it.
  auto mine = LoadCloudCredentials(root, dp);
  EXPECT_TRUE(mine.ok());
  EXPECT_EQ(mine.record.MqttPassword, "Cloud-Secret-Pw-1");
}

// Saving the community reads the stored record, changes one field and writes the whole record
// back, so the test follows what happens to the other fields.
TEST_F(SealedStoreTest, WriteCommunityMerge) {
  // No file yet: starts from the defaults.
  ASSERT_TRUE(SaveSnmpWriteCommunity(root, "  first  ", dp));
  auto s = LoadSnmpV3Credentials(root, dp);
  ASSERT_TRUE(s.ok());
  SnmpV3Credentials want;
  want.WriteCommunity = "first";
  expectSnmpEq(s.record, want);

  // An existing record keeps everything else.
  ASSERT_TRUE(SaveSnmpV3Credentials(root, fullSnmp(), dp));
  ASSERT_TRUE(SaveSnmpWriteCommunity(root, "\tsecond ", dp));
  want = fullSnmp();
  want.WriteCommunity = "second";
  expectSnmpEq(LoadSnmpV3Credentials(root, dp).record, want);

  // Blank removes it from the stored text.
  ASSERT_TRUE(SaveSnmpWriteCommunity(root, "   ", dp));
  // A blank community drops the key itself, rather than storing an empty string.
  EXPECT_THAT(storedJson("snmp_v3_auth.dat"), testing::Not(HasSubstr("write_community")));
  want.WriteCommunity.clear();
  expectSnmpEq(LoadSnmpV3Credentials(root, dp).record, want);
}

// After a failed load the record holds defaults or half the settings, and writing that back would
// wipe out the stored passwords. The "wrong type" row is the subtle one, since its file unseals
// and parses.
TEST_F(SealedStoreTest, WriteCommunityNeverReplacesUnreadableSettings) {
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"other key", [&] { ASSERT_TRUE(SaveSnmpV3Credentials(root, fullSnmp(), otherUser)); }},
      {"damaged json", [&] { writeSealed("snmp_v3_auth.dat", R"({"enabled":true,"auth_password":"kept")"); }},
      {"wrong type", [&] { writeSealed("snmp_v3_auth.dat", R"({"enabled":"yes","auth_password":"kept"})"); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    make();
    const std::string before = test::readText(file("snmp_v3_auth.dat"));
    auto st = SaveSnmpWriteCommunity(root, "new-community", dp);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("left unchanged"));
    // The sealed bytes are compared because dp cannot open the file of the "other key" row.
    EXPECT_EQ(test::readText(file("snmp_v3_auth.dat")), before);
  }
  // A full save of the settings still replaces an unreadable file.
  ASSERT_TRUE(SaveSnmpV3Credentials(root, fullSnmp(), dp));
  EXPECT_TRUE(LoadSnmpV3Credentials(root, dp).ok());
}

TEST_F(SealedStoreTest, ConcurrentSavesKeepOneWholeFile) {
  ASSERT_TRUE(SaveSnmpV3Credentials(root, fullSnmp(), dp));
  {
    // A jthread joins when it is destroyed, so the closing brace of this block waits for the
    // workers before the final checks.
    std::vector<std::jthread> threads;
    // Each worker takes t by value, as the loop goes on changing it. Four even workers merge a
    // community and four odd ones save the full record, ten times each.
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          if (t % 2 == 0) {
            EXPECT_TRUE(SaveSnmpWriteCommunity(root, "c" + std::to_string(t), dp));
          } else {
            EXPECT_TRUE(SaveSnmpV3Credentials(root, fullSnmp(), dp));
            // A load in the middle of the other workers' saves must find a whole file, old or new.
            EXPECT_TRUE(LoadSnmpV3Credentials(root, dp).ok());
          }
        }
      });
  }
  auto s = LoadSnmpV3Credentials(root, dp);
  ASSERT_TRUE(s.ok());
  // Both kinds of save carry this password, so it survives in any order. The community depends on
  // who wrote last and is not checked.
  EXPECT_EQ(s.record.AuthPassword, "Auth-Secret-Pw-2");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(agentStateDir(root))) ++files;
  EXPECT_EQ(files, 1u) << "no temporary files left behind";
}

TEST_F(SealedStoreTest, MachineGuidFromMachineIdFile) {
  struct Case {
    // No value means that the file does not exist, as opposed to an empty file; both give the
    // fallback text.
    std::optional<std::string> content;
    std::string want;
  };
  const Case cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7c4c5404aaa1f6d2a48adfda4"},
      {"  abc  \n", "abc"},
      {"  \n\t", "UNKNOWN-MACHINE-GUID"},
      {"", "UNKNOWN-MACHINE-GUID"},
      {std::nullopt, "UNKNOWN-MACHINE-GUID"},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp.path() / "machine-id";
    // Removing a file that is not there is no error, so the first round needs no special case.
    fs::remove(p);
    if (c.content) test::writeText(p, *c.content);
    EXPECT_EQ(GetWindowsMachineGUID(p), c.want);
  }
}

}  // namespace
}  // namespace vorda::dpapi
