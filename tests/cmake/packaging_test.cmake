# Builds the Debian package from a finished build tree and checks that it
# holds exactly the tool in sbin, its manual page in section 8 and the
# schema of its --json documents, and that the manual page inside it is
# readable, of the package's version and names the schema where it lies.
#   cmake -DBUILD_DIR=<build tree> -DWORK_DIR=<scratch dir> -DVERSION=<version> -P packaging_test.cmake

foreach(var BUILD_DIR WORK_DIR VERSION)
  if(NOT ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

execute_process(
  COMMAND cpack -G DEB -B ${WORK_DIR} --config ${BUILD_DIR}/CPackConfig.cmake
  WORKING_DIRECTORY ${BUILD_DIR}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed:\n${out}")
endif()

file(GLOB debs ${WORK_DIR}/*.deb)
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package, found: ${debs}")
endif()

# Regular files only: directories are whatever the paths need.
execute_process(COMMAND dpkg-deb --fsys-tarfile ${debs} OUTPUT_FILE ${WORK_DIR}/payload.tar
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb --fsys-tarfile failed")
endif()
execute_process(COMMAND tar -tvf ${WORK_DIR}/payload.tar OUTPUT_VARIABLE listing)
string(REGEX MATCHALL "\n-[^\n]*" files "\n${listing}")
set(paths "")
foreach(line IN LISTS files)
  string(STRIP "${line}" line)
  string(REGEX REPLACE ".* (\\./[^ ]+)$" "\\1" path "${line}")
  string(REGEX MATCH "^-[rwx-]+" mode "${line}")
  list(APPEND paths "${mode} ${path}")
endforeach()
list(SORT paths)
set(expected "-rw-r--r-- ./usr/share/man/man8/kvxflash.8.gz" "-rwxr-xr-x ./usr/sbin/kvxflash"
             "-rw-r--r-- ./usr/share/kvxflash/kvxflash.schema.json")
list(SORT expected)
if(NOT paths STREQUAL expected)
  message(FATAL_ERROR "package files:\n  ${paths}\nexpected:\n  ${expected}\nlisting:\n${listing}")
endif()

execute_process(COMMAND dpkg-deb -f ${debs} Package Version Section
                OUTPUT_VARIABLE fields)
if(NOT fields STREQUAL "Package: kvxflash\nVersion: ${VERSION}\nSection: admin\n")
  message(FATAL_ERROR "unexpected control fields:\n${fields}")
endif()

# The manual page must survive packaging: decompress it and look at its title.
execute_process(COMMAND tar -xf ${WORK_DIR}/payload.tar -C ${WORK_DIR}
                ./usr/share/man/man8/kvxflash.8.gz RESULT_VARIABLE rc)
execute_process(COMMAND gzip -dc ${WORK_DIR}/usr/share/man/man8/kvxflash.8.gz
                OUTPUT_VARIABLE page RESULT_VARIABLE gz_rc)
if(NOT rc EQUAL 0 OR NOT gz_rc EQUAL 0 OR NOT page MATCHES "\n\\.TH KVXFLASH 8 ")
  message(FATAL_ERROR "the packaged manual page is not readable")
endif()
string(REGEX MATCH "\n\\.TH [^\n]*" title "${page}")
string(FIND "${title}" " \"kvxflash ${VERSION}\" " at)
if(at EQUAL -1)
  message(FATAL_ERROR "the packaged manual page is not of version ${VERSION}")
endif()
# Where the page says the schema of --json is, the package has put it.
string(FIND "${page}" "\n.I /usr/share/kvxflash/kvxflash.schema.json\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the packaged manual page does not name the packaged schema's path")
endif()
