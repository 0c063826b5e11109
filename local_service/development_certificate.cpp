// The build's development certificate, for dev builds and the tests. Kept in a library of
// its own, which a build that does not trust the development CA never links: the installed
// service carries no key of ours and presents only the certificate it made for its user.
#include <string>
#include <string_view>

#include "local_service/devservice.h"

namespace talvira {
std::string_view devservice_certificate_pem();
std::string_view devservice_key_pem();
}  // namespace talvira

namespace devservice {

DevService::DevService()
    : DevService(TlsIdentity{std::string(talvira::devservice_certificate_pem()),
                             std::string(talvira::devservice_key_pem())}) {}

}  // namespace devservice
