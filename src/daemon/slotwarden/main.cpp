/*
 * Passes the command line to swd_main and returns its result.
 */
#include "swd_daemon.h"

int main(int argc, char **argv) { return swd_main(argc, argv); }
