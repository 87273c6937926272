#include "daemon_fixture.h"
