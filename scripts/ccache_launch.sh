#!/bin/sh
# Compiler launcher: ccache with the sloppiness a precompiled header needs.
CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime exec "$@"
