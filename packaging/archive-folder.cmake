# SPDX-License-Identifier: Apache-2.0
# Run by cpack before it packs the .tar.gz: keeps only the installation folder and puts its
# contents at the top of the archive.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(folder "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_PELMO_INSTALL_FOLDER}")
if(NOT IS_DIRECTORY "${folder}")
  message(FATAL_ERROR "archive-folder: no installation folder at ${folder}")
endif()
file(RENAME "${folder}" "${stage}.folder")
file(REMOVE_RECURSE "${stage}")
file(RENAME "${stage}.folder" "${stage}")
