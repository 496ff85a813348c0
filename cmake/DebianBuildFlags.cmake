# With PSERVER_DEBIAN_BUILDFLAGS (the release preset sets it), every target is compiled and linked with
# the flags Debian builds its packages with, all hardening features on (stack protector, _FORTIFY_SOURCE,
# format checks, full RELRO with BIND_NOW, stack clash and control-flow protection), as dpkg-buildflags
# gives them for this machine. The optimising
# and debug flags it names as well come from the build type already.
option(PSERVER_DEBIAN_BUILDFLAGS "Compile and link with dpkg-buildflags (hardening=+all)" OFF)
if(PSERVER_DEBIAN_BUILDFLAGS)
  find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)
  # get_debian_flags(VAR NAME): the flags dpkg-buildflags gives for NAME (CXXFLAGS, CPPFLAGS, ...), as a
  # list. It is run from the source folder, so that its file prefix map turns that folder into ".".
  function(get_debian_flags var name)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            ${DPKG_BUILDFLAGS} --get ${name}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE flags
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(REMOVE_ITEM flags -g -O2)
    set(${var} ${flags} PARENT_SCOPE)
  endfunction()
  get_debian_flags(debian_cflags CFLAGS)
  get_debian_flags(debian_cxxflags CXXFLAGS)
  get_debian_flags(debian_cppflags CPPFLAGS)
  get_debian_flags(debian_ldflags LDFLAGS)
  # Debian 12's dpkg-buildflags leaves out two features that later ones add to hardening=+all where the
  # architecture has them: stack clash protection and control-flow protection (CET on x86).
  include(CheckCXXCompilerFlag)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "have${flag}" have_flag)
    check_cxx_compiler_flag(${flag} ${have_flag})
    if(${have_flag} AND NOT flag IN_LIST debian_cxxflags)
      list(APPEND debian_cflags ${flag})
      list(APPEND debian_cxxflags ${flag})
    endif()
  endforeach()
  add_compile_options("$<$<COMPILE_LANGUAGE:C>:${debian_cflags}>" "$<$<COMPILE_LANGUAGE:CXX>:${debian_cxxflags}>"
                      ${debian_cppflags})
  add_link_options(${debian_ldflags})
  message(STATUS "dpkg-buildflags: ${debian_cxxflags} ${debian_cppflags}; ${debian_ldflags}")
endif()
