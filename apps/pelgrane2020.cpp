/*
 * Starts runconverter with the PELGRANE2020 setting, passing the arguments through.
 */
#include "driver.h"

int main(int argc, char** argv) { runconverter(PELGRANE2020, argc, argv); }
