# The SPI-flash engine inside the line card's daemon: flash set-up, the node-scope request path and
# an upgrade whose result is read back from the simulated flash chip; the FPD driver's road, driven
# with swd_fpd_drv; the standby route processor's trust-anchor FPGA programmed over eSPI, its
# simulated flash read back.
swd_chassis_e2e_test(swd_spiflash_e2e_test spiflash_e2e_test.cpp ../../platform/ipc/tests/loop_fixture.cpp)
target_link_libraries(swd_spiflash_e2e_test PRIVATE libslotwarden_node_capi libslotwarden_proto levm swd_sim_model
                      libflash_metadata)
target_include_directories(swd_spiflash_e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/sim/model)
if(TARGET swd_spiflash_e2e_test AND TARGET swd_fpd_drv)
  add_dependencies(swd_spiflash_e2e_test swd_fpd_drv)
endif()
