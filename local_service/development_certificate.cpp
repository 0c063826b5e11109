// The build's development certificate, for dev builds and the tests. Kept in a library of
// its own, which a build that does not trust the development CA never links: the installed
// service carries no key of ours and presents only the certificate it made for its user.
#include <string>
#include <string_view>

#include "local_service/local_service.h"

namespace talvira {
std::string_view development_certificate_pem();
std::string_view development_key_pem();
}  // namespace talvira

namespace local_service {

TlsIdentity development_identity() {
  return TlsIdentity{std::string(talvira::development_certificate_pem()), std::string(talvira::development_key_pem())};
}

LocalService::LocalService() : LocalService(development_identity(), true) {}

}  // namespace local_service
