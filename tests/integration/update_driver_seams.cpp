// Test seams of the update driver (the command driver built for the self-update test): before main
// runs, the direct client trusts the test CA named by KQ_TEST_CA_FILE and the update check asks the
// release service at KQ_TEST_RELEASE_BASE. The program itself has neither.
#include <cstdlib>
#include <string>

#include "net/clients.h"
#include "update/check.h"

namespace {

const bool kSeamsSet = [] {
  if (const char* ca = std::getenv("KQ_TEST_CA_FILE")) {
    kq::net::ClientTuning tuning;
    tuning.extra_ca_file = ca;
    kq::net::set_client_tuning(std::move(tuning));
  }
  if (const char* base = std::getenv("KQ_TEST_RELEASE_BASE")) kq::update::set_release_service_base(base);
  return true;
}();

}  // namespace
