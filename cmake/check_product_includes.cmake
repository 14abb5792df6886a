# SPDX-License-Identifier: Apache-2.0
# cmake -DPRODUCT_FOLDERS="a|b" -DTESTING_FOLDERS="c|d" -P check_product_includes.cmake
# Fails when a product source (a .h, .cc or .inc file directly in a product folder, tests named
# *_test.cc aside) includes a header of a testing folder: by a path through a folder named
# testing/, or by the name of a testing header that its own folder does not hold.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" product_folders "${PRODUCT_FOLDERS}")
string(REPLACE "|" ";" testing_folders "${TESTING_FOLDERS}")

set(testing_headers)
foreach(folder IN LISTS testing_folders)
  file(GLOB headers RELATIVE "${folder}" "${folder}/*.h")
  list(APPEND testing_headers ${headers})
endforeach()
if(NOT testing_headers)
  message(FATAL_ERROR "no testing headers in ${TESTING_FOLDERS}")
endif()

set(checked 0)
set(failures)
foreach(folder IN LISTS product_folders)
  file(GLOB sources "${folder}/*.h" "${folder}/*.cc" "${folder}/*.inc")
  foreach(source IN LISTS sources)
    if(source MATCHES "_test\\.cc$")
      continue()
    endif()
    math(EXPR checked "${checked} + 1")
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" name "${line}")
      get_filename_component(base "${name}" NAME)
      if(name MATCHES "(^|/)testing/" OR
         (base IN_LIST testing_headers AND NOT EXISTS "${folder}/${name}"))
        list(APPEND failures "${source}: #include \"${name}\"")
      endif()
    endforeach()
  endforeach()
endforeach()

if(checked EQUAL 0)
  message(FATAL_ERROR "no product sources in ${PRODUCT_FOLDERS}")
endif()
if(failures)
  list(JOIN failures "\n  " listed)
  message(FATAL_ERROR "product sources include test support:\n  ${listed}")
endif()
message(STATUS "${checked} product sources include no test support")
