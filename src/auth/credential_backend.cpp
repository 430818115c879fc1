#include "auth/credential_backend.h"

#include <cstring>

namespace auth {

void wipe_secret(std::string& text)
{
    // The whole capacity: a shrunken secret may have left bytes past size().
    text.resize(text.capacity());
    ::explicit_bzero(text.data(), text.size());
    text.clear();
}

} // namespace auth
