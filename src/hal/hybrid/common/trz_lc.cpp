// Trust-anchor transport of line cards: I2C on the modular build, mailbox on the hybrid one.
#include "trz_transport.h"

PQX7K_TRZ_ENTRY_POINTS(lc, pqx7k::trz::kLcI2c, pqx7k::trz::kLcMailbox)
