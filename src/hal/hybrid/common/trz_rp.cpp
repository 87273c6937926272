// Trust-anchor transport of route processors: I2C on the modular build, mailbox on the hybrid one.
#include "trz_transport.h"

PQX7K_TRZ_ENTRY_POINTS(rp, pqx7k::trz::kRpI2c, pqx7k::trz::kRpMailbox)
