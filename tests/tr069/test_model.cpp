// The model's deployment values and this device's connection-request credentials.
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tr069/tr069_fixture.h"
#include "tr069/tr069_model.h"
#include "tr069/tr069_settings.h"

namespace {

// Common prefix of the voice profile parameters.
#define NP "Device.Services.VoiceService.1.NetworkProfile.1."

class Tr069Model : public Tr069Test {};

TEST_F(Tr069Model, SettingsFileFillsTheDeploymentValues) {
  // The file format is key=value lines. Spaces around '=' are allowed, '#' lines and blank lines
  // are skipped, and so is a line without '='. Markup characters in a value stay as plain text.
  write_file("etc/tr069.conf",
             "# deployment of the carrier\n"
             "acs_url = https://acs.carrier.example:7547/cwmp\n"
             "manufacturer_oui=00D0E4\n"
             "\n"
             "ntp_server_1=ntp1.carrier.example\n"
             "ppp_username=setup@carrier.example\n"
             "ppp_password=abcde\n"
             "stun_server=stun.carrier.example\n"
             "sip_proxy=sip.carrier.example & co <1>\n"
             "test_ip_address=10.20.30.40\n"
             "this line has no equals sign\n"
             "ca_bundle=/etc/ssl/certs/other.crt\n");
  ASSERT_EQ(initDataModel(), 0);
  // NTPServer2 is not in the file and keeps its built-in value. stun_server feeds two parameters,
  // and test_ip_address feeds both the IPv4 and the IPv6 address. Until a session runs, the
  // connection-request URL stays at its placeholder.
  const struct {
    const char *name;
    const char *value;
  } cases[] = {
      {"Device.ManagementServer.URL", "https://acs.carrier.example:7547/cwmp"},
      {"Device.DeviceInfo.ManufacturerOUI", "00D0E4"},
      {"Device.Time.NTPServer1", "ntp1.carrier.example"},
      {"Device.Time.NTPServer2", "pool.ntp.org"},
      {"Device.PPP.Interface.1.Username", "setup@carrier.example"},
      {"Device.PPP.Interface.1.Password", "abcde"},
      {NP "STUNServer", "stun.carrier.example"},
      {NP "SIP.STUNServer", "stun.carrier.example"},
      {NP "SIP.ProxyServer", "sip.carrier.example & co <1>"},
      {"Device.IP.Interface.2.IPv4Address.1.IPAddress", "10.20.30.40"},
      {"Device.IP.Interface.2.IPv6Address.1.IPAddress", "10.20.30.40"},
      {"Device.ManagementServer.ConnectionRequestURL", "http://192.168.100.1:7777/00000000000000000000000000000000"},
      {"Device.DeviceInfo.ProvisioningCode", "000.000.000.000"},
      {"Device.DeviceInfo.SoftwareVersion", "B1.62.23 D_[179-5]"},
  };
  for (const auto &c : cases) EXPECT_EQ(model(c.name), c.value) << c.name;

  // A value that is no OUI keeps the built-in one; without a file every value is built in and the
  // PPP password is empty.
  write_file("etc/tr069.conf", "manufacturer_oui=ZZ1234\n");
  // ZZ1234 is not hexadecimal, so it is rejected and the built-in OUI remains.
  ASSERT_EQ(initDataModel(), 0);
  EXPECT_EQ(model("Device.DeviceInfo.ManufacturerOUI"), "0A0B0C");
  // Removing the file from the fixture root makes the next init use built-in values only.
  unlink((root_ / "etc/tr069.conf").c_str());
  ASSERT_EQ(initDataModel(), 0);
  EXPECT_EQ(model("Device.PPP.Interface.1.Password"), "");
  EXPECT_EQ(model("Device.ManagementServer.URL"), "https://acs.tr069.invalid/");
}

TEST_F(Tr069Model, ConnectionRequestCredentialsArePerDeviceAndKept) {
  // The credentials file lives under the fixture root and already exists after model init.
  const std::string file = root_ / "etc/tr069_connreq";
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // Mode 0600: only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string user = model("Device.ManagementServer.ConnectionRequestUsername");
  const std::string password = model("Device.ManagementServer.ConnectionRequestPassword");
  // The file holds exactly two lines, username then password, matching the model.
  EXPECT_EQ(testsupport::read_file(file), "username=" + user + "\npassword=" + password + "\n");
  EXPECT_EQ(user.size(), 16u);
  // The 16 characters are "cpe-" followed by 12 lowercase hex characters, checked from position 4
  // on.
  EXPECT_EQ(user.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(password.size(), 32u);

  // Kept across restarts of the model.
  ASSERT_EQ(initDataModel(), 0);
  // A second init reads the stored file back and does not generate new values.
  EXPECT_EQ(model("Device.ManagementServer.ConnectionRequestUsername"), user);
  EXPECT_EQ(model("Device.ManagementServer.ConnectionRequestPassword"), password);

  // A damaged file is made again, never reused half.
  write_file("etc/tr069_connreq", "username=" + user + "\n");
  // The file lacks the password line, so both values are made again and written whole; the new
  // password differs, and the mode is 0600 again.
  ASSERT_EQ(initDataModel(), 0);
  const std::string again = model("Device.ManagementServer.ConnectionRequestPassword");
  EXPECT_EQ(again.size(), 32u);
  EXPECT_NE(again, password);
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another device (root) has other credentials.
  char other_user[TR069_SETTING_SIZE];
  char other_password[TR069_SETTING_SIZE];
  {
    // The block limits the second root to generating one set of credentials, which stands for
    // another device.
    testsupport::TempRoot other;
    mkdir((other / "etc").c_str(), 0755);
    ASSERT_EQ(tr069_connection_request_credentials(other_user, other_password), 0);
  }
  EXPECT_NE(std::string(other_password), again);
  // Different roots give different usernames and passwords.
  EXPECT_NE(std::string(other_user), user);
}

// Without an etc directory the credentials are still generated, but no file is written.
TEST_F(Tr069Model, UnwritableEtcStillGivesCredentials) {
  testsupport::TempRoot bare;  // no etc/
  char user[TR069_SETTING_SIZE];
  char password[TR069_SETTING_SIZE];
  ASSERT_EQ(tr069_connection_request_credentials(user, password), 0);
  EXPECT_EQ(strlen(password), 32u);
  EXPECT_NE(access((bare / "etc/tr069_connreq").c_str(), F_OK), 0);
}

}  // namespace
