#pragma once
// The certificates every HTTPS and WSS connection of this process trusts, parsed once.
// Include only from .cpp files that already speak OpenSSL.
#include <openssl/ssl.h>

namespace talvira {

// Makes `context` trust exactly the built-in roots (trusted_roots_pem()) and nothing else.
// The store is built from the PEM text on first use, from any thread, and shared by every
// context for the life of the process; parsing the whole list costs tens of milliseconds
// of CPU, which each connection would otherwise pay again. Returns false when the store
// could not be built, and the context then trusts nothing.
bool use_trust_store(SSL_CTX* context);

}  // namespace talvira
