/*
 * Starts runconverter with the PELGRANE setting and the unchanged command line.
 */
#include "driver.h"

int main(int argc, char** argv) { runconverter(PELGRANE, argc, argv); }
