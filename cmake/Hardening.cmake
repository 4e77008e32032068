# The tool runs as root on the servers it updates, so it is built hardened
# as Debian builds its packages (dpkg-buildflags with hardening=+all, which
# on amd64 and i386 is also Debian's default set): a strong stack protector,
# format-string checks, _FORTIFY_SOURCE=2 (it needs optimisation), full
# RELRO (-z relro -z now: the relocations made read-only before main) and a
# position-independent executable. A packager's own dpkg-buildflags on top
# change nothing. The packaging.hardened_binary test reads the result back
# from the built binary with readelf.
#
#   kvx_harden(<target>)   compile flags for any target; link flags for an
#                          executable
#
# The sanitizer and fuzz builds keep the stack protector and the link flags
# but not _FORTIFY_SOURCE: the fortified __*_chk calls go around the
# sanitizers' interceptors of the plain ones, hiding what they would report.

# With POSITION_INDEPENDENT_CODE (set for the whole project) CMake links
# executables with -pie once it knows the toolchain takes it, rather than
# leaving it to the compiler's default.
include(CheckPIESupported)
check_pie_supported(OUTPUT_VARIABLE kvx_pie_output LANGUAGES C CXX)
if(NOT CMAKE_CXX_LINK_PIE_SUPPORTED)
  message(WARNING "The C++ toolchain cannot link position-independent executables:\n"
                  "${kvx_pie_output}")
endif()

# _FORTIFY_SOURCE does nothing, and glibc warns, without optimisation: it is
# only set when the build's own flags optimise (the last -O counts). Flags
# that set it already (a packager's CPPFLAGS in CXXFLAGS) are left alone.
set(kvx_harden_fortify OFF)
if(NOT KVX_SANITIZE AND NOT KVX_FUZZ)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" kvx_build_type)
  set(kvx_flags "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${kvx_build_type}}")
  string(REGEX MATCHALL "(^| )-O[^ ]*" kvx_optimisations "${kvx_flags}")
  list(POP_BACK kvx_optimisations kvx_optimisation)
  string(STRIP "${kvx_optimisation}" kvx_optimisation)
  if(NOT kvx_flags MATCHES "_FORTIFY_SOURCE" AND kvx_optimisation
     AND NOT kvx_optimisation STREQUAL "-O0")
    set(kvx_harden_fortify ON)
  endif()
endif()

function(kvx_harden target)
  target_compile_options(${target} PRIVATE
    -fstack-protector-strong -Wformat -Werror=format-security)
  if(kvx_harden_fortify)
    target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set_property(TARGET ${target} PROPERTY POSITION_INDEPENDENT_CODE ON)
    target_link_options(${target} PRIVATE LINKER:-z,relro LINKER:-z,now)
  endif()
endfunction()
