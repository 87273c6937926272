# Master failover: the standby route processor takes over from a killed or pulled-out master.
swd_chassis_e2e_test(swd_failover_e2e_test failover_e2e_test.cpp)
