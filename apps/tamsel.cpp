/*
 * Starts runupdater with the TAMSEL setting and the unchanged command line.
 */
#include "updater.h"

int main(int argc, char** argv) { runupdater(TAMSEL, argc, argv); }
