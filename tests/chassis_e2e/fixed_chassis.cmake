# The fixed chassis under `swd_sim run`: the real daemon on the fixed family's build.
if(TARGET libslotwarden_hal_halvorn_misc)
  swd_chassis_e2e_test(swd_fixed_chassis_e2e_test fixed_chassis_e2e_test.cpp)
  add_dependencies(swd_fixed_chassis_e2e_test libslotwarden_hal_halvorn_misc libiofpga_vft_halvorn outside_plugins
                   swd_fm linkmonsys_pqx swd_aer_server swd_mgmt)
  target_compile_definitions(swd_fixed_chassis_e2e_test PRIVATE SWD_FM_TOOL="$<TARGET_FILE:swd_fm>"
                             SWD_MGMT_TOOL="$<TARGET_FILE:swd_mgmt>")
endif()
if(TARGET swd_fixed_chassis_e2e_test)
  # The sensor scenario connects to the card's sensor service as a diagnostics client; the supply's
  # firmware upgrade sends a gzipped script and reads what the supply model received.
  find_package(ZLIB REQUIRED)
  target_link_libraries(swd_fixed_chassis_e2e_test PRIVATE vdui swd_sim_model ZLIB::ZLIB)
endif()
