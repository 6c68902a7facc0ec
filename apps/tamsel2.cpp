/*
 * Starts runupdater with the TAMSEL2 setting, passing the arguments through.
 */
#include "updater.h"

int main(int argc, char** argv) { runupdater(TAMSEL2, argc, argv); }
