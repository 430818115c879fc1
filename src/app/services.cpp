#include "app/services.h"

namespace app {

SetupServices default_services()
{
    SetupServices services;
    return services;
}

} // namespace app
