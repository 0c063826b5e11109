#include "core/uuid.h"

#include "core/glib_ref.h"

namespace talvira {

std::string uuid_v4() { return GCharsRef<>(g_uuid_string_random()).get(); }

}  // namespace talvira
