// The TLS set-up each stream connection pays before its handshake: a client context that
// trusts the built-in roots, parsing the whole PEM list into the context (as every
// connection did) against taking the process's one shared store.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include "core/trust_store.h"
#include "core/trusted_roots.h"

namespace {

void BM_ContextParsingTheRoots(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    const std::string_view roots = talvira::trusted_roots_pem();
    boost::system::error_code ignored;
    tls.add_certificate_authority(boost::asio::buffer(roots.data(), roots.size()), ignored);
    benchmark::DoNotOptimize(tls.native_handle());
  }
}
BENCHMARK(BM_ContextParsingTheRoots)->Unit(benchmark::kMillisecond);

void BM_ContextSharingTheStore(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::ssl::context tls(boost::asio::ssl::context::tls_client);
    benchmark::DoNotOptimize(talvira::use_trust_store(tls.native_handle()));
  }
}
BENCHMARK(BM_ContextSharingTheStore)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
