// The connector in a process of its own, for the benchmark: the program's connector code
// on an application whose event loop never runs (pings need only the async run time and
// VaultLock). Prints its port on the first line of standard output and serves until it is
// killed.
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "connector/connector.hpp"
#include "connector/vault_lock.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_backend.hpp"

int main() {
  using namespace korvenhale;
  auto built = shell::Builder().build(shell::AppContext{}, std::make_unique<shell::headless::HeadlessBackend>());
  if (!built) return 1;
  auto& app = **built;
  app.manage(std::make_shared<VaultLock>(true));
  auto acceptor = connector::open_listener(app.runtime().context(), 0);
  if (!acceptor) {
    std::fprintf(stderr, "cannot listen: %s\n", acceptor.error().text.c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(acceptor->local_endpoint().port()));
  std::fflush(stdout);
  app.spawn(connector::accept_connections(app, std::move(*acceptor)));
  for (;;) ::pause();
}
