# libcrypto's x86-64 CPU probe is hooked into the .init section of its
# archive member x86_64cpuid.o, so a program that links libcrypto.a runs it at
# every start, `velq --version` included. The probe executes CPUID several
# times, and under a hypervisor each one traps to it: 14 us apiece on the
# virtual machine measured, 60 us of CPU time per start against 800 us for
# the whole of `/bin/true`. OpenSSL runs the same probe, once, from its own
# initialisation (OPENSSL_init_crypto, which every TLS context and error
# queue goes through first), so a copy of the archive without the hook only
# defers it to velq's first TLS set-up.
#
# velq_defer_openssl_cpuid(<var>): <var> names libcrypto.a; it is set to the
# copy in the build tree. It stays as it was when the archive has no such
# member or the tools fail, so a libcrypto built another way links unchanged.
function(velq_defer_openssl_cpuid var)
  set(archive "${${var}}")
  set(member libcrypto-lib-x86_64cpuid.o)
  set(dir "${PROJECT_BINARY_DIR}/openssl-deferred-cpuid")
  # Made again when the system archive changes (an upgrade of libssl-dev).
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${archive}")
  # Every build configures again: a copy made after the archive is kept, so
  # that nothing linking it is linked anew.
  if(EXISTS "${dir}/libcrypto.a" AND NOT "${archive}" IS_NEWER_THAN "${dir}/libcrypto.a")
    set(${var} "${dir}/libcrypto.a" PARENT_SCOPE)
    return()
  endif()
  find_program(VELQ_OBJCOPY NAMES objcopy)
  if(NOT VELQ_OBJCOPY OR NOT CMAKE_AR)
    return()
  endif()
  execute_process(COMMAND "${CMAKE_AR}" t "${archive}" OUTPUT_VARIABLE members RESULT_VARIABLE listed)
  string(REPLACE "\n" ";" members "${members}")
  if(NOT listed EQUAL 0 OR NOT member IN_LIST members)
    return()
  endif()
  file(REMOVE_RECURSE "${dir}")
  file(MAKE_DIRECTORY "${dir}")
  file(COPY_FILE "${archive}" "${dir}/libcrypto.a")
  execute_process(COMMAND "${CMAKE_AR}" x "${archive}" ${member} WORKING_DIRECTORY "${dir}" RESULT_VARIABLE extracted)
  if(extracted EQUAL 0)
    execute_process(COMMAND "${VELQ_OBJCOPY}" --remove-section=.init ${member} WORKING_DIRECTORY "${dir}"
                    RESULT_VARIABLE stripped)
  endif()
  if(extracted EQUAL 0 AND stripped EQUAL 0)
    execute_process(COMMAND "${CMAKE_AR}" r libcrypto.a ${member} WORKING_DIRECTORY "${dir}" RESULT_VARIABLE replaced)
  endif()
  if(extracted EQUAL 0 AND stripped EQUAL 0 AND replaced EQUAL 0)
    set(${var} "${dir}/libcrypto.a" PARENT_SCOPE)
  else()
    message(WARNING "libcrypto.a is linked as it is: its CPU probe runs at every start")
  endif()
endfunction()
