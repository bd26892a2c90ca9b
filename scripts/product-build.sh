# Sourced by the run, test and benchmark commands: the one build of the program, so that what the
# tests check and what the benchmarks measure is what users run. -O2 with line tables only:
# backtraces keep their files and lines, and the build takes a third less time than with full debug
# information or -O3 (CI may have two cores).
# shellcheck shell=bash
product_build=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
)
