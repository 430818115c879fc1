#include "util/result.h"

#include <cstring>

namespace util {

Error Error::from_errno(const std::string& context, int err)
{
    return Error(ErrorKind::Io, context + ": " + std::strerror(err));
}

} // namespace util
