#include "core/trust_store.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "core/trusted_roots.h"

namespace talvira {
namespace {

struct StoreDeleter {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};

// Every certificate of the PEM text; one that cannot be read is skipped, as the libraries
// do when they load a bundle.
X509_STORE* build_store() {
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!store) return nullptr;
  const std::string_view pem = trusted_roots_pem();
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!in) return nullptr;
  std::unique_ptr<STACK_OF(X509_INFO), void (*)(STACK_OF(X509_INFO)*)> infos(
      PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr),
      [](STACK_OF(X509_INFO) * list) { sk_X509_INFO_pop_free(list, X509_INFO_free); });
  if (!infos) return nullptr;
  int added = 0;
  for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    if (info->x509 && X509_STORE_add_cert(store.get(), info->x509) == 1) ++added;
  }
  if (added == 0) return nullptr;
  return store.release();
}

}  // namespace

bool use_trust_store(SSL_CTX* context) {
  // Built once; lives until the process ends (the contexts that share it may too).
  static X509_STORE* const shared = build_store();
  if (!shared) {
    SSL_CTX_set_cert_store(context, X509_STORE_new());
    return false;
  }
  SSL_CTX_set1_cert_store(context, shared);
  return true;
}

}  // namespace talvira
