# Chassis-wide operations of the master's rack-scope service through the rack client stubs.
swd_chassis_e2e_test(swd_rack_ops_e2e_test rack_ops_e2e_test.cpp)
target_link_libraries(swd_rack_ops_e2e_test PRIVATE libslotwarden_rack_capi libslotwarden_proto levm swd_sim_chassis)
