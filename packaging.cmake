# What `cmake --install` puts where, and the Debian package made from it
# (scripts/package runs `cpack -G DEB`).
#
# Programs go to bin/ (slice_add_tool); here: every man page of docs/, named
# <page>.<section> (the tools' pages and the conventions, slicetools(7)),
# compressed as Debian installs them; README, the cluster guide and licence in
# the package's documentation directory; the workflow in share/slicetools.

file(GLOB SLICE_MAN_PAGES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.[1-9])
set(SLICE_MAN_GZ)
foreach(page ${SLICE_MAN_PAGES})
  get_filename_component(page_name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${page_name})
  set(copy ${PROJECT_BINARY_DIR}/man/${page_name})
  # -n: no name or time stamp in the header, so the same page gives the same bytes.
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${page} ${copy}
    COMMAND gzip -9nf ${copy}
    DEPENDS ${page} VERBATIM)
  list(APPEND SLICE_MAN_GZ ${copy}.gz)
  install(FILES ${copy}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${SLICE_MAN_GZ})

set(SLICE_PACKAGE_MAINTAINER "slicetools maintainers <slicetools@example.org>"
    CACHE STRING "Maintainer of the Debian package, as name <address>: set your own")

# A Debian package carries a changelog in Debian's format. Ours holds one entry,
# made from the project's version, so that the version keeps its one home; the
# date honours SOURCE_DATE_EPOCH for reproducible packages.
string(TIMESTAMP SLICE_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/package-doc/changelog CONTENT
"slicetools (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}: blurvol, turnvol, shrinkvol and camsplit.

 -- ${SLICE_PACKAGE_MAINTAINER}  ${SLICE_CHANGELOG_DATE}
")
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/package-doc/changelog.gz
  COMMAND gzip -9nkf ${PROJECT_BINARY_DIR}/package-doc/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/package-doc/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/package-doc/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/package-doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/cluster.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The Snakemake workflow for many stacks (docs/cluster.md says how to run it
# from here): /usr/share/slicetools/workflows in the package.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/workflows DESTINATION ${CMAKE_INSTALL_DATADIR}/slicetools
  PATTERN __pycache__ EXCLUDE)
# Debian keeps a package's licence under the name "copyright".
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME slicetools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "tools for volume images stored as a directory of TIFF slices")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Four command-line programs for CT and microscopy scans stored as one
16-bit TIFF file per slice, and for camera image sequences:
blurvol smooths a slice stack with a 3-D Gaussian filter, turnvol
reslices it along any signed axis permutation, shrinkvol averages
blocks of voxels one slice at a time, and camsplit splits an HIS
sequence file into one IMG file per frame.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${SLICE_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries the programs really link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
