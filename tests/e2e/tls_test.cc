// Mutual TLS: the host's client certificate in PLUGIN_CLIENT_CERT, our fresh
// server certificate in the handshake line.
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <cstring>

#include <gtest/gtest.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "host/serving/session/testing/host_side.h"
#include "tests/e2e/plugin_process.h"

namespace quarnix::e2e {
namespace {

namespace health = grpc::health::v1;

// A certificate and its private key, both as PEM text, so one value can serve the plugin's
// environment, gRPC's credentials and a bare OpenSSL context alike.
struct KeyPair {
  std::string cert_pem;
  std::string key_pem;
};

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, which carries no terminating
// zero. The text is therefore copied by length, and the copy stays valid after the caller frees
// the BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A self-signed P-256 client certificate, made here independently of the
// plugin's own certificate code.
KeyPair MakeClientCertificate() {
  // Each call draws a new key, while subject and serial number are the same every time. Two
  // certificates from here thus differ in what they can prove, not in whom they name.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("host"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-issued; `name` belongs to `cert` and
  // is not freed on its own.
  X509_set_issuer_name(cert, name);
  // Valid from a minute ago until an hour from now, in seconds relative to the current time, so a
  // small clock difference does not make it "not yet valid".
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject of its extensions. The context must be filled
  // before the loop, which builds each extension from it.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // CA:TRUE and keyCertSign let the certificate stand as its own trust root; clientAuth allows its
  // use on the client's side of a handshake.
  for (const auto& [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                                   std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"},
                                   std::pair{NID_ext_key_usage, "clientAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext appends (-1) a copy, so the extension made in this round is freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers everything set above, so signing comes last; a field changed afterwards
  // would invalidate it.
  X509_sign(cert, key, EVP_sha256());
  BIO* c = BIO_new(BIO_s_mem());
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, cert);
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  KeyPair out{BioText(c), BioText(k)};
  BIO_free(c);
  BIO_free(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The server certificate of handshake field 6 as PEM, or empty when the
// field is not unpadded standard base64 of a DER certificate.
std::string ServerCertPem(const std::string& field) {
  if (field.empty() || field.find('=') != std::string::npos) return "";
  // Pads to a multiple of four: 10 characters get two "=". The outer % 4 keeps a length that
  // already fits, such as 12, from getting four more.
  std::string padded = field + std::string((4 - field.size() % 4) % 4, '=');
  std::string der(padded.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                          reinterpret_cast<const unsigned char*>(padded.data()), static_cast<int>(padded.size()));
  if (n < 0) return "";
  // For a field of 10 characters, padded to 12, DecodeBlock returns 9; less the 2 padding
  // characters, that leaves the 7 real bytes.
  n -= static_cast<int>(padded.size() - field.size());  // DecodeBlock counts padding as zero bytes
  // d2i_X509 moves the pointer it is given past what it parsed, hence a separate `p`.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, n);
  if (cert == nullptr) return "";
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  std::string pem = BioText(b);
  BIO_free(b);
  X509_free(cert);
  return pem;
}

// Runs one health check with `server_pem` as the root for judging the server. A null `client`
// offers no certificate. A failed handshake shows up as a status that is not OK, within the 5 s
// deadline.
grpc::Status CheckOverTls(const std::string& socket, const std::string& server_pem, const KeyPair* client) {
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = server_pem;
  if (client != nullptr) {
    opts.pem_private_key = client->key_pem;
    opts.pem_cert_chain = client->cert_pem;
  }
  grpc::ChannelArguments args;
  // A unix socket path is no host name, so the server certificate is checked against "localhost"
  // instead.
  args.SetSslTargetNameOverride("localhost");
  auto channel = grpc::CreateCustomChannel("unix:" + socket, grpc::SslCredentials(opts), args);
  auto stub = health::Health::NewStub(channel);
  health::HealthCheckRequest req;
  req.set_service("plugin");
  health::HealthCheckResponse resp;
  return stub->Check(Deadline(5s).get(), req, &resp);
}

// A bare TLS handshake over the unix socket, offering at most `maxVersion`.
bool TlsHandshake(const std::string& socket_path, int max_version, const KeyPair& client) {
  ::signal(SIGPIPE, SIG_IGN);  // a refused handshake may close the socket under our writes
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // Bounds each read, so a server that stays silent fails the handshake after 5 s instead of
  // hanging the test.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Let our side offer old versions, so that only the server decides.
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_cipher_list(ctx, "ALL:@SECLEVEL=0");
  SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
  // With TLS 1.2 as the cap, the server's last handshake message follows its check of the client
  // certificate, so SSL_connect sees a refusal. Under TLS 1.3 the client can finish before the
  // server has judged it.
  SSL_CTX_set_max_proto_version(ctx, max_version);
  BIO* c = BIO_new_mem_buf(client.cert_pem.data(), static_cast<int>(client.cert_pem.size()));
  BIO* k = BIO_new_mem_buf(client.key_pem.data(), static_cast<int>(client.key_pem.size()));
  X509* cert = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
  // The context takes its own references to certificate and key, so both are still freed below.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // ALPN wire format: a length byte, then the name, here the two characters of HTTP/2's "h2".
  static const unsigned char kAlpn[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx, kAlpn, sizeof kAlpn);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // No verify mode is set, so the server's certificate is not judged here: the result tells
  // whether the handshake completed.
  const bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(c);
  BIO_free(k);
  ::close(fd);
  return ok;
}

TEST(MutualTls, ClientCertificateRequired) {
  const KeyPair host = MakeClientCertificate();
  const KeyPair stranger = MakeClientCertificate();
  TempDir dir;
  PluginProcess process(PluginBinary(), {}, HostEnv({"TMPDIR=" + dir.path(), "PLUGIN_CLIENT_CERT=" + host.cert_pem}));
  const std::vector<std::string> fields = SplitFields(process.HandshakeLine().value_or(""));
  // Six fields without multiplexing; the socket path at index 3 and the certificate at index 5 are
  // read only once the count holds.
  ASSERT_EQ(fields.size(), 6u) << process.Stderr();
  const std::string server_pem = ServerCertPem(fields[5]);
  ASSERT_FALSE(server_pem.empty()) << fields[5];
  EXPECT_TRUE(process.WaitForStderr(R"("@level":"info","@message":"configuring server automatic mTLS")"));

  const grpc::Status trusted = CheckOverTls(fields[3], server_pem, &host);
  EXPECT_TRUE(trusted.ok()) << trusted.error_message();
  EXPECT_FALSE(CheckOverTls(fields[3], server_pem, nullptr).ok());
  // The stranger has the host's subject and serial number but another key, so a match by name
  // would wrongly let it in.
  EXPECT_FALSE(CheckOverTls(fields[3], server_pem, &stranger).ok());
  // Cleartext is refused too.
  auto plain = health::Health::NewStub(UnixChannel(fields[3]));
  health::HealthCheckRequest req;
  health::HealthCheckResponse resp;
  EXPECT_FALSE(plain->Check(Deadline(5s).get(), req, &resp).ok());

  // TLS 1.2 is the lowest version accepted.
  EXPECT_TRUE(TlsHandshake(fields[3], TLS1_2_VERSION, host));
  EXPECT_FALSE(TlsHandshake(fields[3], TLS1_1_VERSION, host));
  EXPECT_FALSE(TlsHandshake(fields[3], TLS1_2_VERSION, stranger));
}

// Multiplexed, TLS runs inside each stream, with the same requirements.
TEST(MutualTls, InsideAMultiplexedStream) {
  const KeyPair host = MakeClientCertificate();
  const KeyPair stranger = MakeClientCertificate();
  TempDir dir;
  PluginProcess process(
      PluginBinary(), {},
      HostEnv({"TMPDIR=" + dir.path(), "PLUGIN_CLIENT_CERT=" + host.cert_pem, "PLUGIN_MULTIPLEX_GRPC=true"}));
  const std::vector<std::string> fields = SplitFields(process.HandshakeLine().value_or(""));
  // Multiplexing adds a seventh field; the certificate stays at index 5.
  ASSERT_EQ(fields.size(), 7u) << process.Stderr();
  const std::string server_pem = ServerCertPem(fields[5]);
  ASSERT_FALSE(server_pem.empty()) << fields[5];
  // The bridge holds the connection to the plugin's socket, and the checks below dial its local
  // path instead, so their TLS handshakes travel through it.
  Result<std::unique_ptr<session::hostside::StreamBridge>> bridge =
      session::hostside::StreamBridge::Start(session::hostside::ConnectUnix(fields[3]), dir / "host.sock");
  ASSERT_TRUE(bridge.ok()) << bridge.error().message();
  const std::string local = (*bridge)->local_path();

  const grpc::Status trusted = CheckOverTls(local, server_pem, &host);
  EXPECT_TRUE(trusted.ok()) << trusted.error_message() << process.Stderr();
  EXPECT_FALSE(CheckOverTls(local, server_pem, &stranger).ok());
  auto plain = health::Health::NewStub(UnixChannel(local));
  health::HealthCheckRequest req;
  health::HealthCheckResponse resp;
  EXPECT_FALSE(plain->Check(Deadline(5s).get(), req, &resp).ok());
  EXPECT_TRUE(TlsHandshake(local, TLS1_2_VERSION, host));
  EXPECT_FALSE(TlsHandshake(local, TLS1_1_VERSION, host));
}

// A certificate that cannot be parsed must not switch TLS off or admit everyone: the plugin still
// starts and announces its server certificate, yet refuses a well-formed client.
TEST(MutualTls, UnusableClientCertificateTrustsNobody) {
  const KeyPair host = MakeClientCertificate();
  TempDir dir;
  PluginProcess process(PluginBinary(), {}, HostEnv({"TMPDIR=" + dir.path(), "PLUGIN_CLIENT_CERT=not a certificate"}));
  const std::vector<std::string> fields = SplitFields(process.HandshakeLine().value_or(""));
  ASSERT_EQ(fields.size(), 6u) << process.Stderr();
  EXPECT_TRUE(
      process.WaitForStderr(R"("@level":"error","@message":"client cert provided but failed to parse","@timestamp":)"))
      << process.Stderr();
  // The log record repeats the rejected value as it was given.
  EXPECT_NE(process.Stderr().find(R"("cert":"not a certificate")"), std::string::npos);
  const std::string server_pem = ServerCertPem(fields[5]);
  ASSERT_FALSE(server_pem.empty());
  // The server certificate is the right one here, so the failure comes from the client not being
  // accepted.
  EXPECT_FALSE(CheckOverTls(fields[3], server_pem, &host).ok());
}

}  // namespace
}  // namespace quarnix::e2e
