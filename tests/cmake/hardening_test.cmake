# Reads back from a built binary, with binutils' readelf, what the hardened
# build (cmake/Hardening.cmake) must have given it: a position-independent
# executable, full RELRO (the GNU_RELRO segment and immediate binding), a
# stack protector and fortified libc calls. Only dynamic symbols are looked
# at, so a stripped binary (the package's) passes or fails alike.
#   cmake -DREADELF=<readelf> -DBINARY=<program> -P hardening_test.cmake

if(NOT BINARY)
  message(FATAL_ERROR "BINARY is not set")
endif()
if(NOT READELF)
  message(FATAL_ERROR "readelf was not found when the build was configured: install binutils "
                      "(tools/deps.sh test) and configure again")
endif()

function(readelf out)
  execute_process(COMMAND ${READELF} -W ${ARGN} ${BINARY}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "readelf ${ARGN} ${BINARY} failed: ${err}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

readelf(header --file-header)
readelf(dynamic --dynamic)
readelf(segments --program-headers)
readelf(symbols --dyn-syms)

set(missing "")
if(NOT header MATCHES "\n *Type: +DYN ")
  list(APPEND missing "a position-independent executable (ELF type DYN)")
endif()
if(NOT segments MATCHES "\n *GNU_RELRO ")
  list(APPEND missing "a GNU_RELRO segment (-z relro)")
endif()
# -z now sets DF_BIND_NOW in FLAGS and DF_1_NOW in FLAGS_1; either one makes
# the loader bind everything before RELRO is sealed.
if(NOT dynamic MATCHES "\\(FLAGS\\)[^\n]* BIND_NOW" AND NOT dynamic MATCHES "\\(FLAGS_1\\)[^\n]* NOW")
  list(APPEND missing "immediate binding (BIND_NOW, -z now)")
endif()
if(NOT symbols MATCHES " __stack_chk_fail(@|\n)")
  list(APPEND missing "the stack protector (__stack_chk_fail)")
endif()
string(REGEX MATCHALL " __[a-z0-9_]+_chk(@|\n)" fortified "${symbols}")
list(FILTER fortified EXCLUDE REGEX "__stack_chk")
if(NOT fortified)
  list(APPEND missing "fortified libc calls (__*_chk, _FORTIFY_SOURCE)")
endif()

if(missing)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "${BINARY} lacks:\n  ${missing}\n"
                      "file header:\n${header}\ndynamic section:\n${dynamic}")
endif()
string(REGEX REPLACE "[@\n ]" "" fortified "${fortified}")
list(REMOVE_DUPLICATES fortified)
message(STATUS "${BINARY}: PIE, full RELRO, stack protector, fortified calls: ${fortified}")
