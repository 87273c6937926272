# The SPI-flash engine inside the line card's daemon: flash set-up and the node-scope request path.
swd_chassis_e2e_test(swd_spiflash_e2e_test spiflash_e2e_test.cpp ../../platform/ipc/tests/loop_fixture.cpp)
target_link_libraries(swd_spiflash_e2e_test PRIVATE libslotwarden_node_capi libslotwarden_proto levm)
