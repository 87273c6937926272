# The fixed chassis under `swd_sim run`: the real daemon on the fixed family's build.
if(TARGET libslotwarden_hal_halvorn_misc)
  swd_chassis_e2e_test(swd_fixed_chassis_e2e_test fixed_chassis_e2e_test.cpp ../../platform/ipc/tests/loop_fixture.cpp)
  add_dependencies(swd_fixed_chassis_e2e_test libslotwarden_hal_halvorn_misc libiofpga_vft_halvorn outside_plugins
                   swd_fm linkmonsys_pqx swd_aer_server swd_mgmt)
  target_compile_definitions(swd_fixed_chassis_e2e_test PRIVATE SWD_FM_TOOL="$<TARGET_FILE:swd_fm>"
                             SWD_MGMT_TOOL="$<TARGET_FILE:swd_mgmt>")
endif()
if(TARGET swd_fixed_chassis_e2e_test)
  # The sensor scenario connects to the card's sensor service as a diagnostics client; the supply's
  # firmware upgrade sends a gzipped script and reads what the supply model received. The I/O FPGA
  # flash is upgraded by a node-scope client of the card and by the FPD driver, and read back from
  # the simulated chip.
  find_package(ZLIB REQUIRED)
  target_link_libraries(swd_fixed_chassis_e2e_test PRIVATE vdui swd_sim_model ZLIB::ZLIB libslotwarden_node_capi
                        libslotwarden_proto levm libflash_metadata)
  target_include_directories(swd_fixed_chassis_e2e_test PRIVATE ${CMAKE_SOURCE_DIR}/sim/model)
  if(TARGET swd_fpd_drv)
    add_dependencies(swd_fixed_chassis_e2e_test swd_fpd_drv)
  endif()
endif()
