execute_process(COMMAND ${NM} -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [A-Za-z_0-9]+" funcs "${out}")
set(names "")
# Every defined dynamic symbol counts, data as well as code.
foreach(f ${funcs})
  string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" n "${f}")
  list(APPEND names ${n})
endforeach()
list(SORT names)
set(want fpga_stats_epcs_spi_read_page fpga_xlnx_epcs_flash_erase_block fpga_xlnx_epcs_flash_erase_progress
    fpga_xlnx_epcs_flash_read_progress fpga_xlnx_epcs_flash_write_progress fpga_xlnx_epcs_spi_read_page
    sfpga_flash_read_progress stats_spi_library_vtrace_init xlnx_flash_get_flash_status_info
    xlnx_flash_read_identification xlnx_spi_library_vtrace_init)
list(SORT want)
if(NOT names STREQUAL want)
  message(FATAL_ERROR "exported functions differ:\n got:  ${names}\n want: ${want}")
endif()
message(STATUS "exactly the 11 entries exported")
