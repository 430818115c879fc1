// halvets-keeper: forks run keepers for the application (platform/keeper_helper.h).
#include "platform/keeper_helper.h"

int main() { return platform::serve_keeper_requests(0); }
