/*
 * Produces the TLS identity the service presents, either by reading back the one stored in a
 * folder or by generating a fresh CA and server pair with OpenSSL. Loading opens the folder, takes
 * its lock, checks the private keys, and then tries the stored files. If those are absent,
 * unreadable, mismatched or expired, a new pair is made and written over them under the same lock.
 * The stored files are the only state between runs, so the order in which they are written decides
 * what an interrupted start leaves behind.
 */
#include "local_service/user_certificate.h"

#include "local_service/private_folder.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <tuple>

namespace local_service {
namespace {

namespace fs = std::filesystem;

// The free function is a template argument, so the deleter stores nothing and the pointer stays
// the size of a raw one. It must return void, which is why BIO uses BIO_free_all: BIO_free returns
// int and would not match.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// A CA that lives as long as the user keeps the folder; the server certificate as long.
constexpr long kValiditySeconds = 10L * 365 * 24 * 3600;

// The memory BIO owns the bytes that data points to, so they are copied into the string before the
// BIO is freed on return.
std::string pem_of(const Certificate& certificate) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), certificate.get());
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// No cipher or passphrase is given, so the PEM holds the key unencrypted. The 0600 mode that
// make_identity passes when writing it is what keeps other users out.
std::string pem_of(const Key& key) {
  Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// The BIO reads straight from the string without copying, so pem must outlive it. Text that does
// not parse gives a null certificate, which kept_identity treats as nothing kept.
Certificate certificate_from(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

Key key_from(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

// The context tells OpenSSL which certificates to read for computed values: "hash" needs the
// subject's public key and "keyid:always" needs the issuer's key identifier, so both must be set
// beforehand. X509_add_ext stores a copy, so the extension is freed here whether or not it was
// added.
bool add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return false;
  const bool added = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return added;
}

// A certificate for `subject_key` named `common_name`, signed by `issuer_key` (and issued
// by `issuer`, or by itself when that is null).
Certificate make_certificate(EVP_PKEY* subject_key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key,
                             bool authority) {
  Certificate certificate(X509_new());
  if (!certificate) return nullptr;
  X509* c = certificate.get();
  // Sixteen random bytes keep serials distinct although each new CA has the same name. Clearing
  // the top bit leaves 127 random bits: a first byte of 0xf3 becomes 0x73.
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool numbered = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(c));
  BN_free(number);
  X509_NAME* name = X509_get_subject_name(c);
  // Version 2 is the encoded value for X.509 v3, which extensions require. Validity starts an hour
  // back to tolerate small clock differences. The order matters: the name is filled before a
  // self-issued certificate copies it as issuer, the public key precedes its hash, and the subject
  // identifier precedes the authority one, which a CA reads from itself.
  const bool made = numbered && X509_set_version(c, 2) == 1 && X509_gmtime_adj(X509_getm_notBefore(c), -3600) &&
                    X509_gmtime_adj(X509_getm_notAfter(c), kValiditySeconds) &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0) == 1 &&
                    X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1 &&
                    X509_set_pubkey(c, subject_key) == 1 &&
                    add_extension(c, issuer ? issuer : c, NID_subject_key_identifier, "hash") &&
                    add_extension(c, issuer ? issuer : c, NID_authority_key_identifier, "keyid:always");
  if (!made) return nullptr;
  // With pathlen:0 the CA can sign server certificates but no further CAs. The server branch needs
  // a non-null issuer, and its alternative names are what clients match against the host they
  // connect to.
  const bool extended = authority ? add_extension(c, c, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
                                        add_extension(c, c, NID_key_usage, "critical,keyCertSign,cRLSign")
                                  : add_extension(c, issuer, NID_basic_constraints, "critical,CA:FALSE") &&
                                        add_extension(c, issuer, NID_key_usage, "critical,digitalSignature") &&
                                        add_extension(c, issuer, NID_ext_key_usage, "serverAuth") &&
                                        add_extension(c, issuer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  // Signing comes last because the signature covers everything set above; a later change would
  // invalidate it. X509_sign returns the signature's size, so 0 means failure.
  if (!extended || X509_sign(c, issuer_key, EVP_sha256()) == 0) return nullptr;
  return certificate;
}

// Makes a new CA and server certificate and writes all four files; the CA is written last,
// so the app never trusts a CA whose server certificate is not in place yet.
std::expected<TlsIdentity, std::string> make_identity(const fs::path& folder) {
  // The CA signs itself, so its key is passed as both subject and issuer key below; the server
  // certificate is signed with that same key.
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  if (!ca_key || !server_key) return std::unexpected("Could not make a key for the service's certificate.");
  Certificate ca = make_certificate(ca_key.get(), "Talvira Local Service CA", nullptr, ca_key.get(), true);
  if (!ca) return std::unexpected("Could not make the service's certificate authority.");
  Certificate server = make_certificate(server_key.get(), "localhost", ca.get(), ca_key.get(), false);
  if (!server) return std::unexpected("Could not make the service's certificate.");

  TlsIdentity identity{pem_of(server), pem_of(server_key)};
  // The first failed write ends the loop and leaves the earlier files in place. The next start
  // notices: a new server key beside an old certificate fails the key match, and a new server
  // certificate beside an old CA fails the signature check, so kept_identity returns nothing and
  // the set is made again.
  for (const auto& [file, text, mode] : {std::tuple{kServerKeyFile, identity.private_key, mode_t{0600}},
                                         std::tuple{kServerCertificateFile, identity.certificate_chain, mode_t{0644}},
                                         std::tuple{kCaKeyFile, pem_of(ca_key), mode_t{0600}},
                                         std::tuple{kCaCertificateFile, pem_of(ca), mode_t{0644}}}) {
    if (auto written = write_file(folder / file, text, mode); !written) return std::unexpected(written.error());
  }
  return identity;
}

// The kept certificate when all of it is there, fits together and is valid now.
std::optional<TlsIdentity> kept_identity(const fs::path& folder) {
  // The CA's private key is not read, since serving needs only the server's key and certificate.
  auto ca_pem = read_file(folder / kCaCertificateFile);
  auto server_pem = read_file(folder / kServerCertificateFile);
  auto key_pem = read_file(folder / kServerKeyFile);
  if (!ca_pem || !server_pem || !key_pem) return std::nullopt;
  Certificate ca = certificate_from(*ca_pem);
  Certificate server = certificate_from(*server_pem);
  Key key = key_from(*key_pem);
  if (!ca || !server || !key || X509_check_private_key(server.get(), key.get()) != 1) return std::nullopt;
  // X509_get_pubkey returns a reference the caller must release, hence the Key. X509_verify checks
  // the signature alone, not the dates, so expiry is tested separately.
  Key ca_public(X509_get_pubkey(ca.get()));
  if (!ca_public || X509_verify(server.get(), ca_public.get()) != 1) return std::nullopt;
  // The comparison is negative for a time already past and 0 for one that cannot be read, so both
  // count as expired.
  if (X509_cmp_current_time(X509_get0_notAfter(server.get())) <= 0 ||
      X509_cmp_current_time(X509_get0_notAfter(ca.get())) <= 0)
    return std::nullopt;
  return TlsIdentity{std::move(*server_pem), std::move(*key_pem)};
}

}  // namespace

// Only absolute paths are accepted. An unset, empty or relative XDG_DATA_HOME falls through to
// HOME, so the folder never depends on the working directory. Nothing is created here.
std::expected<fs::path, std::string> user_certificate_folder() {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home && *data_home == '/') return fs::path(data_home) / "talvira-local-service";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / ".local" / "share" / "talvira-local-service";
  return std::unexpected("Cannot find the folder for the service's certificate; set HOME or XDG_DATA_HOME.");
}

// The folder is checked before the lock is taken in it, and the lock is held until return, so it
// covers both reading the kept files and writing new ones.
std::expected<TlsIdentity, std::string> load_or_make_user_certificate(const fs::path& folder) {
  if (auto opened = open_private_folder(folder); !opened) return std::unexpected(opened.error());
  // Two services started at once on an empty folder make one identity between them: the
  // second finds the first one's, whole, once the lock is its.
  auto lock = FolderLock::take(folder);
  if (!lock) return std::unexpected(lock.error());
  std::error_code error;
  // Every key that exists must be private before anything in the folder is used or replaced.
  for (const char* file : {kCaKeyFile, kServerKeyFile}) {
    // symlink_status does not follow links, so a dangling link still counts as existing and goes
    // to check_private instead of being skipped as absent.
    if (!fs::exists(fs::symlink_status(folder / file, error))) continue;
    if (auto safe = check_private(folder / file, false); !safe) return std::unexpected(safe.error());
  }
  if (auto kept = kept_identity(folder)) return *kept;
  return make_identity(folder);
}

}  // namespace local_service
