# A remote warm reset round trip: the card reboots through its POST-code script and comes back to
# CARD_READY at the master.
swd_chassis_e2e_test(swd_warm_reset_e2e_test warm_reset_e2e_test.cpp)
if(TARGET swd_warm_reset_e2e_test)
  target_compile_definitions(swd_warm_reset_e2e_test PRIVATE SWD_TRACE_TOOL="$<TARGET_FILE:swd_trace>")
  add_dependencies(swd_warm_reset_e2e_test swd_trace)
endif()
