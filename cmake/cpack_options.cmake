# Read by CPack for each generator: the .deb installs under /usr, a tarball unpacks into its own
# folder holding bin/ and share/.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
else()
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
endif()
