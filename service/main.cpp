// envoyd: the gateway's daemon. Everything happens in ServiceModule.
#include "service/FindSwitch.h"
#include "service/ServiceModule.h"
#include "session/DefaultSessionFactory.h"

int main(int argc, char** argv) {
  envoy::ServiceModule module(envoy::DefaultSessionFactory());
  return module.ProcessEntry(envoy::JoinCommandLine(argc, argv));
}
