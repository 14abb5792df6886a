# SPDX-License-Identifier: Apache-2.0
# Hardening of every build: stack protector, stack-clash protection, control-flow protection
# (x86), full RELRO with bind-now and position-independent executables; FORTIFY where the
# compiler optimises (it needs it). The Debian packages add dpkg-buildflags' own set on top.
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)  # with POSITION_INDEPENDENT_CODE, executables link with -pie

add_compile_options(-fstack-protector-strong -fstack-clash-protection)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|i.86)$")
  add_compile_options(-fcf-protection)
endif()
if(NOT PELMO_SANITIZE AND NOT PELMO_FUZZ)
  # The sanitizers replace the checked functions themselves.
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)
