// The PCIe link-monitor daemon.
#include "linkmonsys.h"

int main(int argc, char **argv) { return linkmonsys_main(argc, argv); }
