// The norv program: see cmd/dispatch.h.
#include <iostream>
#include <string>
#include <vector>

#include "cmd/dispatch.h"

// Skips the program name when present; with argc 0 the args are empty and Main runs serve.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = norv::cmd::Main(args, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
