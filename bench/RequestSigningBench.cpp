// Cost of signing service requests: every signature reads the PEM key anew
// and makes one RSA-2048 signature, under the authenticator's shared lock.
#include "core/URI.h"
#include "network/Request.h"
#include "services/Authenticator.h"
#include "services/KTQAuthStrategy.h"
#include "services/OpenSslHandles.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace plenkor {
namespace {

std::string makePkcs1Pem() {
  const EvpPkeyPtr key(EVP_RSA_gen(2048));
  const BioPtr bio(BIO_new(BIO_s_mem()));
  if (!key || !bio ||
      PEM_write_bio_PrivateKey_traditional(bio.get(), key.get(), nullptr, nullptr, 0, nullptr,
                                           nullptr) != 1) {
    throw std::runtime_error("could not make a test key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// One authenticator with a signing strategy for the whole program, made once
// whichever benchmark thread gets here first.
void installSigningStrategy() {
  static const bool installed = [] {
    Authenticator::initialize();
    Authenticator::setStrategy(std::make_unique<KTQAuthStrategy>("token", makePkcs1Pem()));
    return true;
  }();
  (void)installed;
}

// Signatures per second through Authenticator::authenticate, on one thread
// and on four at once (the shared lock lets them sign side by side).
void BM_AuthenticateSigned(benchmark::State& state) {
  installSigningStrategy();
  for (auto _ : state) {
    Http::Request request(URI("https://service.invalid/a/b?x=1"));
    request.setBody(
        "{\"customerId\":\"C\",\"deviceToken\":{\"deviceTypeId\":\"T\",\"deviceId\":\"D\"}}");
    Authenticator::authenticate(request);
    if (request.headers().size() != 3) {
      state.SkipWithError("the request was not signed");
      break;
    }
    benchmark::DoNotOptimize(request);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuthenticateSigned)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
}  // namespace plenkor
