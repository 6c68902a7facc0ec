#%Module1.0
## cmaqgsi: the bridge between CMAQ and GSI for NO2 (programs, cycle runner,
## suite writer, quick look). Found from where it is installed:
## PREFIX/share/modulefiles/cmaqgsi/<version>.
module-whatis "cmaqgsi: CMAQ <-> GSI bridge for NO2 (pelgrane2020, tamsel, cmaqgsi-cycle, cmaqgsi-suite, cmaqgsi-quicklook)"
set prefix [file dirname [file dirname [file dirname [file dirname [file normalize $ModulesCurrentModulefile]]]]]
prepend-path PATH $prefix/bin
prepend-path MANPATH $prefix/share/man
setenv CMAQGSI_HOME $prefix
