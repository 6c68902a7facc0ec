#include "fatal.h"

#include <netcdf.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "textfield.h"

void fatalstop()
{
    std::fflush(stdout);
    const char* strict = std::getenv("CMAQGSI_STRICT");
    std::exit(strict != nullptr && std::strcmp(strict, "1") == 0 ? 1 : 0);
}

void normalend()
{
    std::fflush(stdout);
    std::exit(0);
}

std::string errtext(int status)
{
    std::string text = nc_strerror(status);
    if (text.size() > 80) text.resize(80);
    return trimmed(text);
}

void ncreport(const std::string& msg, int status)
{
    std::printf("%s\n%s\n", msg.c_str(), errtext(status).c_str());
}

void ncfatal(const std::string& msg, int status)
{
    ncreport(msg, status);
    fatalstop();
}

void fatalmsg(const std::string& msg)
{
    std::printf("%s\n", msg.c_str());
    fatalstop();
}
