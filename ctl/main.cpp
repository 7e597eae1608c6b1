// envoyctl: shows and steers envoyd (see ctl/EnvoyCtlCommand.h).
#include <iostream>
#include <string>
#include <vector>

#include "ctl/EnvoyCtlCommand.h"

int main(int argc, char** argv) {
  return envoy::RunEnvoyCtl(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
