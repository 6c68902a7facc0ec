# The module file, and the Debian package of the installed tree (cpack -G DEB
# in the build folder): cmaqgsi_<version>_<arch>.deb.
install(FILES "${PROJECT_SOURCE_DIR}/apps/cmaqgsi.module"
        DESTINATION share/modulefiles/cmaqgsi RENAME ${PROJECT_VERSION})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cmaqgsi)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "cmaqgsi maintainers <cmaqgsi@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bridge between the CMAQ air-quality model and GSI for NO2")
set(CPACK_PACKAGE_DESCRIPTION
    "Converter from CMAQ's grid, met and restart files to GSI's first guess (pelgrane2020, pelgrane) and updater of the CMAQ restart from GSI's analysis (tamsel, tamsel2), with a cycle runner, an ecFlow suite writer and a quick look. Converters built for a grid of ${CONVERTER_NCOL} x ${CONVERTER_NROW} x ${CONVERTER_NLAY}.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION science)
# The programs' libraries found by dpkg-shlibdeps; the Python modules the tools import named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy, python3-netcdf4, python3-matplotlib, python3-ecflow, ecflow-client")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-cartopy, python-cartopy-data, environment-modules")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "ecflow-server, slurm-client")
include(CPack)
