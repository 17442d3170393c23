# The library as installed: the header, libvarlo.so.1 with its links, a
# pkg-config file, a CMake package (find_package(varlo) gives varlo::varlo)
# and the varlo(3) manual page; and the tests of all that against the
# command line.  Included at the end of the top-level CMakeLists.txt, when
# every target exists.
include(CMakePackageConfigHelpers)

install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/include/varlo/varlo.h ${VARLO_GENERATED_INCLUDE}/varlo/version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varlo)
install(TARGETS varlo_shared EXPORT varloTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The CMake package.  The exported targets file finds its prefix from where
# it lies, so the package works under any prefix and in a staged tree.
set(VARLO_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/varlo)
install(EXPORT varloTargets NAMESPACE varlo:: DESTINATION ${VARLO_CMAKEDIR} FILE varloTargets.cmake)
file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/varloConfig.cmake @ONLY CONTENT [[
# find_package(varlo): the imported target varlo::varlo, the shared
# library with its include directory.
include("${CMAKE_CURRENT_LIST_DIR}/varloTargets.cmake")
set(varlo_LIBRARIES varlo::varlo)
]])
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/varloConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varloConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/varloConfigVersion.cmake
        DESTINATION ${VARLO_CMAKEDIR})

# The pkg-config file names the prefix it is installed under, which is known
# only when installing (cmake --install --prefix may differ from the
# configured one).  The template is filled in here but for the prefix; the
# install step writes the result under DESTDIR, not into the build tree, so
# that a root install leaves the build tree alone.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(VARLO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(VARLO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
set(VARLO_PC_PREFIX "@VARLO_PC_PREFIX@")
if(CMAKE_THREAD_LIBS_INIT)
  set(VARLO_PC_PRIVATE_LIBS "${CMAKE_THREAD_LIBS_INIT}")
else()
  set(VARLO_PC_PRIVATE_LIBS "-lpthread")
endif()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/cmake/varlo.pc.in ${CMAKE_CURRENT_BINARY_DIR}/varlo.pc.in @ONLY)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(VARLO_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(VARLO_PC_DIR "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
install(CODE "
  set(VARLO_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  file(READ \"${CMAKE_CURRENT_BINARY_DIR}/varlo.pc.in\" pc)
  string(CONFIGURE \"\${pc}\" pc @ONLY)
  set(pcfile \"\$ENV{DESTDIR}${VARLO_PC_DIR}/varlo.pc\")
  message(STATUS \"Installing: \${pcfile}\")
  file(WRITE \"\${pcfile}\" \"\${pc}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${pcfile}\")
")

# varlo(3), with the version like varlo(1).
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/docs/varlo.3.in ${CMAKE_CURRENT_BINARY_DIR}/varlo.3 @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/varlo.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3)

# The installed library against the command line: a staged install, a C
# program, the examples and a CMake project built against it.
if(VARLO_TESTS_CONFIGURED)
  add_test(NAME Library.InstalledCApi COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tests/capi.sh ${CMAKE_CURRENT_BINARY_DIR})
  # The install tests install from this build tree one at a time.
  set_tests_properties(Library.InstalledCApi PROPERTIES RESOURCE_LOCK staged-install)
endif()
