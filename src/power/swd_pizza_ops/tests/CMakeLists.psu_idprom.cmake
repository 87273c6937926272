# Power-supply IDPROM by board, over a register file the test program exports with its EEPROMs.
swd_test(pizza_psu_idprom_test LABEL unit EXPORTS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/psu_idprom_test.cpp
  LIBS libswd_pizza_ops libpmbus_bus swd_platform_base)
