# The hybrid chassis: its route processors and line cards on the hybrid builds, the power-supply
# plug-in on the route processors, and a failover.
if(TARGET libslotwarden_hal_hybrid_rp AND TARGET libslotwarden_hal_hybrid_lc)
  swd_chassis_e2e_test(swd_hybrid_chassis_e2e_test hybrid_chassis_e2e_test.cpp)
  add_dependencies(swd_hybrid_chassis_e2e_test libslotwarden_hal_hybrid_rp libslotwarden_hal_hybrid_lc libpsu_swd_halvorn)
endif()
