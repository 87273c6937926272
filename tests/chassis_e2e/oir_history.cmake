# Card removal and re-insertion, the shutdown update event and a killed card daemon, as the master
# RP records them.
swd_chassis_e2e_test(swd_oir_history_e2e_test oir_history_e2e_test.cpp)
