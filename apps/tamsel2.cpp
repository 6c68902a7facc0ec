#include "updater.h"

int main()
{
    runupdater(TAMSEL2);
}
