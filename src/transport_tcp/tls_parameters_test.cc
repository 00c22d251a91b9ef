// The listener's TLS files against keys and certificates the openssl tool makes; the DER the
// reader gives is compared with the tool's own conversion.
#include "transport_tcp/tls_parameters.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/run.h"
#include "test_support/temp_dir.h"

namespace zelto::transport_tcp::tls {
namespace {

using test_support::read_file;
using test_support::run_checked;
using test_support::shell_quote;
using test_support::TempDir;
using test_support::write_file;

std::string text_of(const std::filesystem::path& p) {
  auto bytes = read_file(p);
  return std::string(bytes.begin(), bytes.end());
}

class TlsFiles : public ::testing::Test {
 protected:
  std::filesystem::path at(std::string_view name) { return dir / name; }
  // Runs an openssl command inside the directory.
  void openssl(const std::string& args) { run_checked("cd " + shell_quote(dir.path().string()) + " && openssl " + args + " 2>/dev/null"); }
  void SetUp() override {
    openssl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa8.pem");
    openssl("pkey -in rsa8.pem -traditional -out rsa1.pem");
    openssl("pkcs8 -topk8 -nocrypt -in rsa8.pem -outform DER -out rsa8.der");
    openssl("rsa -in rsa8.pem -traditional -outform DER -out rsa1.der");
    openssl("req -x509 -new -key rsa8.pem -subj /CN=one -days 2 -out one.pem");
    openssl("req -x509 -new -key rsa8.pem -subj /CN=two -days 2 -out two.pem");
    openssl("x509 -in one.pem -outform DER -out one.der");
    openssl("x509 -in two.pem -outform DER -out two.der");
    openssl("ecparam -name prime256v1 -genkey -noout -out ec1.pem");
  }
  TempDir dir{"tls-params"};
};

TEST_F(TlsFiles, KeyFormsInTheirOrderOfPreference) {
  const auto rsa8 = text_of(at("rsa8.pem"));
  const auto rsa1 = text_of(at("rsa1.pem"));
  const auto ec1 = text_of(at("ec1.pem"));
  ASSERT_NE(rsa1.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_NE(ec1.find("BEGIN EC PRIVATE KEY"), std::string::npos);
  struct Case {
    std::string name;
    std::string content;
    std::optional<PrivateKeyForm> form;  // nothing: refused
  };
  const Case cases[] = {
      {"pkcs1 only", rsa1, PrivateKeyForm::Pkcs1Rsa},
      {"pkcs8 only", rsa8, PrivateKeyForm::Pkcs8},
      {"pkcs1 then pkcs8", rsa1 + rsa8, PrivateKeyForm::Pkcs8},
      {"pkcs8 then pkcs1", rsa8 + rsa1, PrivateKeyForm::Pkcs8},
      {"ec sec1 only", ec1, std::nullopt},
      {"ec then pkcs1", ec1 + rsa1, PrivateKeyForm::Pkcs1Rsa},
      {"a broken section is skipped", "-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n" + rsa1,
       PrivateKeyForm::Pkcs1Rsa},
      {"no sections", "just words\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_private_key(c.content);
    if (!c.form) {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().message(), "Could not parse TLS private key");
      continue;
    }
    ASSERT_TRUE(key.has_value()) << key.error().message();
    EXPECT_EQ(key->form, *c.form);
    EXPECT_EQ(key->der, read_file(at(*c.form == PrivateKeyForm::Pkcs8 ? "rsa8.der" : "rsa1.der")));
  }
}

TEST_F(TlsFiles, ChainInFileOrderAndItsFailures) {
  write_file(at("chain.pem"), "leading words\n" + text_of(at("two.pem")) + "between\n" + text_of(at("rsa8.pem")) +
                                  text_of(at("one.pem")) + "trailing\n");
  TlsParameters params{at("rsa1.pem"), at("chain.pem")};
  auto identity = params.parse_files();
  ASSERT_TRUE(identity.has_value()) << identity.error().message();
  ASSERT_EQ(identity->certificate_chain.size(), 2u);
  EXPECT_EQ(identity->certificate_chain[0], read_file(at("two.der")));
  EXPECT_EQ(identity->certificate_chain[1], read_file(at("one.der")));
  EXPECT_EQ(identity->private_key.form, PrivateKeyForm::Pkcs1Rsa);

  write_file(at("empty.pem"), "no certificates here\n");
  auto empty = TlsParameters{at("rsa8.pem"), at("empty.pem")}.parse_files();
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->certificate_chain.empty());

  write_file(at("bad.pem"), text_of(at("one.pem")) + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  auto bad = TlsParameters{at("rsa8.pem"), at("bad.pem")}.parse_files();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Could not parse TLS certificate");

  // The certificate file is read first: its I/O error comes before the key file is looked at.
  auto missing = TlsParameters{at("no-key.pem"), at("no-cert.pem")}.parse_files();
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_io());
  EXPECT_EQ(missing.error().io_error(), std::errc::no_such_file_or_directory);
  auto missing_key = TlsParameters{at("no-key.pem"), at("one.pem")}.parse_files();
  ASSERT_FALSE(missing_key.has_value());
  EXPECT_TRUE(missing_key.error().is_io());
}

}  // namespace
}  // namespace zelto::transport_tcp::tls
