// orvdoctor: how SimConnect_Open would connect, and why it does not. See --help.
#include <cstdio>

#include "orvdoctor/doctor.h"

int main(int argc, char** argv) {
  return orvdoctor::RunDoctor(argc, argv, [](const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
}
